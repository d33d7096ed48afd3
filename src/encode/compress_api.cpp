// Compression calls: object creation, start, row and raw-data feeding,
// application markers, finish and tables-only datastreams.
#include "encode/compress_api.h"

#include <algorithm>

#include "encode/encoder_coef_buffer.h"
#include "encode/encoder_main_buffer.h"
#include "encode/encoder_master.h"
#include "encode/lossless_encoder.h"
#include "encode/marker_writer.h"
#include "encode/rd_quantizer.h"
#include "frame/errors.h"
#include "frame/lifecycle.h"
#include "frame/worker_pool.h"

namespace tessera {

// Takes one image from an initialised record to a finished JPEG stream. jpeg_start_compress opens
// the sink, starts the workers, builds the modules and prepares the first pass. The row calls then
// feed the main buffer and the raw calls the coefficient buffer, with lossless images going to
// their own writer, until jpeg_finish_compress runs the remaining passes and writes the trailer.
// lifecycle_state decides which call is accepted and next_row counts the rows consumed, so both
// must stay in step with the pipeline. Progress is reported before the work it announces, and
// skipped when no hook is installed.
void report_compress_progress(jpeg_compressor* obj, int32_t units_done, int32_t units_total) {
  if (obj->progress == nullptr) return;
  obj->progress->units_done = units_done;
  obj->progress->units_total = units_total;
  obj->progress->on_progress(header_of(obj));
}

namespace {

// Application markers go out only before the frame header, which the first
// row (or the first pass of a coefficient image) writes.
void require_marker_position(jpeg_compressor* obj) {
  // COMP_IDLE is not among the accepted states, so a marker can only follow jpeg_start_compress.
  if (obj->next_row != 0 ||
      (obj->lifecycle_state != COMP_SCANNING && obj->lifecycle_state != COMP_RAW_OK &&
       obj->lifecycle_state != COMP_WRITING_COEFS))
    raise_error(obj, msg::bad_state, obj->lifecycle_state);
}

}  // namespace
}  // namespace tessera

using namespace tessera;

TESSERA_API void jpeg_CreateCompress(jpeg_compressor* obj, int32_t version, size_t record_size) {
  // When creation failed and the caller's handler returned, the record may
  // be smaller than ours: touch nothing more, and the state stays 0 so that
  // every further call is refused.
  if (!init_object(header_of(obj), version, record_size, sizeof(jpeg_compressor), false)) return;
  obj->progress = nullptr;
  obj->sink = nullptr;
  obj->components = nullptr;
  // Null slots make jpeg_add_quant_table and install_huff_table allocate on first use, and make
  // jpeg_suppress_tables pass over them.
  for (int32_t i = 0; i < QUANT_SLOTS; i++) obj->quant_tables[i] = nullptr;
  for (int32_t i = 0; i < HUFF_SLOTS; i++) {
    obj->dc_huff_tables[i] = nullptr;
    obj->ac_huff_tables[i] = nullptr;
  }
  obj->gamma_in = 1.0;
  // With no script array yet, the first jpeg_simple_progression call allocates one.
  obj->generated_script = nullptr;
  obj->generated_script_len = 0;
  obj->effort = 0;
  obj->tune = TESSERA_TUNE_SSIM;
  obj->rd = nullptr;
  // Zero means that no single scale factor describes the quantization tables;
  // jpeg_set_linear_quality stores the real one.
  obj->quality_scale = 0;
  obj->quality_baseline = 0;
  // Set last: the parameter calls and jpeg_start_compress all require COMP_IDLE, so the object
  // becomes usable only once its fields are filled.
  obj->lifecycle_state = COMP_IDLE;
}

// Marks every installed table as already sent (suppress nonzero) or still to be sent (zero). Only
// the flags change; the table contents stay as they are.
TESSERA_API void jpeg_suppress_tables(jpeg_compressor* obj, jpeg_bool suppress) {
  TESSERA_API_GUARD(obj);
  jpeg_bool sent = suppress ? 1 : 0;
  for (int32_t i = 0; i < QUANT_SLOTS; i++)
    if (obj->quant_tables[i] != nullptr) obj->quant_tables[i]->sent = sent;
  for (int32_t i = 0; i < HUFF_SLOTS; i++) {
    if (obj->dc_huff_tables[i] != nullptr) obj->dc_huff_tables[i]->sent = sent;
    if (obj->ac_huff_tables[i] != nullptr) obj->ac_huff_tables[i]->sent = sent;
  }
}

