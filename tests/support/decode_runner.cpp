// Whole-image decoding for tests (see decode_runner.h).
#include "support/decode_runner.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "support/memory_source.h"
#include "support/test_errors.h"

namespace tessera_test {
namespace {

// A call that keeps suspending although bytes keep coming is a hang.
struct progress_guard {
  // Counts over the whole decode and is not reset between calls, so the limit is a total: a
  // 100-byte file gets 7400 suspensions.
  long spins = 0;
  long limit;
  explicit progress_guard(size_t file_size) : limit(static_cast<long>(file_size) * 64 + 1000) {}
  void suspended() {
    if (++spins > limit) throw std::runtime_error("decoder makes no progress");
  }
};

// Releases the decompressor on every way out of decode_jpeg, including a fatal error or a progress
// failure that is thrown.
struct object_guard {
  jpeg_decompressor* obj;
  ~object_guard() { jpeg_destroy_decompress(obj); }
};

void read_pass(jpeg_decompressor* obj, uint32_t rows_per_call, std::vector<uint8_t>& out,
               progress_guard& guard) {
  const size_t row_bytes = static_cast<size_t>(obj->output_width) * obj->output_channels;
  out.assign(row_bytes * obj->output_height, 0);
  // Allocated once for the pass. want never exceeds rows_per_call, so the indices below stay in
  // range and the last call simply uses fewer entries.
  std::vector<sample_row> rows(rows_per_call);
  while (obj->output_row < obj->output_height) {
    const uint32_t want = std::min(rows_per_call, obj->output_height - obj->output_row);
    for (uint32_t i = 0; i < want; i++) rows[i] = out.data() + (obj->output_row + i) * row_bytes;
    // Zero rows means the source ran dry. output_row has not moved, so the next turn asks for the
    // same rows again.
    if (jpeg_read_scanlines(obj, rows.data(), want) == 0) guard.suspended();
  }
}

}  // namespace

bool decode_result::has_warning(int32_t code) const {
  return std::find(warnings.begin(), warnings.end(), code) != warnings.end();
}

decode_result decode_jpeg(const std::vector<uint8_t>& file, const decode_request& request) {
  test_error_handler handler;
  jpeg_decompressor obj{};
  obj.error_handler = handler.get();
  jpeg_create_decompress(&obj);
  // Declared after the handler, so it is destroyed first and the handler still exists during
  // jpeg_destroy_decompress.
  object_guard destroy{&obj};
  // Both sources are built, but only the one chosen below is attached.
  memory_source plain(file);
  suspending_source slow(file);
  if (request.suspending)
    slow.attach(&obj);
  else
    plain.attach(&obj);
  progress_guard guard(file.size());

  while (jpeg_read_header(&obj, 1) == HEADER_SUSPENDED) guard.suspended();
  // The callback sees the parsed header and may change the output settings. buffered_mode is
  // assigned after it, so request.buffered wins over anything the callback put there.
  if (request.configure) request.configure(&obj);
  obj.buffered_mode = request.buffered;
  while (!jpeg_start_decompress(&obj)) guard.suspended();

  decode_result result;
  // Read after jpeg_start_decompress, so the sizes reflect what configure asked for.
  result.width = obj.output_width;
  result.height = obj.output_height;
  result.channels = obj.output_channels;
  result.recommended_rows = obj.recommended_rows;
  // The lower bound of 1 keeps the read loop moving even if recommended_rows is not positive.
  const uint32_t rows_per_call = request.rows_per_call != 0
                                     ? request.rows_per_call
                                     : static_cast<uint32_t>(std::max(obj.recommended_rows, 1));
  if (!request.buffered) {
    read_pass(&obj, rows_per_call, result.pixels, guard);
  } else {
    for (int32_t scan = 1;; scan++) {
      while (!jpeg_start_output(&obj, scan)) guard.suspended();
      result.passes.emplace_back();
      // Takes the number the decompressor reports, not the loop's scan, so a test can compare the
      // two.
      result.pass_scans.push_back(obj.output_scan);
      read_pass(&obj, rows_per_call, result.passes.back(), guard);
      while (!jpeg_finish_output(&obj)) guard.suspended();
      // Both conditions are needed. Input may be complete while output is still at scan 3 of 10,
      // and stopping there would leave out the later passes.
      if (jpeg_input_complete(&obj) && obj.output_scan >= obj.input_scan) break;
    }
    // The loop ends only after a pass has been added, so back() has an element.
    result.pixels = result.passes.back();
  }
  while (!jpeg_finish_decompress(&obj)) guard.suspended();
  for (const recorded_message& m : handler.warnings) result.warnings.push_back(m.code);
  return result;
}

std::vector<uint8_t> bgrx_to_rgb(const std::vector<uint8_t>& bgrx) {
  std::vector<uint8_t> rgb;
  rgb.reserve(bgrx.size() / 4 * 3);
  // An incomplete pixel at the end is dropped: 10 input bytes give two pixels, 6 output bytes.
  for (size_t i = 0; i + 3 < bgrx.size(); i += 4) {
    rgb.push_back(bgrx[i + 2]);
    rgb.push_back(bgrx[i + 1]);
    rgb.push_back(bgrx[i]);
  }
  return rgb;
}

double sample_psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // Arrays that cannot be compared score 0 dB, so a test asking for a minimum quality fails
  // instead of reading out of bounds.
  if (a.size() != b.size() || a.empty()) return 0.0;
  double sum = 0.0;
  for (size_t i = 0; i < a.size(); i++) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    sum += d * d;
  }
  if (sum == 0.0) return std::numeric_limits<double>::infinity();
  // If every sample is off by one, sum equals the sample count and the result is 10 *
  // log10(65025), about 48.1 dB.
  return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / sum);
}

}  // namespace tessera_test
