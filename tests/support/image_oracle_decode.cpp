// One-call decode through this library for differential tests (kept apart
// from the stb oracle so that tests using only stb need no decoder).
#include <algorithm>

#include "support/image_oracle.h"
#include "support/memory_source.h"
#include "support/test_errors.h"

namespace tessera_test {

// Runs a whole decode from a memory buffer and turns the outcome into a plain value: pixels,
// warnings, and either ok or the fatal error's code and text. Create, attach, header, options,
// start, row loop and finish all sit inside one try block, so a jpeg_error at any step leads to
// the same cleanup. After a failure the image may be empty or hold only the rows copied so far,
// with the rest zero.
tessera_decode_result decode_with_tessera(const std::vector<uint8_t>& jpeg,
                                          const oracle_decode_options& options) {
  tessera_decode_result result;
  test_error_handler errors;
  jpeg_decompressor obj{};
  obj.error_handler = errors.get();
  memory_source source(jpeg);
  bool created = false;
  try {
    jpeg_create_decompress(&obj);
    // Destroy runs only once creation has succeeded.
    created = true;
    source.attach(&obj);
    jpeg_read_header(&obj, 1);
    // The options go in before the start call, since the output size and recommended rows are read
    // after it.
    obj.output_color_space = options.out_space;
    obj.dct_method = options.method;
    obj.scale_numerator = options.scale_num;
    obj.scale_denominator = options.scale_denom;
    obj.fancy_upsampling = options.fancy_upsampling;
    obj.block_smoothing = options.block_smoothing;
    jpeg_start_decompress(&obj);

    const uint32_t width = obj.output_width;
    const int32_t channels = obj.output_channels;
    const uint32_t batch =
        options.rows_per_call != 0
            ? options.rows_per_call
            : static_cast<uint32_t>(obj.recommended_rows > 0 ? obj.recommended_rows : 1);
    std::vector<uint8_t> rows(static_cast<size_t>(width) * channels * batch);
    std::vector<sample_row> pointers(batch);
    for (uint32_t i = 0; i < batch; ++i)
      pointers[i] = rows.data() + static_cast<size_t>(i) * width * channels;

    plain_image& img = result.image;
    img.width = width;
    img.height = obj.output_height;
    img.channels = options.out_space == CS_RGB ? 3 : channels;
    img.pixels.resize(static_cast<size_t>(img.width) * img.height * img.channels);
    while (obj.output_row < obj.output_height) {
      // Taken before the call, which moves output_row past the rows it returns.
      uint32_t first = obj.output_row;
      uint32_t got = jpeg_read_scanlines(&obj, pointers.data(), batch);
      if (got == 0) break;  // cannot happen with a memory source; avoid a hang
      for (uint32_t i = 0; i < got; ++i) {
        const uint8_t* in = pointers[i];
        uint8_t* out = &img.pixels[static_cast<size_t>(first + i) * img.width * img.channels];
        // A pixel stored as 10, 20, 30, X comes out as 30, 20, 10.
        if (options.out_space == CS_RGB && channels == 4) {
          for (uint32_t x = 0; x < width; ++x, in += 4, out += 3) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
          }
        } else {
          std::copy(in, in + static_cast<size_t>(width) * channels, out);
        }
      }
    }
    jpeg_finish_decompress(&obj);
    // Reached only if finishing raised no error either, so a late failure leaves ok false even
    // with all rows stored.
    result.ok = true;
  } catch (const jpeg_error& e) {
    result.error_code = e.code;
    result.error_text = e.what();
  }
  for (const recorded_message& m : errors.warnings) result.warnings.push_back(m.code);
  if (created) jpeg_destroy_decompress(&obj);
  return result;
}

}  // namespace tessera_test
