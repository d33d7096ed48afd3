// Image-file writers checked by an independent decoder (stb_image): every
// format with gray, B G R X and colormapped rows; GIF's LZW coding on
// images large enough to fill the code table; colormap files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "imagefile/bmp_format.h"
#include "imagefile/colormap_file.h"
#include "imagefile/gif_format.h"
#include "imagefile/image_io.h"
#include "imagefile/ppm_format.h"
#include "imagefile/targa_format.h"
#include "support/hand_decompressor.h"
#include "support/image_file_oracle.h"

namespace {

using tessera::pixel_kind;
using writer_factory = tessera::image_writer* (*)(jpeg_decompressor*, FILE*);

// A deterministic pseudo-random byte sequence.
uint8_t noise(uint32_t i) {
  // Unsigned arithmetic wraps modulo 2^32, so a given i yields the same byte on every run and a
  // failing image can be reproduced.
  uint32_t x = i * 2654435761u + 12345u;
  x ^= x >> 13;
  x *= 0x5bd1e995u;
  // The top byte is kept because multiplication carries bits upward, which leaves the high bits
  // mixed best.
  return static_cast<uint8_t>(x >> 24);
}

struct palette_color {
  uint8_t r, g, b;
};

// Needs a size of at least 2, since size - 1 divides. Up to 256 colors red grows by at least 1 per
// entry, so no two entries are equal; the colormap test counts on that when repeats are read once.
// With size 12, entry 1 has red 255 / 11 = 23.
palette_color palette_entry(int i, int size) {
  // The remainder is taken before the subtraction, so green stays within 0 to 255: i = 40 gives
  // 280 % 256 = 24 and then 231.
  return {static_cast<uint8_t>(i * 255 / (size - 1)), static_cast<uint8_t>(255 - i * 7 % 256),
          static_cast<uint8_t>(i * 37 % 256)};
}

// The expected bytes run top to bottom and left to right, three per pixel, whatever row order or
// channel order the file format uses.
struct written {
  std::string path;
  std::vector<uint8_t> expected_rgb;
};

// Writes a width x height image of the given kind through `make` and
// returns the file with the RGB bytes a decoder should find in it.
written write_image(writer_factory make, const char* ext, pixel_kind kind, uint32_t width,
                    uint32_t height, int colors, bool palette_from_colormap) {
  color_space space = kind == pixel_kind::gray ? CS_GRAY : CS_RGB;
  tessera_test::hand_decompressor d(space, kind == pixel_kind::bgrx ? 4 : 1, width, height, colors);
  tessera::install_image_messages(d.errors.get());
  d.obj.quantize = kind == pixel_kind::indexed;
  d.obj.output_channels = kind == pixel_kind::bgrx ? 4 : 1;
  // For indexed output a row holds one index per pixel while this count stays 4, matching the four
  // component rows of the colormap below.
  d.obj.output_color_channels = kind == pixel_kind::gray ? 1 : 4;
  // One row per component and one column per color. Rows 0 to 2 take blue, green and red, the same
  // order as the direct-color rows.
  tessera_test::sample_image map(static_cast<uint32_t>(colors), 4);
  for (int i = 0; i < colors; i++) {
    palette_color c = palette_entry(i, colors);
    map.at(0, static_cast<uint32_t>(i)) = c.b;
    map.at(1, static_cast<uint32_t>(i)) = c.g;
    map.at(2, static_cast<uint32_t>(i)) = c.r;
  }
  // The colormap has to be in place before the writer is created and started; the other palette
  // route goes through the writer itself, after its creation.
  if (kind == pixel_kind::indexed && palette_from_colormap) {
    d.obj.colormap = map.rows();
    d.obj.colormap_size = colors;
  }
  written out;
  // Named per process, test and call: ctest runs tests in parallel, and
  // other test runs may share the temporary folder.
  static int serial = 0;
  out.path = testing::TempDir() + "tessera_writer_" + std::to_string(getpid()) + "_" +
             testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
             std::to_string(serial++) + "." + ext;
  FILE* f = std::fopen(out.path.c_str(), "wb");
  tessera::image_writer* w = make(&d.obj, f);
  // The writer's own palette is filled before start_output and in red, green, blue order, the
  // reverse of the colormap's component order.
  if (kind == pixel_kind::indexed && !palette_from_colormap) {
    w->palette.size = colors;
    for (int i = 0; i < colors; i++) {
      palette_color c = palette_entry(i, colors);
      w->palette.rgb[i][0] = c.r;
      w->palette.rgb[i][1] = c.g;
      w->palette.rgb[i][2] = c.b;
    }
  }
  // Errors from the writer arrive as C++ exceptions. The file is closed and the exception passed
  // on, so a test can still check its code.
  try {
    w->start_output(&d.obj, w);
    for (uint32_t y = 0; y < height; y++) {
      sample_t* row = w->buffer[0];
      for (uint32_t x = 0; x < width; x++) {
        uint8_t v = noise(y * width + x);
        if (kind == pixel_kind::bgrx) {
          uint8_t px[3] = {v, noise(v + 7u * x), static_cast<uint8_t>(x * 9 + y)};
          row[4 * x] = px[2];
          row[4 * x + 1] = px[1];
          row[4 * x + 2] = px[0];
          // The filler byte is not recorded in expected_rgb, so a writer that let it through to
          // the file would fail the comparison.
          row[4 * x + 3] = 0x55;
          out.expected_rgb.insert(out.expected_rgb.end(), px, px + 3);
        } else if (kind == pixel_kind::gray) {
          row[x] = v;
          // The decoder is asked for RGB, so one gray sample is expected back as three equal
          // bytes.
          out.expected_rgb.insert(out.expected_rgb.end(), {v, v, v});
        } else {
          // The remainder keeps the index inside the palette: with 200 colors a noise value of 250
          // becomes index 50.
          int index = v % colors;
          row[x] = static_cast<sample_t>(index);
          palette_color c = palette_entry(index, colors);
          out.expected_rgb.insert(out.expected_rgb.end(), {c.r, c.g, c.b});
        }
      }
      w->put_pixel_rows(&d.obj, w, 1);
    }
    // Finishing comes before fclose, while the writer can still write to the stream.
    w->finish_output(&d.obj, w);
  } catch (...) {
    std::fclose(f);
    throw;
  }
  std::fclose(f);
  return out;
}

TEST(ImageWriters, DecodeBackExactly) {
  struct row {
    const char* name;
    writer_factory make;
    const char* ext;
    pixel_kind kind;
    bool from_colormap;
  } rows[] = {
      {"PPM rgb", tessera::create_ppm_writer, "ppm", pixel_kind::bgrx, false},
      {"PGM", tessera::create_ppm_writer, "pgm", pixel_kind::gray, false},
      {"PPM indexed", tessera::create_ppm_writer, "ppm", pixel_kind::indexed, true},
      {"BMP rgb", tessera::create_bmp_writer, "bmp", pixel_kind::bgrx, false},
      {"BMP gray", tessera::create_bmp_writer, "bmp", pixel_kind::gray, false},
      {"BMP indexed", tessera::create_bmp_writer, "bmp", pixel_kind::indexed, false},
      {"TGA rgb", tessera::create_targa_writer, "tga", pixel_kind::bgrx, false},
      {"TGA gray", tessera::create_targa_writer, "tga", pixel_kind::gray, false},
      {"TGA indexed", tessera::create_targa_writer, "tga", pixel_kind::indexed, true},
      {"GIF gray", tessera::create_gif_writer, "gif", pixel_kind::gray, false},
      {"GIF indexed", tessera::create_gif_writer, "gif", pixel_kind::indexed, true},
  };
  // Seven pixels take 21 bytes at 24 bits each, or 7 bytes at 8 bits, and BMP pads these to 24 and
  // 8.
  for (const row& r : rows) {
    // Odd widths exercise BMP row padding.
    written w = write_image(r.make, r.ext, r.kind, 7, 5, 200, r.from_colormap);
    tessera_test::rgb_image img = tessera_test::load_image_file_rgb(w.path);
    ASSERT_EQ(img.width, 7) << r.name;
    ASSERT_EQ(img.height, 5) << r.name;
    EXPECT_EQ(img.pixels, w.expected_rgb) << r.name;
  }
}

// If encoder and decoder widen their codes at different entries, everything after that point
// decodes wrongly, so comparing all 61103 pixels checks every width change and reset on the way.
TEST(ImageWriters, GifCodesStayInStepOverManyTableResets) {
  // Noise over 256 colors fills the 4096-entry table many times; small
  // palettes start with the shortest code widths.
  for (int colors : {256, 2, 3, 16, 100}) {
    written w = write_image(tessera::create_gif_writer, "gif", pixel_kind::indexed, 301, 203,
                            colors, false);
    tessera_test::rgb_image img = tessera_test::load_image_file_rgb(w.path);
    ASSERT_EQ(img.width, 301) << colors;
    EXPECT_EQ(img.pixels, w.expected_rgb) << colors << " colors";
  }
}

// The color count of 2 has no effect on the direct-color pixels, but write_image still builds a
// colormap with it, and palette_entry would divide by zero for a count of 1.
TEST(ImageWriters, GifRefusesDirectColor) {
  EXPECT_JPEG_ERROR(
      write_image(tessera::create_gif_writer, "gif", pixel_kind::bgrx, 4, 4, 2, false),
      int(tessera::image_msg::gif_needs_colormap));
}

// One palette object serves all the reads, so the second successful read must replace the size of
// 12 left by the first.
TEST(ColormapFile, ReadsGifAndPpmColors) {
  tessera_test::hand_decompressor d(CS_RGB, 4, 4, 4);
  tessera::install_image_messages(d.errors.get());

  written gif =
      write_image(tessera::create_gif_writer, "gif", pixel_kind::indexed, 5, 5, 12, false);
  tessera::image_palette palette{};
  FILE* f = std::fopen(gif.path.c_str(), "rb");
  tessera::read_colormap_file(&d.obj, f, &palette);
  std::fclose(f);
  // The table is padded to 16 entries with repeats, which are read once.
  ASSERT_EQ(palette.size, 12);
  for (int i = 0; i < 12; i++) {
    palette_color c = palette_entry(i, 12);
    EXPECT_EQ(palette.rgb[i][0], c.r);
    EXPECT_EQ(palette.rgb[i][2], c.b);
  }

  std::string ppm_path = testing::TempDir() + "tessera_colormap_test_" + std::to_string(getpid()) + ".ppm";
  f = std::fopen(ppm_path.c_str(), "wb");
  // Six pixels with three distinct colors. Entries keep the order of first appearance, so 7 8 9
  // lands at index 2.
  std::fputs("P3 3 2 255\n 1 2 3  4 5 6  1 2 3\n 4 5 6  7 8 9  1 2 3\n", f);
  std::fclose(f);
  f = std::fopen(ppm_path.c_str(), "rb");
  tessera::read_colormap_file(&d.obj, f, &palette);
  std::fclose(f);
  ASSERT_EQ(palette.size, 3);
  EXPECT_EQ(palette.rgb[2][0], 7);
  EXPECT_EQ(palette.rgb[2][2], 9);

  // A PPM of more than 256 distinct colors cannot be a colormap.
  f = std::fopen(ppm_path.c_str(), "wb");
  std::fputs("P6 300 1 255\n", f);
  for (int i = 0; i < 300; i++) {
    // Red and green together hold i, which keeps all 300 colors distinct: pixel 256 is 0,1,0 and
    // does not repeat pixel 0.
    std::fputc(i & 255, f);
    std::fputc(i >> 8, f);
    std::fputc(0, f);
  }
  std::fclose(f);
  f = std::fopen(ppm_path.c_str(), "rb");
  EXPECT_JPEG_ERROR(tessera::read_colormap_file(&d.obj, f, &palette),
                    int(tessera::image_msg::colormap_too_many));
  std::fclose(f);

  f = std::fopen(ppm_path.c_str(), "wb");
  // The text begins with neither a GIF nor a PPM signature, so it is refused for its format.
  std::fputs("BM not a colormap", f);
  std::fclose(f);
  f = std::fopen(ppm_path.c_str(), "rb");
  EXPECT_JPEG_ERROR(tessera::read_colormap_file(&d.obj, f, &palette),
                    int(tessera::image_msg::colormap_bad_format));
  std::fclose(f);
}

}  // namespace