namespace tessera {
namespace {

// 12-bit DCT rows: the caller's row pointers as the pipeline's sample rows
// (the 16-bit preprocessing reads two bytes per sample), a chunk at a time.
uint32_t write_wide_rows(jpeg_compressor* obj, const uint16_t* const* rows, uint32_t row_count) {
  // A NULL array is accepted together with a count of 0, as the loop below then never reads it.
  if (!require_argument(obj, rows != nullptr || row_count == 0, "the row array is NULL")) return 0;
  // The pass begins with the first rows rather than in jpeg_start_compress, which leaves the
  // caller a gap for application markers.
  if (obj->master->needs_begin_pass) obj->master->begin_pass(obj);
  // The converted pointers live in a fixed stack array, so 150 rows travel as chunks of 64, 64 and
  // 22.
  constexpr uint32_t kChunk = 64;
  uint32_t written = 0;
  while (written < row_count && obj->next_row < obj->image_height) {
    sample_row chunk[kChunk];
    uint32_t n = row_count - written;
    if (n > kChunk) n = kChunk;
    const uint32_t remaining = obj->image_height - obj->next_row;
    // Rows past the image height are left out, and the caller sees this as a smaller return value.
    if (n > remaining) n = remaining;
    // Only the pointers change type here; the samples stay in the caller's memory.
    for (uint32_t i = 0; i < n; ++i)
      chunk[i] = reinterpret_cast<sample_row>(const_cast<uint16_t*>(rows[written + i]));
    uint32_t accepted = 0;
    obj->main_buffer->feed_rows(obj, chunk, &accepted, n);
    // Advanced after each chunk, because the loop condition and `remaining` both depend on it.
    obj->next_row += accepted;
    written += accepted;
    if (accepted < n) break;  // the destination suspended
  }
  return written;
}

// One iMCU row of raw planes into the coefficient buffer: 8-bit `planes`,
// or 12-bit `wide` ones whose row pointers become the pipeline's sample
// rows (the forward DCT reads two bytes per sample). Both raw calls'
// checks and bookkeeping.
uint32_t write_raw_imcu_row(jpeg_compressor* obj, sample_planes planes,
                            const uint16_t* const* const* wide, uint32_t row_count) {
  // The test is >= because next_row moves by whole iMCU rows and can pass the height: an image of
  // 100 rows taken 16 at a time ends at 112.
  if (obj->next_row >= obj->image_height) {
    warn(obj, msg::too_many_scanlines);
    return 0;
  }
  report_compress_progress(obj, static_cast<int32_t>(obj->next_row),
                           static_cast<int32_t>(obj->image_height));
  if (obj->master->needs_begin_pass) obj->master->begin_pass(obj);
  // Raw data go in whole iMCU rows: v_factor block rows of every component.
  const uint32_t rows_per_imcu = static_cast<uint32_t>(obj->max_v_factor) * BLOCK_SIZE;
  // A largest vertical factor of 2 asks for 16 rows. A larger row_count is accepted, but one call
  // still consumes a single iMCU row and returns 16.
  if (row_count < rows_per_imcu) {
    raise_error(obj, msg::buffer_too_small);
    return 0;
  }
  sample_row component_rows[MAX_COMPONENTS][MAX_FACTOR * BLOCK_SIZE];
  sample_rows component_planes[MAX_COMPONENTS];
  if (wide != nullptr) {
    for (int32_t c = 0; c < obj->component_count; ++c) {
      // Each component supplies rows by its own factor: with factors 2 and 1, 16 row pointers for
      // the first and 8 for the second.
      const auto n = static_cast<uint32_t>(obj->components[c].v_factor) * BLOCK_SIZE;
      for (uint32_t r = 0; r < n; ++r)
        component_rows[c][r] = reinterpret_cast<sample_row>(const_cast<uint16_t*>(wide[c][r]));
      component_planes[c] = component_rows[c];
    }
    // From here on the wide planes take the same path as 8-bit ones; `planes` came in as nullptr
    // in this case.
    planes = component_planes;
  }
  // On a refusal next_row is not advanced, so the caller can offer the same iMCU row again.
  if (!obj->coef_buffer->compress_rows(obj, planes)) return 0;
  obj->next_row += rows_per_imcu;
  return rows_per_imcu;
}

// What one thread may still need under the memory limit once the workers
// start: the whole-image coefficient arrays of an encode that keeps them
// (several scans, optimized tables, 12-bit data, a higher effort), so that
// the workers' records never take the room a one-thread encode fits in.
size_t whole_image_reserve(const jpeg_compressor* obj) {
  const bool whole_image =
      obj->optimize_huffman || obj->scan_count > 1 || obj->precision > 8 || rd_wanted(obj);
  // A one-pass or lossless encode reserves nothing. The component fields are checked here as well,
  // since this runs before the compression modules are created.
  if (!whole_image || obj->lossless || obj->components == nullptr || obj->component_count <= 0 ||
      obj->component_count > MAX_COMPONENTS)
    return 0;
  int32_t max_h = 1, max_v = 1;
  for (int32_t c = 0; c < obj->component_count; c++) {
    const jpeg_component& comp = obj->components[c];
    if (comp.h_factor < 1 || comp.h_factor > MAX_FACTOR || comp.v_factor < 1 ||
        comp.v_factor > MAX_FACTOR)
      return 0;  // refused when the image starts
    // The largest factors define the iMCU, and the block counts below are taken relative to them.
    max_h = std::max(max_h, comp.h_factor);
    max_v = std::max(max_v, comp.v_factor);
  }
  uint64_t blocks = 0;
  for (int32_t c = 0; c < obj->component_count; c++) {
    const jpeg_component& comp = obj->components[c];
    // Rounds up to whole blocks. For a width of 100 and max_h 2, a component with h_factor 1 needs
    // (100 + 15) / 16 = 7 blocks, one with h_factor 2 needs (200 + 15) / 16 = 13.
    const uint64_t across = (uint64_t{obj->image_width} * static_cast<uint32_t>(comp.h_factor) +
                             static_cast<uint32_t>(max_h * 8) - 1) /
                            static_cast<uint32_t>(max_h * 8);
    const uint64_t down = (uint64_t{obj->image_height} * static_cast<uint32_t>(comp.v_factor) +
                           static_cast<uint32_t>(max_v * 8) - 1) /
                          static_cast<uint32_t>(max_v * 8);
    // One extra factor in each direction covers the padding that fills the last iMCU column and
    // row.
    blocks += (across + static_cast<uint64_t>(comp.h_factor)) *
              (down + static_cast<uint64_t>(comp.v_factor));
  }
  // Capped before the narrowing to size_t, which on a 32-bit target could otherwise turn a huge
  // need into a small one.
  return static_cast<size_t>(std::min<uint64_t>(blocks * sizeof(coef_block), SIZE_MAX / 2));
}

}  // namespace
}  // namespace tessera

