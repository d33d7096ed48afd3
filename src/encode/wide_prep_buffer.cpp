// The 16-bit sample pipeline's preprocessing buffer.
#include "encode/wide_prep_buffer.h"

#include <cstring>

#include "dsp/wide_rows.h"
#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/utils.h"

namespace tessera {
namespace {

// Feeds the encoder from 16-bit caller rows: each row is converted into per-component buffers that
// hold one row group, and a full group is downsampled into the output planes. prepare_rows drives
// this and may be called with any number of rows, since the fill level and the count of image rows
// left persist in the prep buffer between calls. setup_pass has to set those counts before the
// first rows of a pass arrive. Edges are filled by repetition: columns just before downsampling,
// rows once the image has ended.
enum class conversion : uint8_t { rgb_ycc, rgb_gray, cmyk_ycck, extract };

// The public struct must stay first: state_of casts obj->prep_buffer, which points at it, back to
// the whole record.
struct wide_prep_state {
  encoder_prep_buffer pub;
  conversion convert;
  int32_t max_value;
  wide_encode_kernels kernels;
};

wide_prep_state* state_of(jpeg_compressor* obj) {
  return reinterpret_cast<wide_prep_state*>(obj->prep_buffer);
}

inline uint16_t* wide(sample_row row) { return reinterpret_cast<uint16_t*>(row); }

// Repeats each row's sample at `from - 1` up to column `to`.
void extend_right(sample_rows rows, int32_t count, uint32_t from, uint32_t to) {
  for (int32_t r = 0; r < count; ++r) {
    uint16_t* row = wide(rows[r]);
    for (uint32_t x = from; x < to; ++x) row[x] = row[from - 1];
  }
}

// Rows `count` caller rows into conversion rows first.. of every component.
void convert_rows(jpeg_compressor* obj, sample_rows input, uint32_t first, int32_t count) {
  wide_prep_state* self = state_of(obj);
  const uint32_t width = obj->image_width;
  // Samples per input pixel, which may exceed the component count, as when RGB input becomes a
  // single gray plane.
  const uint32_t step = static_cast<uint32_t>(wide_input_channels(obj));
  uint16_t* out[MAX_COMPONENTS];
  for (int32_t r = 0; r < count; ++r) {
    const uint16_t* in = wide(input[r]);
    // Every sample must fit the precision: a wider one would alias.
    uint32_t seen = 0;
    const size_t samples = size_t{width} * step;
    // Gathers the bits of the whole row so that a good row costs a single comparison; at 12 bits,
    // any sample above 4095 makes the shifted value nonzero.
    for (size_t i = 0; i < samples; ++i) seen |= in[i];
    if ((seen >> obj->precision) != 0) {
      for (size_t i = 0; i < samples; ++i)
        if ((in[i] >> obj->precision) != 0) {
          // Reports the first offending sample and stops, leaving this row and those after it
          // unconverted.
          raise_error(obj, msg::sample_too_wide, in[i], obj->precision);
          return;
        }
    }
    for (int32_t c = 0; c < obj->component_count; ++c)
      out[c] = wide(self->pub.conversion_buffers[c][first + static_cast<uint32_t>(r)]);
    switch (self->convert) {
      case conversion::rgb_ycc:
        self->kernels.rgb_to_ycc(in, out, width, self->max_value);
        break;
      case conversion::rgb_gray:
        self->kernels.rgb_to_gray(in, out, width, self->max_value);
        break;
      case conversion::cmyk_ycck:
        self->kernels.cmyk_to_ycck(in, out, width, self->max_value);
        break;
      case conversion::extract:
        for (int32_t c = 0; c < obj->component_count; ++c)
          self->kernels.extract(in, out[c], width, static_cast<uint32_t>(c), step);
        break;
    }
  }
}

// One full row group of conversion rows to row group `group` of output.
void downsample_group(jpeg_compressor* obj, sample_planes output, uint32_t group) {
  wide_prep_state* self = state_of(obj);
  for (int32_t c = 0; c < obj->component_count; ++c) {
    const jpeg_component* comp = &obj->components[c];
    const int32_t h = obj->max_h_factor / comp->h_factor;
    const int32_t v = obj->max_v_factor / comp->v_factor;
    const uint32_t cols = comp->width_blocks * BLOCK_SIZE;
    sample_rows in = self->pub.conversion_buffers[c];
    // Widens the conversion rows in place, so each buffer must hold at least cols * h samples per
    // row. The whole group is extended, because a component's v_factor * v input rows add up to
    // max_v_factor.
    extend_right(in, obj->max_v_factor, obj->image_width, cols * static_cast<uint32_t>(h));
    sample_rows out = output[c] + group * static_cast<uint32_t>(comp->v_factor);
    for (int32_t r = 0; r < comp->v_factor; ++r) {
      // With equal sampling in both directions, input and output rows match one to one and a plain
      // copy does.
      if (h == 1 && v == 1) {
        std::memcpy(out[r], in[r], size_t{cols} * sizeof(uint16_t));
        continue;
      }
      const uint16_t* rows[MAX_FACTOR];
      // For max_v_factor 2 and v_factor 1, v is 2 and the single output row is averaged from input
      // rows 0 and 1.
      for (int32_t k = 0; k < v; ++k) rows[k] = wide(in[r * v + k]);
      self->kernels.box(rows, wide(out[r]), cols, h, v);
    }
  }
}

void prepare_rows(jpeg_compressor* obj, sample_rows input, uint32_t* input_counter,
                  uint32_t input_available, sample_planes output, uint32_t* group_counter,
                  uint32_t groups_available) {
  encoder_prep_buffer* prep = obj->prep_buffer;
  const int32_t g = obj->max_v_factor;
  // Stops when either side runs out. A group left partly filled stays in the conversion buffers:
  // with g = 2 and one row offered, fill_row becomes 1 and the next call asks for just one more.
  while (*input_counter < input_available && *group_counter < groups_available) {
    const uint32_t wanted = static_cast<uint32_t>(g - prep->fill_row);
    const uint32_t present = input_available - *input_counter;
    const uint32_t n = wanted < present ? wanted : present;
    convert_rows(obj, input + *input_counter, static_cast<uint32_t>(prep->fill_row),
                 static_cast<int32_t>(n));
    *input_counter += n;
    prep->fill_row += static_cast<int32_t>(n);
    // The end of the image is recognized only when this count lands on exactly 0, so callers must
    // not offer rows past image_height.
    prep->rows_remaining -= n;
    // With 5 image rows and g = 2, the third group holds one real row, and row 1 becomes a copy of
    // row 0. At least one row was just converted, so fill_row - 1 is a valid index.
    if (prep->rows_remaining == 0 && prep->fill_row < g) {
      // Below the image the group repeats its last row.
      for (int32_t c = 0; c < obj->component_count; ++c) {
        sample_rows rows = prep->conversion_buffers[c];
        for (int32_t r = prep->fill_row; r < g; ++r)
          std::memcpy(rows[r], rows[prep->fill_row - 1], size_t{obj->image_width} * 2);
      }
      // Marks the padded group as full so that the test below downsamples it like any other.
      prep->fill_row = g;
    }
    if (prep->fill_row == g) {
      downsample_group(obj, output, *group_counter);
      prep->fill_row = 0;
      (*group_counter)++;
    }
    // Past the last image row the iMCU row is completed with each
    // component's last row.
    if (prep->rows_remaining == 0 && *group_counter < groups_available) {
      for (int32_t c = 0; c < obj->component_count; ++c) {
        const jpeg_component* comp = &obj->components[c];
        const auto v = static_cast<uint32_t>(comp->v_factor);
        sample_rows rows = output[c];
        // The last image row has just completed a group, so the counter is at least 1 here. With v
        // = 2, 3 groups done and 8 available, row 5 is copied to rows 6 to 15.
        const sample_t* last = rows[*group_counter * v - 1];
        for (uint32_t r = *group_counter * v; r < groups_available * v; ++r)
          std::memcpy(rows[r], last, size_t{comp->width_blocks} * BLOCK_SIZE * 2);
      }
      *group_counter = groups_available;
      return;
    }
  }
}

void setup_pass(jpeg_compressor* obj, buffer_mode mode) {
  encoder_prep_buffer* prep = obj->prep_buffer;
  // Rows are used as they arrive and the full image is not kept, so other buffer modes are
  // refused.
  if (mode != BUF_PASS_THROUGH) {
    raise_error(obj, msg::bad_buffer_mode);
    return;
  }
  // Creation leaves this at 0, so prepare_rows depends on this call to know the image's height.
  prep->rows_remaining = obj->image_height;
  prep->fill_row = 0;
  prep->group_start = 0;
  prep->fill_stop = 0;
}

// Picks the kernel that convert_rows will run. Matching color spaces, RGB to RGB for example, end
// up in extraction. A false result makes the creator stop before it allocates conversion buffers.
bool choose_conversion(jpeg_compressor* obj, wide_prep_state* self) {
  const int32_t in = stored_color_space(obj->input_color_space);
  const int32_t file = stored_color_space(obj->file_color_space);
  const int32_t n = obj->component_count;
  if (in == CS_RGB && file == CS_YCC && n == 3) {
    self->convert = conversion::rgb_ycc;
  } else if (in == CS_RGB && file == CS_GRAY && n == 1) {
    self->convert = conversion::rgb_gray;
  } else if (in == CS_CMYK && file == CS_YCCK && n == 4) {
    self->convert = conversion::cmyk_ycck;
  } else if ((in == file || (in == CS_YCC && file == CS_GRAY)) && n <= wide_input_channels(obj)) {
    // The components as given (gray from YCbCr: the first).
    self->convert = conversion::extract;
  } else {
    raise_error(obj, msg::unsupported_conversion);
    return false;
  }
  return true;
}

}  // namespace

int32_t wide_input_channels(const jpeg_compressor* obj) {
  return wide_samples_per_pixel(stored_color_space(obj->input_color_space), obj->input_channels);
}

void create_wide_prep_buffer(jpeg_compressor* obj) {
  auto* self = alloc_small<wide_prep_state>(obj, POOL_PER_IMAGE);
  obj->prep_buffer = &self->pub;
  self->pub.setup_pass = setup_pass;
  self->pub.prepare_rows = prepare_rows;
  self->pub.rows_remaining = 0;
  self->pub.fill_row = 0;
  self->pub.group_start = 0;
  self->pub.fill_stop = 0;
  self->convert = conversion::extract;
  self->max_value = (1 << obj->precision) - 1;
  init_wide_encode_kernels(&self->kernels);
  // Cleared before the checks, so a refused setup leaves null pointers, as do the slots beyond
  // component_count.
  for (int32_t c = 0; c < MAX_COMPONENTS; ++c) self->pub.conversion_buffers[c] = nullptr;
  if (obj->ccir601_sampling) {
    raise_error(obj, msg::ccir601_unsupported);
    return;
  }
  if (obj->smoothing > 0) {
    raise_error_text(obj, msg::wide_unsupported, "input smoothing");
    return;
  }
  if (!choose_conversion(obj, self)) return;
  for (int32_t c = 0; c < obj->component_count; ++c) {
    const jpeg_component* comp = &obj->components[c];
    // Whole ratios are required, since downsample_group divides without looking at a remainder; 3
    // over 2 is refused.
    if (obj->max_h_factor % comp->h_factor != 0 || obj->max_v_factor % comp->v_factor != 0) {
      raise_error(obj, msg::fractional_sampling);
      return;
    }
    // The allocator counts one byte per sample, hence the doubled width. Each component gets
    // max_v_factor rows whatever its own factor, because conversion happens at full resolution.
    self->pub.conversion_buffers[c] = obj->allocator->get_sample_rows(
        header_of(obj), POOL_PER_IMAGE, conversion_row_width(obj, comp) * 2,
        static_cast<uint32_t>(obj->max_v_factor));
  }
}

}  // namespace tessera
