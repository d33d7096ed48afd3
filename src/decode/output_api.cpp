// Decompression output calls. Every call works with a suspending source: one
// that runs out of input returns false or 0 and is repeated later, resuming
// where it stopped.
#include "decode/output_api.h"

#include "decode/decoder_coef_buffer.h"
#include "decode/decoder_main_buffer.h"
#include "decode/decoder_master.h"
#include "decode/input_controller.h"
#include "decode/lossless_decoder.h"
#include "frame/errors.h"
#include "frame/lifecycle.h"

namespace tessera {
namespace {

void report_rows(jpeg_decompressor* obj) {
  if (obj->progress == nullptr) return;
  obj->progress->units_done = static_cast<int32_t>(obj->output_row);
  obj->progress->units_total = static_cast<int32_t>(obj->output_height);
  obj->progress->on_progress(header_of(obj));
}

// Starts an output pass; runs a prescan pass first when two-pass color
// quantization needs one. In DEC_PRESCAN a suspended set-up is resumed.
jpeg_bool set_up_output_pass(jpeg_decompressor* obj) {
  decoder_master* master = obj->master;
  if (obj->lifecycle_state != DEC_PRESCAN) {
    master->prepare_output_pass(obj);
    obj->output_row = 0;
    obj->lifecycle_state = DEC_PRESCAN;
  }
  while (master->dummy_pass) {
    while (obj->output_row < obj->output_height) {
      report_rows(obj);
      // The prescan consumes rows without delivering any; the main buffer
      // advances output_row.
      const uint32_t before = obj->output_row;
      obj->main_buffer->produce_rows(obj, nullptr, &obj->output_row, 0);
      if (obj->output_row == before) return 0;  // input suspended
    }
    master->end_output_pass(obj);
    master->prepare_output_pass(obj);
    obj->output_row = 0;
  }
  obj->lifecycle_state = obj->raw_output ? DEC_RAW_OK : DEC_SCANNING;
  return 1;
}

// The 8-bit output calls refuse lossless images and those of more than 8
// bits, naming the 16-bit call.
bool rows8_refused(jpeg_decompressor* obj) {
  if (obj->lossless) {
    raise_error(obj, msg::rows16_needed, obj->precision);
    return true;
  }
  if (obj->precision > 8) {
    raise_error(obj, msg::rows16_for_precision, obj->precision);
    return true;
  }
  return false;
}

// Row pointers of the caller's 16-bit rows as the pipeline's sample rows
// (whose storage the 12-bit stages fill with two bytes per sample), at most
// kWideRowChunk at a time.
constexpr uint32_t kWideRowChunk = 64;
uint32_t wide_rows_of(uint16_t* const* rows, uint32_t count, sample_row* out) {
  if (count > kWideRowChunk) count = kWideRowChunk;
  for (uint32_t i = 0; i < count; ++i) out[i] = reinterpret_cast<sample_row>(rows[i]);
  return count;
}

// The checks the 16-bit output calls share: a lossless image or one of more
// than 8 bits (8-bit DCT images have their own calls) with rows left; then
// the progress report.
bool rows16_wanted(jpeg_decompressor* obj) {
  if (!obj->lossless && obj->precision <= 8) {
    raise_error(obj, msg::rows8_needed);
    return false;
  }
  if (obj->output_row >= obj->output_height) {
    warn(obj, msg::too_many_scanlines);
    return false;
  }
  report_rows(obj);
  return true;
}

}  // namespace
}  // namespace tessera

using namespace tessera;

TESSERA_API jpeg_bool jpeg_start_decompress(jpeg_decompressor* obj) {
  TESSERA_API_GUARD(obj, 0);
  if (obj->lifecycle_state == DEC_HEADER_READY) {
    create_decoder_master(obj);
    if (obj->buffered_mode) {
      obj->lifecycle_state = DEC_BUFFERED_IMAGE;
      return 1;  // the caller drives the output passes
    }
    obj->lifecycle_state = DEC_PRELOAD;
  }
  if (obj->lifecycle_state == DEC_PRELOAD) {
    if (obj->input_ctl->multiple_scans) {
      // Absorb the whole datastream before any output.
      for (;;) {
        if (obj->progress != nullptr) obj->progress->on_progress(header_of(obj));
        const int32_t result = obj->input_ctl->absorb_input(obj);
        if (result == INPUT_SUSPENDED) return 0;
        if (result == INPUT_REACHED_EOI) break;
        if (obj->progress != nullptr &&
            (result == INPUT_ROW_COMPLETED || result == INPUT_REACHED_SOS)) {
          // The scan estimate may be too small (more scans than expected).
          if (++obj->progress->units_done >= obj->progress->units_total)
            obj->progress->units_total += static_cast<int32_t>(obj->imcu_rows);
        }
      }
    }
    obj->output_scan = obj->input_scan;
  } else if (obj->lifecycle_state != DEC_PRESCAN) {
    raise_error(obj, msg::bad_state, obj->lifecycle_state);
  }
  return set_up_output_pass(obj);
}

TESSERA_API uint32_t jpeg_read_scanlines(jpeg_decompressor* obj, sample_rows rows,
                                         uint32_t row_capacity) {
  TESSERA_API_GUARD(obj, 0);
  require_state(obj, {DEC_SCANNING});
  if (!require_argument(obj, rows != nullptr || row_capacity == 0, "the row array is NULL"))
    return 0;
  if (rows8_refused(obj)) return 0;
  if (obj->output_row >= obj->output_height) {
    warn(obj, msg::too_many_scanlines);
    return 0;
  }
  report_rows(obj);
  uint32_t count = 0;
  obj->main_buffer->produce_rows(obj, rows, &count, row_capacity);
  obj->output_row += count;
  return count;
}