TESSERA_API void jpeg_start_compress(jpeg_compressor* obj, jpeg_bool write_all_tables) {
  TESSERA_API_GUARD(obj);
  require_state(obj, {COMP_IDLE});
  if (!require_argument(obj, obj->sink != nullptr,
                        "no data destination (jpeg_stdio_dest or tessera_memory_sink sets one)"))
    return;
  // Clears the sent flags so that this stream carries all its tables. With 0 the flags stay as
  // earlier calls left them, which is how an abbreviated stream is made.
  if (write_all_tables) jpeg_suppress_tables(obj, 0);
  obj->error_handler->reset(header_of(obj));
  obj->sink->init(obj);
  // The pixel count is formed in 64 bits, as 70000 x 70000 would already overflow 32.
  start_workers(header_of(obj), uint64_t{obj->image_width} * obj->image_height,
                whole_image_reserve(obj));
  create_compression_modules(obj);
  obj->master->prepare_pass(obj);
  obj->next_row = 0;
  // The state changes only after all the setup above, and raw_input settles here whether the
  // scanline calls or the raw-data calls are accepted for this image.
  obj->lifecycle_state = obj->raw_input ? COMP_RAW_OK : COMP_SCANNING;
}

// Takes 8-bit rows and returns how many were consumed. That can be fewer than row_count, in which
// case the caller continues with the first row not taken.
TESSERA_API uint32_t jpeg_write_scanlines(jpeg_compressor* obj, sample_rows rows,
                                          uint32_t row_count) {
  TESSERA_API_GUARD(obj, 0);
  require_state(obj, {COMP_SCANNING});
  if (!require_argument(obj, rows != nullptr || row_count == 0, "the row array is NULL")) return 0;
  if (obj->lossless) {
    raise_error(obj, msg::rows16_to_write);
    return 0;
  }
  if (obj->precision > 8) {
    raise_error(obj, msg::rows16_to_write_wide, obj->precision);
    return 0;
  }
  // Only a warning: `remaining` becomes 0 below, so no surplus row is fed.
  if (obj->next_row >= obj->image_height) warn(obj, msg::too_many_scanlines);
  report_compress_progress(obj, static_cast<int32_t>(obj->next_row),
                           static_cast<int32_t>(obj->image_height));
  if (obj->master->needs_begin_pass) obj->master->begin_pass(obj);
  // The comparison keeps the unsigned subtraction from wrapping to a huge count.
  uint32_t remaining = obj->next_row < obj->image_height ? obj->image_height - obj->next_row : 0;
  uint32_t available = row_count < remaining ? row_count : remaining;
  uint32_t accepted = 0;
  obj->main_buffer->feed_rows(obj, rows, &accepted, available);
  obj->next_row += accepted;
  return accepted;
}

