// Coefficient transcoding: jpeg_read_coefficients absorbs every scan into the
// decoder's whole-image arrays; jpeg_copy_critical_parameters and
// jpeg_write_coefficients set up a compressor without sample stages whose
// coefficient buffer, the encoder's over the caller's arrays, feeds those
// arrays to the entropy encoder.
#include "transcode/coef_transcode.h"

#include <cstring>

#include "decode/decoder_coef_buffer.h"
#include "decode/decoder_master.h"
#include "decode/input_controller.h"
#include "encode/encoder_master.h"
#include "encode/huff_encoder.h"
#include "encode/marker_writer.h"
#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/lifecycle.h"
#include "frame/scan_geometry.h"
#include "frame/utils.h"
#include "frame/worker_pool.h"

namespace tessera {
namespace {

// ---- Decompression side ----

// Readies the input side for whole-image reading: entropy decoder, a
// coefficient buffer with whole-image arrays, and the first scan's input
// pass. No sample stage is created.
void prepare_coefficient_input(jpeg_decompressor* obj) {
  obj->buffered_mode = 1;
  if (!create_entropy_decoder(obj)) return;
  create_decoder_coef_buffer(obj, true);
  jpeg_object_header* h = header_of(obj);
  h->allocator->realize_arrays(h);
  obj->input_ctl->begin_input_scan(obj);

  if (obj->progress != nullptr) {
    // A guess at the number of scans; the total grows when it runs out.
    int32_t scans = 1;
    if (obj->progressive)
      scans = 2 + 3 * obj->component_count;
    else if (obj->input_ctl->multiple_scans)
      scans = obj->component_count;
    obj->progress->units_done = 0;
    obj->progress->units_total = static_cast<int32_t>(obj->imcu_rows) * scans;
    obj->progress->passes_done = 0;
    obj->progress->passes_total = 1;
  }
}

}  // namespace

void create_transcode_coef_buffer(jpeg_compressor* obj, virt_block_array* arrays) {
  // The arrays must hold the frame as the compressor lays it out (the master
  // has computed it): a caller who changed the geometry after copying it
  // would otherwise have us read past the ends of the block rows.
  for (int32_t c = 0; c < obj->component_count; c++) {
    if (arrays == nullptr || arrays[c] == nullptr ||
        block_array_width(arrays[c]) < obj->components[c].width_blocks) {
      raise_error(obj, msg::bad_virtual_access);
      return;
    }
  }
  // The encoder's own passes over them, in parallel where it has threads.
  create_encoder_coef_buffer_over(obj, arrays);
}

}  // namespace tessera

using namespace tessera;

TESSERA_API virt_block_array* jpeg_read_coefficients(jpeg_decompressor* obj) {
  TESSERA_API_GUARD(obj, nullptr);
  if (obj->lifecycle_state == DEC_HEADER_READY) {
    prepare_coefficient_input(obj);
    obj->lifecycle_state = DEC_READING_COEFS;
  }
  if (obj->lifecycle_state == DEC_READING_COEFS) {
    jpeg_progress_hook* progress = obj->progress;
    for (;;) {
      if (progress != nullptr) progress->on_progress(header_of(obj));
      const int32_t result = obj->input_ctl->absorb_input(obj);
      if (result == INPUT_SUSPENDED) return nullptr;
      if (result == INPUT_REACHED_EOI) break;
      if (progress != nullptr && (result == INPUT_ROW_COMPLETED || result == INPUT_REACHED_SOS)) {
        // One more scan than estimated: extend the total by a scan's rows.
        if (++progress->units_done >= progress->units_total)
          progress->units_total += static_cast<int32_t>(obj->imcu_rows);
      }
    }
    obj->lifecycle_state = DEC_STOPPING;
  }
  const int32_t state = obj->lifecycle_state;
  // A decompression that ran in buffered-image mode may hand out its arrays
  // too. Without whole-image arrays there is nothing to hand out, and a null
  // result would read as a suspension to be retried forever.
  if ((state == DEC_STOPPING || state == DEC_BUFFERED_IMAGE) && obj->buffered_mode &&
      obj->coef_buffer != nullptr && obj->coef_buffer->whole_image_arrays != nullptr)
    return obj->coef_buffer->whole_image_arrays;
  raise_error(obj, msg::bad_state, state);
  return nullptr;
}

