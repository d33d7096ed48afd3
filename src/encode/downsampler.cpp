// Downsampler: per-component reduction of full-resolution row groups to the
// component's sampling, with right-edge widening and optional smoothing.
#include "encode/downsampler.h"

#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/utils.h"

namespace tessera {
namespace {

uint32_t output_cols(const jpeg_component* comp) { return comp->width_blocks * BLOCK_SIZE; }

void setup_nothing(jpeg_compressor*) {}

void downsample_group(jpeg_compressor* obj, sample_planes input, uint32_t input_first_row,
                      sample_planes output, uint32_t output_group) {
  downsampler* ds = obj->downsampler;
  for (int32_t c = 0; c < obj->component_count; c++) {
    jpeg_component* comp = &obj->components[c];
    ds->downsample_methods[c](obj, comp, input[c] + input_first_row,
                              output[c] + output_group * static_cast<uint32_t>(comp->v_factor));
  }
}

void copy_fullsize(jpeg_compressor* obj, jpeg_component* comp, sample_rows input,
                   sample_rows output) {
  copy_sample_rows(input, 0, output, 0, obj->max_v_factor, obj->image_width);
  extend_rows_right(output, obj->max_v_factor, obj->image_width, output_cols(comp));
}

// Halves are rounded down and up alternately along the row (bias 0, 1, ...)
// so that a row of x.5 averages does not drift upwards.
void average_h2v1(jpeg_compressor* obj, jpeg_component* comp, sample_rows input,
                  sample_rows output) {
  const uint32_t cols = output_cols(comp);
  extend_rows_right(input, obj->max_v_factor, obj->image_width, cols * 2);
  for (int32_t r = 0; r < comp->v_factor; r++) {
    const sample_t* in = input[r];
    sample_t* out = output[r];
    int32_t bias = 0;
    for (uint32_t j = 0; j < cols; j++, in += 2) {
      out[j] = static_cast<sample_t>((in[0] + in[1] + bias) >> 1);
      bias ^= 1;
    }
  }
}

// Bias 1, 2, 1, 2, ...: the four-sample sums round alternately down and up.
void average_h2v2(jpeg_compressor* obj, jpeg_component* comp, sample_rows input,
                  sample_rows output) {
  const uint32_t cols = output_cols(comp);
  extend_rows_right(input, obj->max_v_factor, obj->image_width, cols * 2);
  for (int32_t r = 0; r < comp->v_factor; r++) {
    const sample_t* a = input[2 * r];
    const sample_t* b = input[2 * r + 1];
    sample_t* out = output[r];
    int32_t bias = 1;
    for (uint32_t j = 0; j < cols; j++, a += 2, b += 2) {
      out[j] = static_cast<sample_t>((a[0] + a[1] + b[0] + b[1] + bias) >> 2);
      bias ^= 3;
    }
  }
}

void average_integer_box(jpeg_compressor* obj, jpeg_component* comp, sample_rows input,
                         sample_rows output) {
  const int32_t h_expand = obj->max_h_factor / comp->h_factor;
  const int32_t v_expand = obj->max_v_factor / comp->v_factor;
  const int32_t n = h_expand * v_expand;
  const uint32_t cols = output_cols(comp);
  extend_rows_right(input, obj->max_v_factor, obj->image_width,
                    cols * static_cast<uint32_t>(h_expand));
  for (int32_t r = 0; r < comp->v_factor; r++) {
    sample_t* out = output[r];
    for (uint32_t j = 0; j < cols; j++) {
      int32_t sum = 0;
      for (int32_t v = 0; v < v_expand; v++) {
        const sample_t* in = input[r * v_expand + v] + j * static_cast<uint32_t>(h_expand);
        for (int32_t h = 0; h < h_expand; h++) sum += in[h];
      }
      out[j] = static_cast<sample_t>((sum + n / 2) / n);
    }
  }
}

// 2x2 reduction with a smoothing filter in 16-bit fixed point: the four
// members share the centre weight, edge neighbours count twice as much as
// corners, and the weights sum to 65536 so flat areas are unchanged.
void smooth_h2v2(jpeg_compressor* obj, jpeg_component* comp, sample_rows input,
                 sample_rows output) {
  const uint32_t cols = output_cols(comp);
  // The group plus one context row above and one below.
  extend_rows_right(input - 1, obj->max_v_factor + 2, obj->image_width, cols * 2);
  const int32_t center_weight = 16384 - obj->smoothing * 80;
  const int32_t side_weight = obj->smoothing * 16;
  for (int32_t r = 0; r < comp->v_factor; r++) {
    const sample_t* above = input[2 * r - 1];
    const sample_t* in0 = input[2 * r];
    const sample_t* in1 = input[2 * r + 1];
    const sample_t* below = input[2 * r + 2];
    sample_t* out = output[r];
    for (uint32_t j = 0; j < cols; j++) {
      const uint32_t c = 2 * j;
      const uint32_t left = j == 0 ? c : c - 1;
      const uint32_t right = j + 1 == cols ? c + 1 : c + 2;
      const int32_t members = in0[c] + in0[c + 1] + in1[c] + in1[c + 1];
      const int32_t edges = above[c] + above[c + 1] + below[c] + below[c + 1] + in0[left] +
                            in0[right] + in1[left] + in1[right];
      const int32_t corners = above[left] + above[right] + below[left] + below[right];
      const int32_t neighbors = 2 * edges + corners;
      out[j] =
          static_cast<sample_t>((members * center_weight + neighbors * side_weight + 32768) >> 16);
    }
  }
}

// Full-size smoothing: the sample against its eight neighbours, with running
// column sums so each input sample is read once per output row.
void smooth_fullsize(jpeg_compressor* obj, jpeg_component* comp, sample_rows input,
                     sample_rows output) {
  const uint32_t cols = output_cols(comp);
  extend_rows_right(input - 1, obj->max_v_factor + 2, obj->image_width, cols);
  const int32_t center_weight = (128 - obj->smoothing) * 512;
  const int32_t side_weight = obj->smoothing * 64;
  for (int32_t r = 0; r < comp->v_factor; r++) {
    const sample_t* above = input[r - 1];
    const sample_t* row = input[r];
    const sample_t* below = input[r + 1];
    sample_t* out = output[r];
    int32_t here = above[0] + row[0] + below[0];
    int32_t previous = here;  // the first column stands in for its left neighbour
    for (uint32_t j = 0; j < cols; j++) {
      const int32_t next = j + 1 < cols ? above[j + 1] + row[j + 1] + below[j + 1] : here;
      const int32_t member = row[j];
      const int32_t neighbors = previous + here - member + next;
      out[j] =
          static_cast<sample_t>((member * center_weight + neighbors * side_weight + 32768) >> 16);
      previous = here;
      here = next;
    }
  }
}

}  // namespace

void extend_rows_right(sample_rows rows, int32_t row_count, uint32_t input_cols,
                       uint32_t output_cols) {
  if (output_cols <= input_cols) return;
  for (int32_t r = 0; r < row_count; r++) {
    sample_t* row = rows[r];
    const sample_t last = row[input_cols - 1];
    for (uint32_t x = input_cols; x < output_cols; x++) row[x] = last;
  }
}

void create_downsampler(jpeg_compressor* obj) {
  downsampler* ds = alloc_small<downsampler>(obj, POOL_PER_IMAGE);
  obj->downsampler = ds;
  ds->setup_pass = setup_nothing;
  ds->downsample_group = downsample_group;
  ds->needs_context_rows = false;

  if (obj->ccir601_sampling) raise_error(obj, msg::ccir601_unsupported);

  bool smoothing_unavailable = false;
  const int32_t max_h = obj->max_h_factor, max_v = obj->max_v_factor;
  for (int32_t c = 0; c < obj->component_count; c++) {
    const jpeg_component* comp = &obj->components[c];
    const int32_t h = comp->h_factor, v = comp->v_factor;
    downsample_method method = copy_fullsize;
    if (h == max_h && v == max_v) {
      if (obj->smoothing != 0) {
        method = smooth_fullsize;
        ds->needs_context_rows = true;
      }
    } else if (2 * h == max_h && v == max_v) {
      method = average_h2v1;
      smoothing_unavailable = true;
    } else if (2 * h == max_h && 2 * v == max_v) {
      if (obj->smoothing != 0) {
        method = smooth_h2v2;
        ds->needs_context_rows = true;
      } else {
        method = average_h2v2;
      }
    } else if (max_h % h == 0 && max_v % v == 0) {
      method = average_integer_box;
      smoothing_unavailable = true;
    } else {
      raise_error(obj, msg::fractional_sampling);
    }
    ds->downsample_methods[c] = method;
  }
  if (obj->smoothing != 0 && smoothing_unavailable) trace(obj, 0, msg::smoothing_unsupported);
}

}  // namespace tessera