TESSERA_API uint32_t tessera_write_scanlines16(jpeg_compressor* obj, const uint16_t* const* rows,
                                               uint32_t row_count) {
  TESSERA_API_GUARD(obj, 0);
  require_state(obj, {COMP_SCANNING});
  // 16-bit rows serve lossless images of any precision and DCT images above 8 bits; 8-bit DCT
  // images have jpeg_write_scanlines.
  if (!obj->lossless && obj->precision <= 8) {
    raise_error(obj, msg::rows8_needed);
    return 0;
  }
  if (obj->next_row >= obj->image_height) {
    warn(obj, msg::too_many_scanlines);
    return 0;
  }
  report_compress_progress(obj, static_cast<int32_t>(obj->next_row),
                           static_cast<int32_t>(obj->image_height));
  if (obj->lossless) {
    const uint32_t accepted = write_lossless_rows(obj, rows, row_count);
    obj->next_row += accepted;
    return accepted;
  }
  // write_wide_rows advances next_row itself, so nothing is added here, unlike in the lossless
  // branch.
  return write_wide_rows(obj, rows, row_count);
}

TESSERA_API uint32_t jpeg_write_raw_data(jpeg_compressor* obj, sample_planes planes,
                                         uint32_t row_count) {
  TESSERA_API_GUARD(obj, 0);
  require_state(obj, {COMP_RAW_OK});
  if (!require_argument(obj, planes != nullptr, "the plane array is NULL")) return 0;
  // Lossless raw planes are 16-bit whatever the precision, so even an 8-bit lossless image is
  // turned away here.
  if (obj->lossless) {
    raise_error_text(obj, msg::lossless_unsupported,
                     "8-bit raw planes (write them with tessera_write_raw_data16)");
    return 0;
  }
  if (obj->precision > 8) {
    raise_error(obj, msg::rows16_to_write_wide, obj->precision);
    return 0;
  }
  return write_raw_imcu_row(obj, planes, nullptr, row_count);
}

TESSERA_API uint32_t tessera_write_raw_data16(jpeg_compressor* obj,
                                              const uint16_t* const* const* planes,
                                              uint32_t row_count) {
  TESSERA_API_GUARD(obj, 0);
  require_state(obj, {COMP_RAW_OK});
  if (!require_argument(obj, planes != nullptr, "the plane array is NULL")) return 0;
  // DCT data above 8 bits share the 8-bit path; the null first argument makes the helper build its
  // planes from the wide ones.
  if (!obj->lossless && obj->precision > 8)
    return write_raw_imcu_row(obj, nullptr, planes, row_count);
  if (!obj->lossless) {
    raise_error(obj, msg::rows8_needed);
    return 0;
  }
  if (obj->next_row >= obj->image_height) {
    warn(obj, msg::too_many_scanlines);
    return 0;
  }
  // Planes go in whole MCU rows: v_factor rows of every component.
  if (row_count < static_cast<uint32_t>(obj->max_v_factor)) {
    raise_error(obj, msg::buffer_too_small);
    return 0;
  }
  report_compress_progress(obj, static_cast<int32_t>(obj->next_row),
                           static_cast<int32_t>(obj->image_height));
  // A lossless MCU row is max_v_factor rows high, without the factor of 8 that DCT blocks bring.
  // The writer reports how many rows it took.
  const uint32_t accepted = write_lossless_planes(obj, planes);
  obj->next_row += accepted;
  return accepted;
}

