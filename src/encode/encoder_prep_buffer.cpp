// Compression preprocessing buffer: color conversion into row-group buffers
// (a three-group ring when the downsampler smooths), edge-row replication
// and handing complete row groups to the downsampler.
#include "encode/encoder_prep_buffer.h"

#include <cstring>

#include "encode/color_encoder.h"
#include "encode/downsampler.h"
#include "frame/allocator.h"
#include "frame/errors.h"

namespace tessera {

uint32_t prep_sample_bytes(const jpeg_compressor* obj) { return obj->precision > 8 ? 2 : 1; }

uint32_t conversion_row_width(const jpeg_compressor* obj, const jpeg_component* comp) {
  return comp->width_blocks * BLOCK_SIZE * static_cast<uint32_t>(obj->max_h_factor) /
         static_cast<uint32_t>(comp->h_factor);
}

namespace {

// Rows first..last-1 of every conversion buffer become copies of row `source`
// (negative indices reach the ring's wrap-around entries).
void replicate_rows(jpeg_compressor* obj, int32_t source, int32_t first, int32_t last) {
  encoder_prep_buffer* prep = obj->prep_buffer;
  for (int32_t c = 0; c < obj->component_count; c++) {
    sample_rows rows = prep->conversion_buffers[c];
    for (int32_t r = first; r < last; r++)
      std::memcpy(rows[r], rows[source], size_t{obj->image_width} * prep_sample_bytes(obj));
  }
}

void prepare_rows_simple(jpeg_compressor* obj, sample_rows input, uint32_t* input_counter,
                         uint32_t input_available, sample_planes output, uint32_t* group_counter,
                         uint32_t groups_available) {
  encoder_prep_buffer* prep = obj->prep_buffer;
  const int32_t g = obj->max_v_factor;
  while (*input_counter < input_available && *group_counter < groups_available) {
    const uint32_t wanted = static_cast<uint32_t>(g - prep->fill_row);
    const uint32_t present = input_available - *input_counter;
    const uint32_t n = wanted < present ? wanted : present;
    obj->color_encoder->convert_rows(obj, input + *input_counter, prep->conversion_buffers,
                                     static_cast<uint32_t>(prep->fill_row),
                                     static_cast<int32_t>(n));
    *input_counter += n;
    prep->fill_row += static_cast<int32_t>(n);
    prep->rows_remaining -= n;

    if (prep->rows_remaining == 0 && prep->fill_row < g) {
      replicate_rows(obj, prep->fill_row - 1, prep->fill_row, g);
      prep->fill_row = g;
    }
    if (prep->fill_row == g) {
      obj->downsampler->downsample_group(obj, prep->conversion_buffers, 0, output, *group_counter);
      prep->fill_row = 0;
      (*group_counter)++;
    }
    // Past the last image row, the iMCU row is completed by repeating the
    // last row produced for each component.
    if (prep->rows_remaining == 0 && *group_counter < groups_available) {
      for (int32_t c = 0; c < obj->component_count; c++) {
        const jpeg_component* comp = &obj->components[c];
        const auto v = static_cast<uint32_t>(comp->v_factor);
        sample_rows rows = output[c];
        const sample_t* last = rows[*group_counter * v - 1];
        for (uint32_t r = *group_counter * v; r < groups_available * v; r++)
          std::memcpy(rows[r], last,
                      size_t{comp->width_blocks} * BLOCK_SIZE * prep_sample_bytes(obj));
      }
      *group_counter = groups_available;
      return;
    }
  }
}

// With smoothing the downsampler reads one row above and below each group,
// so a group is passed on only when the next one has arrived (or the image
// has ended and it was replicated).
void prepare_rows_with_context(jpeg_compressor* obj, sample_rows input, uint32_t* input_counter,
                               uint32_t input_available, sample_planes output,
                               uint32_t* group_counter, uint32_t groups_available) {
  encoder_prep_buffer* prep = obj->prep_buffer;
  const int32_t g = obj->max_v_factor;
  const int32_t ring_rows = 3 * g;
  while (*group_counter < groups_available) {
    if (*input_counter < input_available) {
      const uint32_t wanted = static_cast<uint32_t>(prep->fill_stop - prep->fill_row);
      const uint32_t present = input_available - *input_counter;
      const uint32_t n = wanted < present ? wanted : present;
      obj->color_encoder->convert_rows(obj, input + *input_counter, prep->conversion_buffers,
                                       static_cast<uint32_t>(prep->fill_row),
                                       static_cast<int32_t>(n));
      // The first group's upper context is row 0 repeated.
      if (prep->rows_remaining == obj->image_height) replicate_rows(obj, 0, -g, 0);
      *input_counter += n;
      prep->fill_row += static_cast<int32_t>(n);
      prep->rows_remaining -= n;
    } else {
      if (prep->rows_remaining != 0) return;
      // Below the image: repeat the last real row (through the ring when
      // fill_row is 0).
      if (prep->fill_row < prep->fill_stop) {
        replicate_rows(obj, prep->fill_row - 1, prep->fill_row, prep->fill_stop);
        prep->fill_row = prep->fill_stop;
      }
    }
    if (prep->fill_row == prep->fill_stop) {
      obj->downsampler->downsample_group(obj, prep->conversion_buffers,
                                         static_cast<uint32_t>(prep->group_start), output,
                                         *group_counter);
      (*group_counter)++;
      prep->group_start += g;
      if (prep->group_start >= ring_rows) prep->group_start = 0;
      if (prep->fill_row >= ring_rows) prep->fill_row = 0;
      prep->fill_stop = prep->fill_row + g;
    }
  }
}

void setup_pass(jpeg_compressor* obj, buffer_mode mode) {
  encoder_prep_buffer* prep = obj->prep_buffer;
  if (mode != BUF_PASS_THROUGH) {
    raise_error(obj, msg::bad_buffer_mode);
    return;
  }
  prep->rows_remaining = obj->image_height;
  prep->fill_row = 0;
  prep->group_start = 0;
  prep->fill_stop = 2 * obj->max_v_factor;
}

// Three real row groups per component, seen through five groups of row
// pointers so that the group before the first is the last and the group
// after the last is the first: the ring wraps without copying rows.
void create_context_ring(jpeg_compressor* obj) {
  encoder_prep_buffer* prep = obj->prep_buffer;
  jpeg_object_header* h = header_of(obj);
  const auto g = static_cast<uint32_t>(obj->max_v_factor);
  sample_row* pointers = alloc_small<sample_row>(obj, POOL_PER_IMAGE,
                                                 static_cast<size_t>(obj->component_count) * 5 * g);
  for (int32_t c = 0; c < obj->component_count; c++) {
    sample_rows real = obj->allocator->get_sample_rows(
        h, POOL_PER_IMAGE, conversion_row_width(obj, &obj->components[c]) * prep_sample_bytes(obj),
        3 * g);
    sample_row* ring = pointers + static_cast<size_t>(c) * 5 * g;
    for (uint32_t i = 0; i < 3 * g; i++) ring[g + i] = real[i];
    for (uint32_t i = 0; i < g; i++) {
      ring[i] = real[2 * g + i];
      ring[4 * g + i] = real[i];
    }
    prep->conversion_buffers[c] = ring + g;
  }
}

}  // namespace

void create_encoder_prep_buffer(jpeg_compressor* obj, bool whole_image_needed) {
  if (whole_image_needed) {
    raise_error(obj, msg::bad_buffer_mode);
    return;
  }
  encoder_prep_buffer* prep = alloc_small<encoder_prep_buffer>(obj, POOL_PER_IMAGE);
  obj->prep_buffer = prep;
  prep->setup_pass = setup_pass;
  prep->rows_remaining = 0;
  prep->fill_row = 0;
  prep->group_start = 0;
  prep->fill_stop = 0;
  for (int32_t c = 0; c < MAX_COMPONENTS; c++) prep->conversion_buffers[c] = nullptr;

  if (obj->downsampler->needs_context_rows) {
    prep->prepare_rows = prepare_rows_with_context;
    create_context_ring(obj);
  } else {
    prep->prepare_rows = prepare_rows_simple;
    jpeg_object_header* h = header_of(obj);
    for (int32_t c = 0; c < obj->component_count; c++)
      prep->conversion_buffers[c] = obj->allocator->get_sample_rows(
          h, POOL_PER_IMAGE,
          conversion_row_width(obj, &obj->components[c]) * prep_sample_bytes(obj),
          static_cast<uint32_t>(obj->max_v_factor));
  }
}

}  // namespace tessera
