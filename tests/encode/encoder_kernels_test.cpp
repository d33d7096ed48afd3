// The compression pipeline with the kernels of every CPU level: whole files
// must be identical to those the portable kernels give, for every input
// color space, sampling, smoothing and DCT method.
#include <gtest/gtest.h>

#include <vector>

#include "dsp/kernel_twins.h"
#include "encode/color_encoder.h"
#include "encode/downsampler.h"
#include "encode/forward_dct.h"
#include "support/encode_harness.h"
#include "support/memory_sink.h"
#include "support/test_errors.h"

namespace {

using namespace tessera_test;

// One encoder configuration, compressed once per image size with the portable kernels and once
// more for each SIMD level. The sampling factors are ignored when the file has a single component.
struct kernel_case {
  const char* name;
  color_space input, file;
  int h0, v0;  // luma (and K) sampling; the other components 1x1
  int smoothing;
  dct_method dct;
  bool optimize, progressive;
};

// The rows vary color conversion, sampling ratio, smoothing and DCT method together, since each
// selects different kernels. A new kernel is covered only if some row here reaches it.
const kernel_case kCases[] = {
    {"ycc 420", CS_RGB, CS_YCC, 2, 2, 0, DCT_ACCURATE_INT, false, false},
    {"ycc 420 smoothed", CS_RGB, CS_YCC, 2, 2, 25, DCT_ACCURATE_INT, false, false},
    {"ycc 422 smoothed", CS_RGB, CS_YCC, 2, 1, 100, DCT_ACCURATE_INT, true, false},
    {"ycc 444 smoothed", CS_RGB, CS_YCC, 1, 1, 7, DCT_ACCURATE_INT, false, true},
    {"ycc 411", CS_RGB, CS_YCC, 4, 1, 0, DCT_FAST_INT, false, false},
    {"ycc 420 fast", CS_RGB, CS_YCC, 2, 2, 0, DCT_FAST_INT, false, false},
    {"ycc 420 float", CS_RGB, CS_YCC, 2, 2, 0, DCT_FLOAT, false, false},
    {"gray from bgrx", CS_RGB, CS_GRAY, 1, 1, 0, DCT_ACCURATE_INT, false, false},
    {"gray", CS_GRAY, CS_GRAY, 1, 1, 50, DCT_FLOAT, false, false},
    {"ycc input", CS_YCC, CS_YCC, 2, 2, 0, DCT_ACCURATE_INT, false, false},
    {"ycc input to gray", CS_YCC, CS_GRAY, 1, 1, 0, DCT_ACCURATE_INT, false, false},
    {"cmyk", CS_CMYK, CS_CMYK, 1, 1, 0, DCT_ACCURATE_INT, false, false},
    {"ycck from cmyk", CS_CMYK, CS_YCCK, 2, 2, 10, DCT_FAST_INT, false, false},
};

// CS_RGB input counts as four channels because the test pixels are BGRX.
int channels_of(color_space s) { return s == CS_GRAY ? 1 : s == CS_YCC ? 3 : 4; }

// Pixels of any channel count from the synthetic photo (its bytes reused).
pixel_image test_image(uint32_t width, uint32_t height, int channels) {
  const pixel_image bgrx = synthetic_bgrx(width, height, 5);
  pixel_image img{width, height, channels, {}};
  // Takes the first channels bytes of each 4-byte pixel, so channels must not exceed 4. With three
  // channels, pixel 2 gets bytes 8, 9 and 10.
  for (size_t i = 0; i < size_t(width) * height; i++)
    for (int c = 0; c < channels; c++) img.pixels.push_back(bgrx.pixels[4 * i + size_t(c)]);
  return img;
}

// Compresses with the kernels of `cpu_flags` put in place after the start.
std::vector<uint8_t> compress_at_level(const pixel_image& img, const kernel_case& k,
                                       uint32_t cpu_flags) {
  test_error_handler handler;
  jpeg_compressor obj{};
  obj.error_handler = handler.get();
  jpeg_create_compress(&obj);
  memory_sink sink(1000);
  sink.attach(&obj);
  obj.image_width = img.width;
  obj.image_height = img.height;
  obj.input_channels = img.channels;
  obj.input_color_space = k.input;
  // The defaults are derived from the input color space, so that must be set first; the overrides
  // below must follow or they would be lost.
  jpeg_set_defaults(&obj);
  if (obj.file_color_space != k.file) jpeg_set_colorspace(&obj, k.file);
  jpeg_set_quality(&obj, 90, 1);
  if (obj.component_count > 1) {
    // Sampling factors left by the defaults are cleared to 1x1 first, so that only the components
    // named by the case differ.
    for (int c = 0; c < obj.component_count; c++)
      obj.components[c].h_factor = obj.components[c].v_factor = 1;
    obj.components[0].h_factor = k.h0;
    obj.components[0].v_factor = k.v0;
    if (obj.component_count == 4) {
      obj.components[3].h_factor = k.h0;
      obj.components[3].v_factor = k.v0;
    }
  }
  obj.smoothing = k.smoothing;
  obj.dct_method = k.dct;
  obj.optimize_huffman = k.optimize;
  // The scan script depends on the component count and file color space, so it is built after both
  // are settled.
  if (k.progressive) jpeg_simple_progression(&obj);
  jpeg_start_compress(&obj, 1);
  // The start call sets up the stages whose kernels are replaced here. Doing it before the first
  // scanline means that no row goes through the kernels chosen at startup.
  tessera::select_color_encoder_kernels(&obj, cpu_flags);
  tessera::select_downsampler_kernels(&obj, cpu_flags);
  tessera::select_forward_dct_kernels(&obj, cpu_flags);
  std::vector<sample_row> rows;
  for (uint32_t y = 0; y < img.height; y++) rows.push_back(const_cast<sample_row>(img.row(y)));
  // A call may accept fewer rows than offered, so each pass resumes at next_row.
  while (obj.next_row < img.height)
    jpeg_write_scanlines(&obj, rows.data() + obj.next_row, img.height - obj.next_row);
  jpeg_finish_compress(&obj);
  jpeg_destroy_compress(&obj);
  return sink.data;
}

TEST(EncoderKernels, EveryLevelWritesThePortableFile) {
  if (tessera_test::simd_levels().empty()) GTEST_SKIP() << "no SIMD level on this machine";
  for (const kernel_case& k : kCases) {
    // 203x61 ends in partial blocks on both axes, 64x16 divides evenly into blocks, and 1x9 is
    // nearly all replicated edge, with one line spilling into a second row of blocks.
    for (auto [width, height] : {std::pair{203u, 61u}, std::pair{64u, 16u}, std::pair{1u, 9u}}) {
      const pixel_image img = test_image(width, height, channels_of(k.input));
      const std::vector<uint8_t> portable = compress_at_level(img, k, 0);
      // Guards against a match between two empty or truncated outputs.
      ASSERT_GT(portable.size(), 100u) << k.name;
      for (const auto& level : tessera_test::simd_levels())
        EXPECT_EQ(compress_at_level(img, k, level.flags), portable)
            << k.name << " " << width << "x" << height << " at " << level.name;
    }
  }
}

}  // namespace
