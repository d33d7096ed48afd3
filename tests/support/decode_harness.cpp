// Decompression drivers for tests (see decode_harness.h).
#include "support/decode_harness.h"

#include <stdexcept>

namespace tessera_test {
namespace {

// Drives a decompressor from header to finish and gathers pixels, messages and suspension counts
// into one decoded_image. The public functions differ in the source they attach and the suspension
// limit they set, then hand over to run, which reads the header, applies the options and reads one
// pass, or several in buffered mode. The limit is thread-local and must be set before run, since
// the counting helper compares against it.
void apply(jpeg_decompressor* d, const decode_options& o) {
  if (o.set_output_space) d->output_color_space = o.output_space;
  d->scale_numerator = o.scale_numerator;
  d->scale_denominator = o.scale_denominator;
  d->buffered_mode = o.buffered;
  d->fancy_upsampling = o.fancy_upsampling;
  d->dct_method = o.method;
}

// Suspensions allowed before a decode counts as stuck (set per decode).
thread_local long suspension_limit = 0;

// With a limit of 0 the first suspension already throws, so a source meant never to suspend is
// held to that.
void count_suspension(long& count) {
  if (++count > suspension_limit) throw std::runtime_error("decoder makes no progress");
}

// Repeats a call while it reports suspension, counting the repeats.
template <class Call>
auto until_done(long& count, Call call) {
  // Zero means suspended; any nonzero result ends the loop and goes back to the caller.
  for (;;) {
    auto result = call();
    if (result) return result;
    count_suspension(count);
  }
}

// Reads one output pass into img.pixels (rows in place).
void read_pass(jpeg_decompressor* d, decoded_image& img, const decode_options& o, long& count) {
  img.width = d->output_width;
  img.height = d->output_height;
  img.channels = d->output_channels;
  const size_t stride = static_cast<size_t>(d->output_width) * d->output_channels;
  // Clears the rows of an earlier pass, so in buffered mode only the last pass remains.
  img.pixels.assign(stride * d->output_height, 0);
  while (d->output_row < d->output_height) {
    std::vector<sample_row> rows;
    uint32_t want = o.rows_per_call;
    // The last request shrinks to what is left: 10 rows at 4 per call ask for 4, 4, then 2.
    if (want > d->output_height - d->output_row) want = d->output_height - d->output_row;
    for (uint32_t r = 0; r < want; r++)
      rows.push_back(img.pixels.data() + (d->output_row + r) * stride);
    // Progress is tracked by output_row, so a short read simply continues from the row it reached.
    if (jpeg_read_scanlines(d, rows.data(), want) == 0) count_suspension(count);
  }
}

decoded_image run(jpeg_decompressor* d, test_error_handler& errors, const decode_options& o) {
  decoded_image img;
  long& count = img.suspensions;
  if (o.memory_limit != 0)
    reinterpret_cast<jpeg_object_header*>(d)->allocator->memory_limit = o.memory_limit;
  if (o.max_work != 0) tessera_set_max_work(d, o.max_work);
  until_done(count, [&] { return jpeg_read_header(d, 1); });
  // One factor is widened to 64 bits first, so the product cannot wrap before it is compared.
  if (o.max_pixels != 0 && uint64_t{d->image_width} * d->image_height > o.max_pixels)
    throw jpeg_error(-1, "image larger than the test allows", jpeg_message_params{});
  apply(d, o);
  until_done(count, [&] { return jpeg_start_decompress(d); });
  if (!o.buffered) {
    read_pass(d, img, o, count);
  } else {
    for (;;) {
      // Sampled before the pass starts: if the input completes during a pass, one more pass still
      // runs with all of it.
      const bool final_pass = jpeg_input_complete(d) != 0;
      until_done(count, [&] { return jpeg_start_output(d, d->input_scan); });
      read_pass(d, img, o, count);
      until_done(count, [&] { return jpeg_finish_output(d); });
      img.output_passes++;
      if (final_pass) break;
    }
  }
  until_done(count, [&] { return jpeg_finish_decompress(d); });
  // Copied out because the handler dies with the caller's test_decoder.
  for (const auto& w : errors.warnings) {
    img.warning_codes.push_back(w.code);
    img.warning_texts.push_back(w.text);
  }
  for (const auto& t : errors.traces)
    if (t.level == 0) img.notice_codes.push_back(t.code);
  return img;
}

}  // namespace

decoded_image decode_memory(const std::vector<uint8_t>& data, const decode_options& options) {
  test_decoder dec;
  memory_source src(data);
  src.attach(dec.get());
  suspension_limit = 0;  // this source never suspends
  return run(dec.get(), dec.errors, options);
}

decoded_image decode_chunked(const std::vector<uint8_t>& data, size_t chunk,
                             const decode_options& options) {
  test_decoder dec;
  memory_source src(data, chunk);
  src.attach(dec.get());
  suspension_limit = 0;  // this source never suspends
  return run(dec.get(), dec.errors, options);
}

// A 1000-byte file may suspend 104000 times before it counts as stuck.
decoded_image decode_suspending(const std::vector<uint8_t>& data, const decode_options& options) {
  test_decoder dec;
  suspending_source src(data);
  src.attach(dec.get());
  // One suspension per byte, and a few for every call that starts over.
  suspension_limit = 4 * static_cast<long>(data.size()) + 100000;
  return run(dec.get(), dec.errors, options);
}

}  // namespace tessera_test
