// Post-processing controller: without quantization the upsampler writes
// straight into the caller's rows; with it, rows are upsampled into a strip
// (or a whole-image array for two-pass quantization) and then quantized.
#include "decode/post_processor.h"

#include "decode/upsampler.h"
#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/utils.h"
#include "quantize/color_quantizer.h"

namespace tessera {

namespace {

struct post_state {
  post_processor pub;
  virt_sample_array full_image;  // color-converted rows for two-pass quantization
  sample_rows strip;             // own strip, or the accessed rows of full_image
  uint32_t rows_per_strip;
  uint32_t strip_start;  // image row of the strip's first row (whole-image use)
  uint32_t strip_next;   // next strip row to fill or to empty
};

post_state* state_of(jpeg_decompressor* obj) { return reinterpret_cast<post_state*>(obj->post); }

sample_rows access_strip(jpeg_decompressor* obj, bool writable) {
  post_state* self = state_of(obj);
  return obj->allocator->access_sample_array(header_of(obj), self->full_image, self->strip_start,
                                             self->rows_per_strip, writable);
}

void process_one_pass(jpeg_decompressor* obj, sample_planes input, uint32_t* in_group,
                      uint32_t in_groups_available, sample_rows output, uint32_t* out_row,
                      uint32_t out_rows_available) {
  post_state* self = state_of(obj);
  uint32_t limit = out_rows_available - *out_row;
  if (limit > self->rows_per_strip) limit = self->rows_per_strip;
  uint32_t count = 0;
  obj->upsampler->upsample_rows(obj, input, in_group, in_groups_available, self->strip, &count,
                                limit);
  obj->quantizer->quantize_rows(obj, self->strip, output + *out_row, count);
  *out_row += count;
}

void process_prepass(jpeg_decompressor* obj, sample_planes input, uint32_t* in_group,
                     uint32_t in_groups_available, sample_rows, uint32_t* out_row, uint32_t) {
  post_state* self = state_of(obj);
  if (self->strip_next == 0) self->strip = access_strip(obj, true);
  const uint32_t old = self->strip_next;
  obj->upsampler->upsample_rows(obj, input, in_group, in_groups_available, self->strip,
                                &self->strip_next, self->rows_per_strip);
  if (self->strip_next > old) {
    // Statistics only; the rows count as delivered so the caller can tell
    // when the image is complete.
    const uint32_t added = self->strip_next - old;
    obj->quantizer->quantize_rows(obj, self->strip + old, nullptr, added);
    *out_row += added;
  }
  if (self->strip_next >= self->rows_per_strip) {
    self->strip_start += self->rows_per_strip;
    self->strip_next = 0;
  }
}

void process_final_pass(jpeg_decompressor* obj, sample_planes, uint32_t*, uint32_t,
                        sample_rows output, uint32_t* out_row, uint32_t out_rows_available) {
  post_state* self = state_of(obj);
  if (self->strip_next == 0) self->strip = access_strip(obj, false);
  uint32_t count = self->rows_per_strip - self->strip_next;
  if (count > out_rows_available - *out_row) count = out_rows_available - *out_row;
  // No upsampler runs in this pass, so the image height is enforced here,
  // counting the rows of this strip already emitted.
  const uint32_t image_rows_left = obj->output_height - self->strip_start - self->strip_next;
  if (count > image_rows_left) count = image_rows_left;
  if (count == 0) return;
  obj->quantizer->quantize_rows(obj, self->strip + self->strip_next, output + *out_row, count);
  *out_row += count;
  self->strip_next += count;
  if (self->strip_next >= self->rows_per_strip) {
    self->strip_start += self->rows_per_strip;
    self->strip_next = 0;
  }
}

void setup_pass(jpeg_decompressor* obj, buffer_mode mode) {
  post_state* self = state_of(obj);
  switch (mode) {
    case BUF_PASS_THROUGH:
      if (obj->quantize) {
        self->pub.process_rows = process_one_pass;
        // Only the whole-image array exists when two-pass quantization may
        // follow later; a one-pass pass borrows its first rows as the strip.
        if (self->full_image != nullptr) {
          self->strip_start = 0;
          self->strip = access_strip(obj, true);
        }
      } else {
        self->pub.process_rows = obj->upsampler->upsample_rows;
      }
      break;
    case BUF_SAVE_AND_PASS:
      if (self->full_image == nullptr) {
        raise_error(obj, msg::bad_buffer_mode);
        return;
      }
      self->pub.process_rows = process_prepass;
      break;
    case BUF_CRANK_OUTPUT:
      if (self->full_image == nullptr) {
        raise_error(obj, msg::bad_buffer_mode);
        return;
      }
      self->pub.process_rows = process_final_pass;
      break;
    default:
      raise_error(obj, msg::bad_buffer_mode);
      return;
  }
  self->strip_start = 0;
  self->strip_next = 0;
}

}  // namespace

void create_post_processor(jpeg_decompressor* obj, bool whole_image_needed) {
  auto* self = alloc_small<post_state>(obj, POOL_PER_IMAGE);
  obj->post = &self->pub;
  self->pub.setup_pass = setup_pass;
  self->pub.process_rows = nullptr;
  self->full_image = nullptr;
  self->strip = nullptr;
  self->rows_per_strip = 0;
  self->strip_start = 0;
  self->strip_next = 0;
  if (!obj->quantize) return;

  self->rows_per_strip = static_cast<uint32_t>(obj->max_v_factor);
  const uint64_t row_width =
      uint64_t{obj->output_width} * static_cast<uint32_t>(obj->output_color_channels);
  if (row_width > UINT32_MAX) {
    raise_error(obj, msg::image_too_wide);
    return;
  }
  if (whole_image_needed) {
    self->full_image = obj->allocator->request_sample_array(
        header_of(obj), POOL_PER_IMAGE, false, static_cast<uint32_t>(row_width),
        static_cast<uint32_t>(
            round_up(static_cast<int32_t>(obj->output_height), obj->max_v_factor)),
        self->rows_per_strip);
  } else {
    self->strip = obj->allocator->get_sample_rows(
        header_of(obj), POOL_PER_IMAGE, static_cast<uint32_t>(row_width), self->rows_per_strip);
  }
}

}  // namespace tessera