TESSERA_API void jpeg_copy_critical_parameters(const jpeg_decompressor* src, jpeg_compressor* dst) {
  TESSERA_API_GUARD(src);
  if (!require_argument(src, dst != nullptr, "the destination is NULL")) return;
  require_state(dst, {COMP_IDLE});
  dst->image_width = src->image_width;
  dst->image_height = src->image_height;
  dst->input_channels = src->component_count;
  dst->input_color_space = src->file_color_space;
  jpeg_set_defaults(dst);
  jpeg_set_colorspace(dst, src->file_color_space);
  dst->precision = src->precision;
  dst->ccir601_sampling = src->ccir601_sampling;

  for (int32_t slot = 0; slot < QUANT_SLOTS; slot++) {
    const jpeg_quant_table* from = src->quant_tables[slot];
    if (from == nullptr) continue;
    if (dst->quant_tables[slot] == nullptr)
      dst->quant_tables[slot] = jpeg_alloc_quant_table(header_of(dst));
    std::memcpy(dst->quant_tables[slot]->values, from->values, sizeof from->values);
    dst->quant_tables[slot]->sent = 0;
  }

  dst->component_count = src->component_count;
  if (dst->component_count < 1 || dst->component_count > MAX_COMPONENTS) {
    raise_error(dst, msg::too_many_components, dst->component_count, MAX_COMPONENTS);
    return;
  }
  for (int32_t c = 0; c < dst->component_count; c++) {
    const jpeg_component& from = src->components[c];
    jpeg_component& to = dst->components[c];
    to.id = from.id;
    to.h_factor = from.h_factor;
    to.v_factor = from.v_factor;
    to.quant_slot = from.quant_slot;
    const int32_t slot = from.quant_slot;
    if (slot < 0 || slot >= QUANT_SLOTS || src->quant_tables[slot] == nullptr) {
      raise_error(dst, msg::quant_table_undefined, slot);
      return;
    }
    // The frame header carries one table per slot: a slot redefined after
    // this component's data were decoded cannot be expressed.
    const jpeg_quant_table* latched = from.latched_qtable;
    if (latched != nullptr && std::memcmp(latched->values, src->quant_tables[slot]->values,
                                          sizeof latched->values) != 0) {
      raise_error(dst, msg::shared_quant_table, slot);
      return;
    }
  }

  if (src->jfif_seen) {
    // A later major version may mean a layout we do not write.
    if (src->jfif_major == 1) {
      dst->jfif_major = src->jfif_major;
      dst->jfif_minor = src->jfif_minor;
    }
    dst->density_units = src->density_units;
    dst->x_density = src->x_density;
    dst->y_density = src->y_density;
  }
}

TESSERA_API void jpeg_write_coefficients(jpeg_compressor* obj, virt_block_array* arrays) {
  TESSERA_API_GUARD(obj);
  require_state(obj, {COMP_IDLE});
  if (!require_argument(obj, obj->sink != nullptr,
                        "no data destination (jpeg_stdio_dest or tessera_memory_sink sets one)"))
    return;
  jpeg_suppress_tables(obj, 0);
  obj->error_handler->reset(header_of(obj));
  obj->sink->init(obj);
  start_workers(header_of(obj), uint64_t{obj->image_width} * obj->image_height);

  // Not used without sample input, but the frame check refuses 0.
  obj->input_channels = 1;
  create_encoder_master(obj, true);
  if (!create_entropy_encoder(obj)) return;
  create_transcode_coef_buffer(obj, arrays);
  create_marker_writer(obj);
  jpeg_object_header* h = header_of(obj);
  h->allocator->realize_arrays(h);
  obj->marker_writer->emit_file_header(obj);

  obj->next_row = 0;
  obj->lifecycle_state = COMP_WRITING_COEFS;
}
