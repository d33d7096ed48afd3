// Turning decoded pixels for --auto-orient: each orientation's upright
// transform, applied by the tool's pixel routine, undoes the stored layout
// that the Exif tag describes; and PNG files carry ICC profiles both ways.
#include "imagefile/image_orientation.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "support/decode_harness.h"
#include "support/encode_harness.h"
#include "support/memory_source.h"
#include "support/segment_edit.h"
#include "support/transcode_harness.h"
#if defined(TESSERA_HAVE_PNG)
#include "imagefile/png_format.h"
#endif

namespace tessera_test {
namespace {

// Pixels of `bytes` bytes numbered 0, 1, 2 ... in raster order.
std::vector<uint8_t> numbered(uint32_t w, uint32_t h, size_t bytes) {
  std::vector<uint8_t> v(size_t{w} * h * bytes);
  for (size_t i = 0; i < v.size(); i++) v[i] = uint8_t(i / bytes * 7 + i % bytes);
  return v;
}

// The stored layout of an upright picture under Exif orientation o, from
// the tag's wording: where stored row 0 and column 0 lie in the picture.
std::vector<uint8_t> stored_for(int o, const std::vector<uint8_t>& up, uint32_t w, uint32_t h,
                                size_t bytes) {
  const bool swap = o >= 5;
  const uint32_t sw = swap ? h : w, sh = swap ? w : h;
  std::vector<uint8_t> s;
  for (uint32_t r = 0; r < sh; r++) {
    for (uint32_t c = 0; c < sw; c++) {
      uint32_t x = c, y = r;
      switch (o) {
        case 2:
          x = w - 1 - c;
          break;
        case 3:
          x = w - 1 - c;
          y = h - 1 - r;
          break;
        case 4:
          y = h - 1 - r;
          break;
        case 5:
          x = r;
          y = c;
          break;
        case 6:
          x = w - 1 - r;
          y = c;
          break;
        case 7:
          x = w - 1 - r;
          y = h - 1 - c;
          break;
        case 8:
          x = r;
          y = h - 1 - c;
          break;
        default:
          break;
      }
      const uint8_t* p = &up[(size_t{y} * w + x) * bytes];
      s.insert(s.end(), p, p + bytes);
    }
  }
  return s;
}

TEST(ImageOrientation, UprightTransformUndoesEveryExifLayout) {
  for (size_t bytes : {size_t{1}, size_t{3}, size_t{4}}) {
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{5, 3}, {1, 4}, {6, 1}, {7, 7}}) {
      const std::vector<uint8_t> up = numbered(w, h, bytes);
      for (int o = 1; o <= 8; o++) {
        const std::vector<uint8_t> stored = stored_for(o, up, w, h, bytes);
        std::vector<uint8_t> out(stored.size(), 0xEE);
        const uint32_t sw = o >= 5 ? h : w, sh = o >= 5 ? w : h;
        tessera_tool::transform_pixels(tessera_orientation_transform(o), stored.data(), sw, sh,
                                       bytes, out.data());
        EXPECT_EQ(out, up) << "orientation " << o << ", " << w << "x" << h << ", " << bytes;
      }
    }
  }
}

TEST(ImageOrientation, OrientedDecodeEqualsTheGeometricTransformOfThePlainDecode) {
  // Each orientation's upright transform applied to the decoded pixels of a
  // photo, against the decode of the library's lossless transform of the
  // file. The two agree up to rounding (the inverse DCT and the chroma
  // filter round asymmetrically), far closer than any wrong turn would.
  const std::vector<uint8_t> jpeg = compress_image(synthetic_bgrx(64, 48), {});
  const decoded_image plain = decode_memory(jpeg);
  for (int o = 1; o <= 8; o++) {
    const transform_kind t = tessera_orientation_transform(o);
    std::vector<uint8_t> turned(plain.pixels.size());
    tessera_tool::transform_pixels(t, plain.pixels.data(), plain.width, plain.height,
                                   size_t(plain.channels), turned.data());
    transcode_request r;
    r.operation = t;
    const decoded_image moved = decode_memory(transcode_jpeg(jpeg, r));
    ASSERT_EQ(moved.pixels.size(), turned.size());
    size_t i = 0;
    for (uint32_t n = 0; n < moved.width * moved.height; n++, i += 4) {
      for (size_t c = 0; c < 3; c++)
        ASSERT_NEAR(moved.pixels[i + c], turned[i + c], 12)
            << "orientation " << o << " pixel " << n;
    }
    EXPECT_GT(psnr(moved.pixels.data(), turned.data(), turned.size()), 40.0) << o;
  }
}

#if defined(TESSERA_HAVE_PNG)
// Writes the decoded `jpeg` as PNG with `profile` and reads that PNG's profile back.
std::vector<uint8_t> png_round_trip(const std::vector<uint8_t>& jpeg, bool gray,
                                    const std::vector<uint8_t>& profile) {
  FILE* f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  {
    test_decoder d;
    memory_source src(jpeg);
    src.attach(d.get());
    jpeg_read_header(d.get(), 1);
    if (gray) d->output_color_space = CS_GRAY;
    jpeg_start_decompress(d.get());
    tessera_tool::png_output png(d.get(), f);
    png.set_icc_profile(profile);
    tessera::image_writer* w = png.writer();
    w->start_output(d.get(), w);
    while (d->output_row < d->output_height) {
      const uint32_t n = jpeg_read_scanlines(d.get(), w->buffer, w->buffer_height);
      w->put_pixel_rows(d.get(), w, n);
    }
    w->finish_output(d.get(), w);
    jpeg_finish_decompress(d.get());
  }
  std::rewind(f);
  test_error_handler errors;
  jpeg_compressor c{};
  c.error_handler = errors.get();
  jpeg_create_compress(&c);
  tessera_tool::png_input in(f);
  in.reader()->start_input(&c, in.reader());
  std::vector<uint8_t> back = in.icc_profile();
  jpeg_destroy_compress(&c);
  std::fclose(f);
  return back;
}

TEST(PngIccProfile, ComesBackFromTheFileAndOnlyWhereItFits) {
  const std::vector<uint8_t> jpeg = compress_image(synthetic_bgrx(20, 12), {});
  const std::vector<uint8_t> rgb = icc_profile_described("an RGB profile", "RGB ");
  const std::vector<uint8_t> gray = icc_profile_described("a gray profile", "GRAY");
  EXPECT_EQ(png_round_trip(jpeg, false, rgb), rgb);
  EXPECT_EQ(png_round_trip(jpeg, true, gray), gray);
  EXPECT_TRUE(png_round_trip(jpeg, true, rgb).empty());
  EXPECT_TRUE(png_round_trip(jpeg, false, gray).empty());
  EXPECT_TRUE(png_round_trip(jpeg, false, {}).empty());
}
#endif

}  // namespace
}  // namespace tessera_test