TESSERA_API uint32_t jpeg_read_raw_data(jpeg_decompressor* obj, sample_planes planes,
                                        uint32_t row_capacity) {
  TESSERA_API_GUARD(obj, 0);
  require_state(obj, {DEC_RAW_OK});
  if (!require_argument(obj, planes != nullptr, "the plane array is NULL")) return 0;
  if (rows8_refused(obj)) return 0;
  if (obj->output_row >= obj->output_height) {
    warn(obj, msg::too_many_scanlines);
    return 0;
  }
  report_rows(obj);
  // Image rows in one MCU row at the output scale.
  const uint32_t rows = static_cast<uint32_t>(obj->max_v_factor * obj->min_scaled_block);
  if (row_capacity < rows) {
    raise_error(obj, msg::buffer_too_small);
    return 0;
  }
  if (obj->coef_buffer->decompress_rows(obj, planes) == INPUT_SUSPENDED) return 0;
  obj->output_row += rows;
  return rows;
}

TESSERA_API uint32_t tessera_read_scanlines16(jpeg_decompressor* obj, uint16_t** rows,
                                              uint32_t row_capacity) {
  TESSERA_API_GUARD(obj, 0);
  require_state(obj, {DEC_SCANNING});
  if (!require_argument(obj, rows != nullptr || row_capacity == 0, "the row array is NULL"))
    return 0;
  if (!rows16_wanted(obj)) return 0;
  uint32_t count;
  if (obj->lossless) {
    count = read_lossless_rows(obj, rows, row_capacity);
  } else {
    sample_row chunk[kWideRowChunk];
    const uint32_t capacity = wide_rows_of(rows, row_capacity, chunk);
    count = 0;
    obj->main_buffer->produce_rows(obj, chunk, &count, capacity);
  }
  obj->output_row += count;
  return count;
}

TESSERA_API uint32_t tessera_read_raw_data16(jpeg_decompressor* obj, uint16_t*** planes,
                                             uint32_t row_capacity) {
  TESSERA_API_GUARD(obj, 0);
  require_state(obj, {DEC_RAW_OK});
  if (!require_argument(obj, planes != nullptr, "the plane array is NULL")) return 0;
  if (!rows16_wanted(obj)) return 0;
  if (obj->lossless) {
    const uint32_t rows = static_cast<uint32_t>(obj->max_v_factor);
    if (row_capacity < rows) {
      raise_error(obj, msg::buffer_too_small);
      return 0;
    }
    if (!read_lossless_planes(obj, planes)) return 0;
    obj->output_row += rows;
    return rows;
  }
  // One iMCU row of every component, as jpeg_read_raw_data gives it.
  const uint32_t rows = static_cast<uint32_t>(obj->max_v_factor * obj->min_scaled_block);
  if (row_capacity < rows) {
    raise_error(obj, msg::buffer_too_small);
    return 0;
  }
  sample_row component_rows[MAX_COMPONENTS][MAX_FACTOR * BLOCK_SIZE];
  sample_rows component_planes[MAX_COMPONENTS];
  for (int32_t ci = 0; ci < obj->component_count; ++ci) {
    const jpeg_component* comp = &obj->components[ci];
    component_planes[ci] = component_rows[ci];
    if (!comp->needed) continue;
    const auto n = static_cast<uint32_t>(comp->v_factor * comp->scaled_block);
    for (uint32_t r = 0; r < n; ++r)
      component_rows[ci][r] = reinterpret_cast<sample_row>(planes[ci][r]);
  }
  if (obj->coef_buffer->decompress_rows(obj, component_planes) == INPUT_SUSPENDED) return 0;
  obj->output_row += rows;
  return rows;
}

TESSERA_API jpeg_bool jpeg_start_output(jpeg_decompressor* obj, int32_t scan_number) {
  TESSERA_API_GUARD(obj, 0);
  require_state(obj, {DEC_BUFFERED_IMAGE, DEC_PRESCAN});
  // A local, not the argument: the guard's longjmp may clobber arguments
  // changed after it.
  int32_t scan = scan_number <= 0 ? 1 : scan_number;
  if (obj->input_ctl->eoi_seen && scan > obj->input_scan) scan = obj->input_scan;
  obj->output_scan = scan;
  return set_up_output_pass(obj);
}

TESSERA_API jpeg_bool jpeg_finish_output(jpeg_decompressor* obj) {
  TESSERA_API_GUARD(obj, 0);
  const int32_t state = obj->lifecycle_state;
  if ((state == DEC_SCANNING || state == DEC_RAW_OK) && obj->buffered_mode) {
    obj->master->end_output_pass(obj);
    obj->lifecycle_state = DEC_BUFFERED_POST;
  } else if (state != DEC_BUFFERED_POST) {
    raise_error(obj, msg::bad_state, state);
  }
  // Read on to the start of the next scan, so that the next pass has
  // something new to show.
  while (obj->input_scan <= obj->output_scan && !obj->input_ctl->eoi_seen) {
    if (obj->input_ctl->absorb_input(obj) == INPUT_SUSPENDED) return 0;
  }
  obj->lifecycle_state = DEC_BUFFERED_IMAGE;
  return 1;
}
