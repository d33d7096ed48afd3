// Input controller: alternates between reading markers (between scans) and
// feeding the current scan's data to the coefficient buffer; validates the
// frame at the first scan and lays out each scan's MCU geometry.
#include "decode/input_controller.h"

#include <cstdio>

#include "decode/decoder_coef_buffer.h"
#include "decode/huff_decoder.h"
#include "decode/marker_reader.h"
#include "decode/motion_jpeg_tables.h"
#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/scan_geometry.h"
#include "frame/utils.h"

namespace tessera {
namespace {

// Frame-wide geometry, once per datastream at the first SOS. Every size is
// checked before it is used, so the products below stay far from overflow
// (65500 x 4 fits easily in 32 bits).
void set_up_image(jpeg_decompressor* obj) {
  if (obj->image_height > MAX_DIMENSION || obj->image_width > MAX_DIMENSION)
    raise_error(obj, msg::image_too_big, MAX_DIMENSION);
  // Lossless samples have 2 to 16 bits; the DCT processes take 8 or 12.
  if (obj->lossless ? obj->precision < 2 || obj->precision > 16
                    : obj->precision != 8 && obj->precision != 12)
    raise_error(obj, msg::bad_precision, obj->precision);
  if (obj->component_count > MAX_COMPONENTS)
    raise_error(obj, msg::too_many_components, obj->component_count, MAX_COMPONENTS);

  obj->max_h_factor = 1;
  obj->max_v_factor = 1;
  for (int32_t i = 0; i < obj->component_count; i++) {
    const jpeg_component* comp = &obj->components[i];
    if (comp->h_factor < 1 || comp->h_factor > MAX_FACTOR || comp->v_factor < 1 ||
        comp->v_factor > MAX_FACTOR)
      raise_error(obj, msg::bad_sampling);
    if (comp->h_factor > obj->max_h_factor) obj->max_h_factor = comp->h_factor;
    if (comp->v_factor > obj->max_v_factor) obj->max_v_factor = comp->v_factor;
  }

  obj->min_scaled_block = BLOCK_SIZE;
  for (int32_t i = 0; i < obj->component_count; i++) {
    jpeg_component* comp = &obj->components[i];
    comp->scaled_block = BLOCK_SIZE;
    comp->needed = 1;
    comp->latched_qtable = nullptr;
  }
  compute_component_sizes(obj);

  input_controller* ic = obj->input_ctl;
  ic->multiple_scans = obj->scan_component_count < obj->component_count || obj->progressive;
  if (obj->lossless) {
    // An MCU row of an interleaved lossless scan is max_v_factor sample rows.
    obj->imcu_rows =
        static_cast<uint32_t>(div_round_up(static_cast<int32_t>(obj->image_height), obj->max_v_factor));
  }
}

// Each component keeps the quantization table it had in its first scan, even
// if a later DQT redefines the slot.
void latch_quant_tables(jpeg_decompressor* obj) {
  for (int32_t i = 0; i < obj->scan_component_count; i++) {
    jpeg_component* comp = obj->scan_components[i];
    if (comp->latched_qtable != nullptr) continue;
    int32_t slot = comp->quant_slot;
    if (slot < 0 || slot >= QUANT_SLOTS || obj->quant_tables[slot] == nullptr) {
      raise_error(obj, msg::quant_table_undefined, slot);
      return;
    }
    jpeg_quant_table* copy = alloc_small<jpeg_quant_table>(obj, POOL_PER_IMAGE);
    *copy = *obj->quant_tables[slot];
    comp->latched_qtable = copy;
  }
}

void begin_input_scan(jpeg_decompressor* obj) {
  // A lossless scan has no quantization tables and lays out its own MCUs of
  // single samples (the lossless decoder's setup_pass).
  if (!obj->lossless) {
    compute_scan_layout(obj);
    latch_quant_tables(obj);
  }
  supply_motion_jpeg_tables(obj);
  obj->entropy->pass_blocks = nullptr;  // a decoder that can pass blocks installs it
  obj->entropy->setup_pass(obj);
  obj->coef_buffer->begin_input_scan(obj);
  obj->input_ctl->absorb_input = obj->coef_buffer->absorb_scan_data;
}

int32_t consume_markers(jpeg_decompressor* obj);

void end_input_scan(jpeg_decompressor* obj) { obj->input_ctl->absorb_input = consume_markers; }

int32_t consume_markers(jpeg_decompressor* obj) {
  input_controller* ic = obj->input_ctl;
  if (ic->eoi_seen) return INPUT_REACHED_EOI;
  int32_t result = obj->marker_reader->scan_markers(obj);
  switch (result) {
    case INPUT_REACHED_SOS:
      if (ic->before_first_scan) {
        // The first scan's input pass is started later, by the master or by
        // coefficient reading, once the caller has chosen the output.
        set_up_image(obj);
        ic->before_first_scan = 0;
      } else {
        if (!ic->multiple_scans) raise_error(obj, msg::one_scan_expected);
        begin_input_scan(obj);
      }
      break;
    case INPUT_REACHED_EOI:
      ic->eoi_seen = 1;
      if (ic->before_first_scan) {
        if (obj->marker_reader->sof_seen) raise_error(obj, msg::missing_sos);
      } else if (obj->output_scan > obj->input_scan) {
        // An output pass waiting for a scan that will never come.
        obj->output_scan = obj->input_scan;
      }
      break;
    default:
      break;
  }
  return result;
}

void reset_input_controller(jpeg_decompressor* obj) {
  input_controller* ic = obj->input_ctl;
  ic->absorb_input = consume_markers;
  ic->multiple_scans = 0;
  ic->eoi_seen = 0;
  ic->before_first_scan = 1;
  ic->work_done = 0;
  obj->error_handler->reset(header_of(obj));
  obj->marker_reader->reset(obj);
  obj->coef_progress = nullptr;
}

}  // namespace

void create_input_controller(jpeg_decompressor* obj) {
  input_controller* ic = alloc_small<input_controller>(obj, POOL_LONG_LIVED);
  if (ic == nullptr) return;  // only when a caller's on_fatal returned
  ic->absorb_input = consume_markers;
  ic->reset = reset_input_controller;
  ic->begin_input_scan = begin_input_scan;
  ic->end_input_scan = end_input_scan;
  ic->multiple_scans = 0;
  ic->eoi_seen = 0;
  ic->before_first_scan = 1;
  ic->max_work = 0;
  ic->work_done = 0;
  obj->input_ctl = ic;
}

void refuse_work(jpeg_decompressor* obj) {
  char text[JPEG_MESSAGE_LENGTH];
  std::snprintf(text, sizeof(text), "%llu blocks decoded, the limit is %llu",
                static_cast<unsigned long long>(obj->input_ctl->work_done),
                static_cast<unsigned long long>(obj->input_ctl->max_work));
  raise_error_text(obj, msg::work_limit_exceeded, text);
}

}  // namespace tessera
