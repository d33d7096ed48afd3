// The PNG reader streams: rows come one per call, equal to what another
// PNG encoder (stb_image_write) stored, and a file cut short ends in a clean
// error through the handler (no leak of the libpng state under ASan).
#if defined(TESSERA_HAVE_PNG)
#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "imagefile/png_format.h"
#include "support/test_errors.h"

namespace {

constexpr uint32_t kWidth = 301, kHeight = 203;

std::vector<uint8_t> rgb_pixels() {
  std::vector<uint8_t> rgb(size_t{kWidth} * kHeight * 3);
  for (size_t i = 0; i < rgb.size(); i++) rgb[i] = static_cast<uint8_t>((i * 7) ^ (i >> 9));
  return rgb;
}

// A PNG file (from stb_image_write) in a temporary stream, cut to `keep`
// bytes when that is not 0.
FILE* png_file(const std::vector<uint8_t>& rgb, size_t keep) {
  std::vector<uint8_t> png;
  stbi_write_png_to_func(
      [](void* context, void* data, int size) {
        auto* out = static_cast<std::vector<uint8_t>*>(context);
        const auto* bytes = static_cast<const uint8_t*>(data);
        out->insert(out->end(), bytes, bytes + size);
      },
      &png, static_cast<int>(kWidth), static_cast<int>(kHeight), 3, rgb.data(),
      static_cast<int>(kWidth) * 3);
  if (keep != 0 && keep < png.size()) png.resize(keep);
  FILE* f = std::tmpfile();
  std::fwrite(png.data(), 1, png.size(), f);
  std::rewind(f);
  return f;
}

struct compressor {
  tessera_test::test_error_handler errors;
  jpeg_compressor c{};
  compressor() {
    c.error_handler = errors.get();
    jpeg_create_compress(&c);
  }
  ~compressor() { jpeg_destroy_compress(&c); }
};

TEST(PngReader, RowsStreamOneAtATimeAndMatchTheFile) {
  const std::vector<uint8_t> rgb = rgb_pixels();
  FILE* f = png_file(rgb, 0);
  compressor obj;
  tessera_tool::png_input png(f);
  tessera::image_reader* reader = png.reader();
  reader->start_input(&obj.c, reader);
  ASSERT_EQ(obj.c.image_width, kWidth);
  ASSERT_EQ(obj.c.image_height, kHeight);
  ASSERT_EQ(obj.c.input_channels, 4);
  const uint8_t* first_buffer = nullptr;
  for (uint32_t y = 0; y < kHeight; y++) {
    ASSERT_EQ(reader->get_pixel_rows(&obj.c, reader), 1u);
    const uint8_t* row = reader->buffer[0];
    // One row buffer serves every row: memory does not grow with the image.
    if (y == 0) first_buffer = row;
    ASSERT_EQ(row, first_buffer);
    for (uint32_t x = 0; x < kWidth; x++) {
      const uint8_t* want = &rgb[(size_t{y} * kWidth + x) * 3];
      ASSERT_EQ(row[4 * x + 0], want[2]) << x << "," << y;
      ASSERT_EQ(row[4 * x + 1], want[1]) << x << "," << y;
      ASSERT_EQ(row[4 * x + 2], want[0]) << x << "," << y;
    }
  }
  reader->finish_input(&obj.c, reader);
  std::fclose(f);
}

TEST(PngReader, FileCutInTheRowsFailsCleanly) {
  const std::vector<uint8_t> rgb = rgb_pixels();
  FILE* f = png_file(rgb, 3000);
  compressor obj;
  bool raised = false;
  {
    tessera_tool::png_input png(f);
    tessera::image_reader* reader = png.reader();
    try {
      reader->start_input(&obj.c, reader);
      for (uint32_t y = 0; y < kHeight; y++) reader->get_pixel_rows(&obj.c, reader);
    } catch (const tessera_test::jpeg_error& e) {
      raised = true;
      EXPECT_EQ(e.code, static_cast<int32_t>(tessera::image_msg::image_file_error)) << e.what();
    }
  }
  EXPECT_TRUE(raised);
  std::fclose(f);
}

}  // namespace
#endif
