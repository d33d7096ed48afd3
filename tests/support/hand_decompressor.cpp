// A decompressor assembled by hand for unit tests of the output stages.
#include "support/hand_decompressor.h"

#include <gtest/gtest.h>

#include "frame/lifecycle.h"

namespace tessera_test {

sample_image::sample_image(uint32_t width_samples, uint32_t row_count)
    : width(width_samples), data(static_cast<size_t>(width_samples) * row_count) {
  for (uint32_t r = 0; r < row_count; ++r) pointers.push_back(data.data() + r * width_samples);
}

hand_decompressor::hand_decompressor(color_space space, int32_t channels, uint32_t width,
                                     uint32_t height, int32_t colors, dither_mode dither)
    : range_table_(1408) {
  obj.error_handler = errors.get();
  obj.user_context = nullptr;
  EXPECT_TRUE(tessera::init_object(reinterpret_cast<jpeg_object_header*>(&obj), LIBRARY_VERSION,
                                   sizeof obj, sizeof obj, true));
  obj.lifecycle_state = DEC_SCANNING;
  obj.image_width = width;
  obj.image_height = height;
  obj.output_width = width;
  obj.output_height = height;
  obj.output_color_space = space;
  obj.output_color_channels = channels;
  obj.output_channels = 1;
  obj.quantize = 1;
  obj.desired_colors = colors;
  obj.dither_mode = dither;

  // The master's clamping table, 256 bytes in: -256..-1 -> 0, 0..255 ->
  // itself, 256..639 -> 255, 640..1023 -> 0, 1024..1151 -> 0..127.
  sample_t* t = range_table_.data() + 256;
  // The vector starts zeroed, so the two zero ranges need no loop.
  for (int i = 0; i < 256; ++i) t[i] = static_cast<sample_t>(i);
  for (int i = 256; i < 640; ++i) t[i] = 255;
  for (int i = 0; i < 128; ++i) t[1024 + i] = static_cast<sample_t>(i);
  obj.range_limit = t;
}

// The body runs before the members are destroyed, so the error handler still exists during
// jpeg_destroy.
hand_decompressor::~hand_decompressor() {
  jpeg_destroy(reinterpret_cast<jpeg_object_header*>(&obj));
}

}  // namespace tessera_test
