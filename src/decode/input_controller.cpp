// Input controller: alternates between reading markers (between scans) and
// feeding the current scan's data to the coefficient buffer; validates the
// frame at the first scan and lays out each scan's MCU geometry.
#include "decode/input_controller.h"

#include "decode/decoder_coef_buffer.h"
#include "decode/huff_decoder.h"
#include "decode/marker_reader.h"
#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/utils.h"

namespace tessera {
namespace {

// Frame-wide geometry, once per datastream at the first SOS. Every size is
// checked before it is used, so the products below stay far from overflow
// (65500 x 4 fits easily in 32 bits).
void set_up_image(jpeg_decompressor* obj) {
  if (obj->image_height > MAX_DIMENSION || obj->image_width > MAX_DIMENSION)
    raise_error(obj, msg::image_too_big, MAX_DIMENSION);
  if (obj->precision != 8) raise_error(obj, msg::bad_precision, obj->precision);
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
  const int32_t width = static_cast<int32_t>(obj->image_width);
  const int32_t height = static_cast<int32_t>(obj->image_height);
  for (int32_t i = 0; i < obj->component_count; i++) {
    jpeg_component* comp = &obj->components[i];
    comp->scaled_block = BLOCK_SIZE;
    comp->width_blocks =
        static_cast<uint32_t>(div_round_up(width * comp->h_factor, obj->max_h_factor * BLOCK_SIZE));
    comp->height_blocks = static_cast<uint32_t>(
        div_round_up(height * comp->v_factor, obj->max_v_factor * BLOCK_SIZE));
    comp->sampled_width =
        static_cast<uint32_t>(div_round_up(width * comp->h_factor, obj->max_h_factor));
    comp->sampled_height =
        static_cast<uint32_t>(div_round_up(height * comp->v_factor, obj->max_v_factor));
    comp->needed = 1;
    comp->latched_qtable = nullptr;
  }
  obj->imcu_rows = static_cast<uint32_t>(div_round_up(height, obj->max_v_factor * BLOCK_SIZE));

  input_controller* ic = obj->input_ctl;
  ic->multiple_scans = obj->scan_component_count < obj->component_count || obj->progressive;
}

void set_up_scan(jpeg_decompressor* obj) {
  if (obj->scan_component_count == 1) {
    jpeg_component* comp = obj->scan_components[0];
    obj->mcus_per_row = comp->width_blocks;
    obj->mcu_rows_in_scan = comp->height_blocks;
    comp->mcu_width = 1;
    comp->mcu_height = 1;
    comp->mcu_blocks = 1;
    comp->mcu_width_samples = comp->scaled_block;
    comp->last_col_blocks = 1;
    int32_t rows = static_cast<int32_t>(comp->height_blocks % comp->v_factor);
    comp->last_row_blocks = rows == 0 ? comp->v_factor : rows;
    obj->blocks_per_mcu = 1;
    obj->mcu_block_component[0] = 0;
    return;
  }
  if (obj->scan_component_count < 1 || obj->scan_component_count > MAX_SCAN_COMPONENTS)
    raise_error(obj, msg::too_many_components, obj->scan_component_count, MAX_SCAN_COMPONENTS);
  obj->mcus_per_row = static_cast<uint32_t>(
      div_round_up(static_cast<int32_t>(obj->image_width), obj->max_h_factor * BLOCK_SIZE));
  obj->mcu_rows_in_scan = static_cast<uint32_t>(
      div_round_up(static_cast<int32_t>(obj->image_height), obj->max_v_factor * BLOCK_SIZE));
  obj->blocks_per_mcu = 0;
  for (int32_t i = 0; i < obj->scan_component_count; i++) {
    jpeg_component* comp = obj->scan_components[i];
    comp->mcu_width = comp->h_factor;
    comp->mcu_height = comp->v_factor;
    comp->mcu_blocks = comp->mcu_width * comp->mcu_height;
    comp->mcu_width_samples = comp->mcu_width * comp->scaled_block;
    int32_t cols = static_cast<int32_t>(comp->width_blocks % comp->mcu_width);
    comp->last_col_blocks = cols == 0 ? comp->mcu_width : cols;
    int32_t rows = static_cast<int32_t>(comp->height_blocks % comp->mcu_height);
    comp->last_row_blocks = rows == 0 ? comp->mcu_height : rows;
    if (obj->blocks_per_mcu + comp->mcu_blocks > MAX_MCU_BLOCKS) {
      raise_error(obj, msg::mcu_too_large);
      return;  // only reached when a caller's on_fatal returned
    }
    for (int32_t b = 0; b < comp->mcu_blocks; b++)
      obj->mcu_block_component[obj->blocks_per_mcu++] = i;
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
  set_up_scan(obj);
  latch_quant_tables(obj);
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
  obj->input_ctl = ic;
}

}  // namespace tessera
