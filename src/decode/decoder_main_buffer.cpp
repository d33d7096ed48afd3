// Decoder main buffer: the downsampled rows between the coefficient buffer
// (one iMCU row per fill) and the post-processor (row groups). With context
// rows it keeps M + 2 row groups addressed through two alternating pointer
// lists, so every row group can see its neighbours without copying samples.
#include "decode/decoder_main_buffer.h"

#include "decode/decoder_coef_buffer.h"
#include "decode/post_processor.h"
#include "decode/upsampler.h"
#include "frame/allocator.h"
#include "frame/errors.h"

namespace tessera {

namespace {

enum : int32_t { CONTEXT_PREPARE = 0, CONTEXT_PROCESS = 1, CONTEXT_POSTPONED = 2 };

struct decoder_main_state {
  decoder_main_buffer pub;
  sample_rows component_rows[MAX_COMPONENTS];
  jpeg_bool imcu_ready;       // decoded and not yet fully handed on
  uint32_t rowgroup_counter;  // row groups of the buffer already handed on
  sample_planes pointer_lists[2];
  int32_t current_list;
  int32_t context_phase;
  uint32_t rowgroups_available;
  uint32_t imcu_row_counter;  // iMCU rows of the image decoded so far
  uint32_t first_imcu_row;    // where this pass started decoding
};

decoder_main_state* state_of(jpeg_decompressor* obj) {
  return reinterpret_cast<decoder_main_state*>(obj->main_buffer);
}

// Rows in one row group of the component: one iMCU row is M row groups.
uint32_t rowgroup_height(const jpeg_decompressor* obj, const jpeg_component* comp) {
  return static_cast<uint32_t>(comp->v_factor * comp->scaled_block / obj->min_scaled_block);
}

void produce_simple(jpeg_decompressor* obj, sample_rows output, uint32_t* row_counter,
                    uint32_t rows_available) {
  decoder_main_state* self = state_of(obj);
  const uint32_t m = static_cast<uint32_t>(obj->min_scaled_block);
  if (!self->imcu_ready) {
    if (obj->coef_buffer->decompress_rows(obj, self->component_rows) == INPUT_SUSPENDED) return;
    self->imcu_ready = true;
  }
  // Row groups past the bottom of the image are harmless: the post-processor
  // stops at the image height.
  obj->post->process_rows(obj, self->component_rows, &self->rowgroup_counter, m, output,
                          row_counter, rows_available);
  if (self->rowgroup_counter >= m) {
    self->imcu_ready = false;
    self->rowgroup_counter = 0;
  }
}

void produce_crank(jpeg_decompressor* obj, sample_rows output, uint32_t* row_counter,
                   uint32_t rows_available) {
  obj->post->process_rows(obj, nullptr, nullptr, 0, output, row_counter, rows_available);
}

// Both lists map row groups 0..M+1 onto the buffer; list 1 swaps the last
// four pairwise (0..M-3, M, M+1, M-2, M-1), so an iMCU row decoded through
// one list never overwrites the postponed row group of the previous one
// (index M+1) nor its upper context (index M).
void build_pointer_lists(jpeg_decompressor* obj) {
  decoder_main_state* self = state_of(obj);
  const uint32_t m = static_cast<uint32_t>(obj->min_scaled_block);
  for (int32_t ci = 0; ci < obj->component_count; ++ci) {
    const uint32_t g = rowgroup_height(obj, &obj->components[ci]);
    sample_rows list0 = self->pointer_lists[0][ci];
    sample_rows list1 = self->pointer_lists[1][ci];
    sample_rows buf = self->component_rows[ci];
    for (uint32_t i = 0; i < (m + 2) * g; ++i) list0[i] = list1[i] = buf[i];
    for (uint32_t i = 0; i < 2 * g; ++i) {
      list1[(m - 2) * g + i] = buf[m * g + i];
      list1[m * g + i] = buf[(m - 2) * g + i];
    }
    // Above the image the first row repeats.
    for (uint32_t i = 1; i <= g; ++i) list0[-static_cast<ptrdiff_t>(i)] = list0[0];
  }
}

// After the first iMCU row: the group above row group 0 is the previous
// iMCU row's last group, the group below the postponed one is row group 0.
void set_wraparound(jpeg_decompressor* obj) {
  decoder_main_state* self = state_of(obj);
  const uint32_t m = static_cast<uint32_t>(obj->min_scaled_block);
  for (int32_t ci = 0; ci < obj->component_count; ++ci) {
    const uint32_t g = rowgroup_height(obj, &obj->components[ci]);
    for (int32_t l = 0; l < 2; ++l) {
      sample_rows list = self->pointer_lists[l][ci];
      for (uint32_t i = 0; i < g; ++i) {
        list[static_cast<ptrdiff_t>(i) - static_cast<ptrdiff_t>(g)] = list[(m + 1) * g + i];
        list[(m + 2) * g + i] = list[i];
      }
    }
  }
}

// Last iMCU row: repeat the last real row below the image, and hand on only
// the row groups that hold real rows.
void set_bottom(jpeg_decompressor* obj) {
  decoder_main_state* self = state_of(obj);
  for (int32_t ci = 0; ci < obj->component_count; ++ci) {
    const jpeg_component* comp = &obj->components[ci];
    const uint32_t g = rowgroup_height(obj, comp);
    const uint32_t h = static_cast<uint32_t>(comp->v_factor * comp->scaled_block);
    uint32_t real = comp->sampled_height % h;
    if (real == 0) real = h;
    if (ci == 0) self->rowgroups_available = (real - 1) / g + 1;
    sample_rows list = self->pointer_lists[self->current_list][ci];
    for (uint32_t i = 0; i < 2 * g; ++i) list[real + i] = list[real - 1];
  }
}

void produce_context(jpeg_decompressor* obj, sample_rows output, uint32_t* row_counter,
                     uint32_t rows_available) {
  decoder_main_state* self = state_of(obj);
  const uint32_t m = static_cast<uint32_t>(obj->min_scaled_block);
  if (!self->imcu_ready) {
    if (obj->coef_buffer->decompress_rows(obj, self->pointer_lists[self->current_list]) ==
        INPUT_SUSPENDED)
      return;
    self->imcu_ready = true;
    ++self->imcu_row_counter;
  }

  switch (self->context_phase) {
    case CONTEXT_POSTPONED:
      // The last row group of the previous iMCU row, now that its lower
      // context has been decoded.
      obj->post->process_rows(obj, self->pointer_lists[self->current_list], &self->rowgroup_counter,
                              self->rowgroups_available, output, row_counter, rows_available);
      if (self->rowgroup_counter < self->rowgroups_available) return;
      self->context_phase = CONTEXT_PREPARE;
      if (*row_counter >= rows_available) return;
      [[fallthrough]];
    case CONTEXT_PREPARE:
      self->rowgroup_counter = 0;
      self->rowgroups_available = m - 1;
      if (self->imcu_row_counter == obj->imcu_rows) set_bottom(obj);
      self->context_phase = CONTEXT_PROCESS;
      [[fallthrough]];
    case CONTEXT_PROCESS:
      obj->post->process_rows(obj, self->pointer_lists[self->current_list], &self->rowgroup_counter,
                              self->rowgroups_available, output, row_counter, rows_available);
      if (self->rowgroup_counter < self->rowgroups_available) return;
      if (self->imcu_row_counter == self->first_imcu_row + 1) set_wraparound(obj);
      self->current_list ^= 1;
      self->imcu_ready = false;
      self->rowgroup_counter = m + 1;
      self->rowgroups_available = m + 2;
      self->context_phase = CONTEXT_POSTPONED;
      break;
    default:
      break;
  }
}

void setup_pass(jpeg_decompressor* obj, buffer_mode mode) {
  decoder_main_state* self = state_of(obj);
  switch (mode) {
    case BUF_PASS_THROUGH:
      if (obj->upsampler->needs_context_rows) {
        self->pub.produce_rows = produce_context;
        build_pointer_lists(obj);
        self->current_list = 0;
        self->context_phase = CONTEXT_PREPARE;
        // A pass may start below the top (a band of the image): the row
        // above its first iMCU row is then the top row repeated, and the
        // caller discards the rows that depend on it.
        self->first_imcu_row = obj->output_imcu_row;
        self->imcu_row_counter = obj->output_imcu_row;
      } else {
        self->pub.produce_rows = produce_simple;
      }
      self->imcu_ready = false;
      self->rowgroup_counter = 0;
      break;
    case BUF_CRANK_OUTPUT:
      self->pub.produce_rows = produce_crank;
      break;
    default:
      raise_error(obj, msg::bad_buffer_mode);
      break;
  }
}

}  // namespace

void create_decoder_main_buffer(jpeg_decompressor* obj, bool whole_image_needed) {
  auto* self = alloc_small<decoder_main_state>(obj, POOL_PER_IMAGE);
  obj->main_buffer = &self->pub;
  self->pub.setup_pass = setup_pass;
  self->pub.produce_rows = produce_simple;
  self->imcu_ready = false;
  self->rowgroup_counter = 0;
  self->pointer_lists[0] = self->pointer_lists[1] = nullptr;
  self->current_list = 0;
  self->context_phase = CONTEXT_PREPARE;
  self->rowgroups_available = 0;
  self->imcu_row_counter = 0;
  self->first_imcu_row = 0;
  for (int32_t ci = 0; ci < MAX_COMPONENTS; ++ci) self->component_rows[ci] = nullptr;

  if (whole_image_needed) {
    raise_error(obj, msg::bad_buffer_mode);
    return;
  }
  const uint32_t m = static_cast<uint32_t>(obj->min_scaled_block);
  const bool context = obj->upsampler->needs_context_rows;
  uint32_t groups = m;
  if (context) {
    if (m < 2) {
      raise_error(obj, msg::not_implemented);
      return;
    }
    groups = m + 2;
    // Each list has room for row groups -1 .. M+2; the list pointer of a
    // component points at row group 0.
    auto* planes = alloc_small<sample_rows>(obj, POOL_PER_IMAGE,
                                            2 * static_cast<size_t>(obj->component_count));
    self->pointer_lists[0] = planes;
    self->pointer_lists[1] = planes + obj->component_count;
    for (int32_t ci = 0; ci < obj->component_count; ++ci) {
      const uint32_t g = rowgroup_height(obj, &obj->components[ci]);
      auto* room = alloc_small<sample_row>(obj, POOL_PER_IMAGE, 2 * (m + 4) * size_t{g});
      self->pointer_lists[0][ci] = room + g;
      self->pointer_lists[1][ci] = room + (m + 4) * g + g;
    }
  }
  for (int32_t ci = 0; ci < obj->component_count; ++ci) {
    const jpeg_component* comp = &obj->components[ci];
    const uint32_t g = rowgroup_height(obj, comp);
    // 12-bit samples take two bytes each.
    const uint32_t sample_bytes = obj->precision > 8 ? 2 : 1;
    self->component_rows[ci] = obj->allocator->get_sample_rows(
        header_of(obj), POOL_PER_IMAGE,
        comp->width_blocks * static_cast<uint32_t>(comp->scaled_block) * sample_bytes, g * groups);
  }
}

}  // namespace tessera