TESSERA_API void jpeg_finish_compress(jpeg_compressor* obj) {
  TESSERA_API_GUARD(obj);
  if (obj->lifecycle_state == COMP_SCANNING || obj->lifecycle_state == COMP_RAW_OK) {
    // Rows must be complete before the first pass may end; the state is left unchanged, so the
    // caller can still feed the missing ones.
    if (obj->next_row < obj->image_height) {
      raise_error(obj, msg::too_few_scanlines);
      return;
    }
    // Closes the pass that the row calls fed. In COMP_WRITING_COEFS no rows were fed, so every
    // pass runs in the loop below.
    obj->master->end_pass(obj);
  } else if (obj->lifecycle_state != COMP_WRITING_COEFS) {
    raise_error(obj, msg::bad_state, obj->lifecycle_state);
    return;
  }
  // The remaining passes run over the buffered coefficients.
  while (!obj->master->last_pass) {
    obj->master->prepare_pass(obj);
    // A coefficient buffer without the slot (transcoding) takes rows singly.
    const uint32_t at_once = obj->coef_buffer->saved_rows_at_once != nullptr
                                 ? obj->coef_buffer->saved_rows_at_once(obj)
                                 : 1;
    for (uint32_t row = 0; row < obj->imcu_rows;) {
      // The last batch is cut to what is left: 10 iMCU rows at 4 per batch run as 4, 4 and 2.
      const uint32_t count = std::min(at_once, obj->imcu_rows - row);
      for (uint32_t i = 0; i < count; i++)
        report_compress_progress(obj, static_cast<int32_t>(row + i),
                                 static_cast<int32_t>(obj->imcu_rows));
      // Null planes tell the buffer to use its saved coefficients. Single rows use compress_rows,
      // so a buffer without the batch slot never reaches compress_saved_rows.
      const bool done = count == 1 ? obj->coef_buffer->compress_rows(obj, nullptr)
                                   : obj->coef_buffer->compress_saved_rows(obj, count);
      // A suspended destination is an error here, because the row position is local to this call
      // and could not be resumed.
      if (!done) {
        raise_error(obj, msg::cannot_suspend);
        return;
      }
      row += count;
    }
    obj->master->end_pass(obj);
  }
  // The trailer must go out before the sink is closed, and the abort comes last because it ends
  // the image and readies the object for the next one.
  obj->marker_writer->emit_file_trailer(obj);
  obj->sink->term(obj);
  jpeg_abort(header_of(obj));
}

TESSERA_API void jpeg_write_marker(jpeg_compressor* obj, int32_t marker, const uint8_t* data,
                                   uint32_t length) {
  TESSERA_API_GUARD(obj);
  require_marker_position(obj);
  if (!require_argument(obj, data != nullptr || length == 0,
                        "marker data is NULL but length is not 0"))
    return;
  // The length announced here is exactly the number of bytes the loop below sends.
  obj->marker_writer->begin_marker(obj, marker, length);
  for (uint32_t i = 0; i < length; i++) obj->marker_writer->put_marker_byte(obj, data[i]);
}

// Opens a marker whose data the caller then sends with `length` calls of jpeg_write_m_byte.
// Nothing here counts them, so a mismatch would corrupt the stream.
TESSERA_API void jpeg_write_m_header(jpeg_compressor* obj, int32_t marker, uint32_t length) {
  TESSERA_API_GUARD(obj);
  require_marker_position(obj);
  obj->marker_writer->begin_marker(obj, marker, length);
}

TESSERA_API void jpeg_write_m_byte(jpeg_compressor* obj, int32_t value) {
  TESSERA_API_GUARD(obj);
  // The writer exists only while an image is being compressed; outside that
  // its pointer may refer to a released pool.
  require_state(obj, {COMP_SCANNING, COMP_RAW_OK, COMP_WRITING_COEFS});
  obj->marker_writer->put_marker_byte(obj, value);
}

// Writes a complete datastream holding tables and no image. The state stays COMP_IDLE throughout,
// so jpeg_start_compress may follow directly.
TESSERA_API void jpeg_write_tables(jpeg_compressor* obj) {
  TESSERA_API_GUARD(obj);
  require_state(obj, {COMP_IDLE});
  if (!require_argument(obj, obj->sink != nullptr,
                        "no data destination (jpeg_stdio_dest or tessera_memory_sink sets one)"))
    return;
  obj->error_handler->reset(header_of(obj));
  obj->sink->init(obj);
  // jpeg_start_compress has not run, so the marker writer is created here on its own.
  create_marker_writer(obj);
  obj->marker_writer->emit_tables_only(obj);
  obj->sink->term(obj);
}
