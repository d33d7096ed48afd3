// Compression main buffer: gathers one iMCU row of downsampled data and
// passes it to the coefficient buffer, holding it while the sink suspends.
#include "encode/encoder_main_buffer.h"

#include "encode/encoder_coef_buffer.h"
#include "encode/encoder_prep_buffer.h"
#include "frame/allocator.h"
#include "frame/errors.h"

namespace tessera {
namespace {

constexpr uint32_t kGroupsPerImcuRow = BLOCK_SIZE;

void feed_rows_pass_through(jpeg_compressor* obj, sample_rows input, uint32_t* accepted,
                            uint32_t available) {
  encoder_main_buffer* buffer = obj->main_buffer;
  while (buffer->imcu_rows_done < obj->imcu_rows) {
    if (buffer->row_groups_filled < kGroupsPerImcuRow)
      obj->prep_buffer->prepare_rows(obj, input, accepted, available, buffer->group_buffers,
                                     &buffer->row_groups_filled, kGroupsPerImcuRow);
    if (buffer->row_groups_filled != kGroupsPerImcuRow) return;  // more rows needed

    if (!obj->coef_buffer->compress_rows(obj, buffer->group_buffers)) {
      // The sink suspended: report one row fewer so that the caller calls
      // again; that call retries this iMCU row without reading new rows.
      if (!buffer->row_backed_up && *accepted > 0) {
        (*accepted)--;
        buffer->row_backed_up = true;
      }
      return;
    }
    if (buffer->row_backed_up) {
      // The row presented again counts as accepted without a second read.
      (*accepted)++;
      buffer->row_backed_up = false;
    }
    buffer->row_groups_filled = 0;
    buffer->imcu_rows_done++;
  }
}

void setup_pass(jpeg_compressor* obj, buffer_mode mode) {
  if (obj->raw_input) return;
  encoder_main_buffer* buffer = obj->main_buffer;
  buffer->imcu_rows_done = 0;
  buffer->row_groups_filled = 0;
  buffer->row_backed_up = false;
  buffer->current_mode = mode;
  if (mode != BUF_PASS_THROUGH) {
    raise_error(obj, msg::bad_buffer_mode);
    return;
  }
  buffer->feed_rows = feed_rows_pass_through;
}

}  // namespace

void create_encoder_main_buffer(jpeg_compressor* obj, bool whole_image_needed) {
  encoder_main_buffer* buffer = alloc_small<encoder_main_buffer>(obj, POOL_PER_IMAGE);
  obj->main_buffer = buffer;
  buffer->setup_pass = setup_pass;
  buffer->feed_rows = feed_rows_pass_through;
  buffer->imcu_rows_done = 0;
  buffer->row_groups_filled = 0;
  buffer->row_backed_up = false;
  buffer->current_mode = BUF_PASS_THROUGH;
  for (int32_t c = 0; c < MAX_COMPONENTS; c++) buffer->group_buffers[c] = nullptr;
  if (obj->raw_input) return;
  // Whole-image buffering happens on coefficients, never on samples here.
  if (whole_image_needed) {
    raise_error(obj, msg::bad_buffer_mode);
    return;
  }
  jpeg_object_header* h = header_of(obj);
  for (int32_t c = 0; c < obj->component_count; c++) {
    const jpeg_component* comp = &obj->components[c];
    buffer->group_buffers[c] =
        obj->allocator->get_sample_rows(h, POOL_PER_IMAGE, comp->width_blocks * BLOCK_SIZE,
                                        static_cast<uint32_t>(comp->v_factor) * BLOCK_SIZE);
  }
}

}  // namespace tessera
