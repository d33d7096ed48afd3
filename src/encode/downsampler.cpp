// Downsampler: per-component reduction of full-resolution row groups to the
// component's sampling, with right-edge widening and optional smoothing.
#include "encode/downsampler.h"

#include "dsp/cpu.h"
#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/utils.h"

namespace tessera {
namespace {

// Width in whole blocks: 13 blocks give 104 samples even if the component has only 100 real ones.
// The reducers widen their input to match, so every output sample has a full set of sources.
uint32_t output_cols(const jpeg_component* comp) { return comp->width_blocks * BLOCK_SIZE; }

// Gives setup_pass a valid target although this module has no work to do per pass.
void setup_nothing(jpeg_compressor*) {}

// The two positions use different units: input_first_row counts sample rows, output_group counts
// row groups. Group 3 of a component with v_factor 2 starts at output row 6.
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
  // Widens the output after the copy and leaves the input as it was. The averaging methods below
  // write the padding into their input rows instead.
  extend_rows_right(output, obj->max_v_factor, obj->image_width, output_cols(comp));
}

// Halves are rounded down and up alternately along the row (bias 0, 1, ...)
// so that a row of x.5 averages does not drift upwards.
void average_h2v1(jpeg_compressor* obj, jpeg_component* comp, sample_rows input,
                  sample_rows output) {
  const uint32_t cols = output_cols(comp);
  // The input rows need room for cols * 2 samples. With 56 output columns and an image width of
  // 101, samples 101 to 111 are filled in.
  extend_rows_right(input, obj->max_v_factor, obj->image_width, cols * 2);
  const downsample_row kernel = obj->downsampler->kernels.h2v1;
  // The final 0 fills the smoothing argument that the kernels of this type share.
  for (int32_t r = 0; r < comp->v_factor; r++) kernel(input + r, output[r], cols, 0);
}

// Bias 1, 2, 1, 2, ...: the four-sample sums round alternately down and up.
void average_h2v2(jpeg_compressor* obj, jpeg_component* comp, sample_rows input,
                  sample_rows output) {
  const uint32_t cols = output_cols(comp);
  extend_rows_right(input, obj->max_v_factor, obj->image_width, cols * 2);
  const downsample_row kernel = obj->downsampler->kernels.h2v2;
  // Output row r is made from input rows 2r and 2r + 1.
  for (int32_t r = 0; r < comp->v_factor; r++) kernel(input + 2 * r, output[r], cols, 0);
}

// Handles whole-number ratios that have no row kernel, such as 4x1 or 1x2, by averaging each box
// of h_expand by v_expand samples.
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
      // Adding n / 2 rounds to nearest with ties upwards: a 4x1 box with sum 10 gives (10 + 2) / 4
      // = 3.
      out[j] = static_cast<sample_t>((sum + n / 2) / n);
    }
  }
}

// 2x2 reduction with a smoothing filter (the group plus one context row
// above and one below are widened).
void smooth_h2v2(jpeg_compressor* obj, jpeg_component* comp, sample_rows input,
                 sample_rows output) {
  const uint32_t cols = output_cols(comp);
  // The range starts one row above the group, so the caller must supply context rows.
  // create_downsampler asks for them through needs_context_rows whenever it picks a smoothing
  // method.
  extend_rows_right(input - 1, obj->max_v_factor + 2, obj->image_width, cols * 2);
  const downsample_row kernel = obj->downsampler->kernels.smooth_h2v2;
  for (int32_t r = 0; r < comp->v_factor; r++)
    kernel(input + 2 * r, output[r], cols, obj->downsampler->smoothing);
}

// Full-size smoothing: each sample against its eight neighbours.
void smooth_fullsize(jpeg_compressor* obj, jpeg_component* comp, sample_rows input,
                     sample_rows output) {
  const uint32_t cols = output_cols(comp);
  extend_rows_right(input - 1, obj->max_v_factor + 2, obj->image_width, cols);
  const downsample_row kernel = obj->downsampler->kernels.smooth_fullsize;
  const int32_t smoothing = obj->downsampler->smoothing;
  for (int32_t r = 0; r < comp->v_factor; r++) kernel(input + r, output[r], cols, smoothing);
}

}  // namespace

void extend_rows_right(sample_rows rows, int32_t row_count, uint32_t input_cols,
                       uint32_t output_cols) {
  // Also covers rows that are already wide enough. Otherwise input_cols must be at least 1, since
  // the last real sample is read at input_cols - 1.
  if (output_cols <= input_cols) return;
  for (int32_t r = 0; r < row_count; r++) {
    sample_t* row = rows[r];
    const sample_t last = row[input_cols - 1];
    for (uint32_t x = input_cols; x < output_cols; x++) row[x] = last;
  }
}

void select_downsampler_kernels(jpeg_compressor* obj, uint32_t cpu_flags) {
  init_downsample_kernels(&obj->downsampler->kernels, cpu_flags);
}

void create_downsampler(jpeg_compressor* obj) {
  downsampler* ds = alloc_small<downsampler>(obj, POOL_PER_IMAGE);
  obj->downsampler = ds;
  ds->setup_pass = setup_nothing;
  ds->downsample_group = downsample_group;
  ds->needs_context_rows = false;
  ds->smoothing = obj->smoothing < 0 ? 0 : obj->smoothing > 100 ? 100 : obj->smoothing;
  // Needs obj->downsampler to be set already, because the selection writes the kernels through it.
  select_downsampler_kernels(obj, cpu_flags());

  if (obj->ccir601_sampling) raise_error(obj, msg::ccir601_unsupported);

  bool smoothing_unavailable = false;
  const int32_t max_h = obj->max_h_factor, max_v = obj->max_v_factor;
  for (int32_t c = 0; c < obj->component_count; c++) {
    const jpeg_component* comp = &obj->components[c];
    const int32_t h = comp->h_factor, v = comp->v_factor;
    downsample_method method = copy_fullsize;
    // The order of the tests matters: the box condition also holds for the three cases before it
    // and must come last. With maxima 2x2, a 1x1 component gets an h2v2 method, while a 2x1
    // component falls through to a box of 1x2.
    if (h == max_h && v == max_v) {
      if (ds->smoothing != 0) {
        method = smooth_fullsize;
        // One smoothed component is enough to require context rows for the whole image.
        ds->needs_context_rows = true;
      }
    } else if (2 * h == max_h && v == max_v) {
      method = average_h2v1;
      smoothing_unavailable = true;
    } else if (2 * h == max_h && 2 * v == max_v) {
      if (ds->smoothing != 0) {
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
  // Reported after the loop, so the message appears once however many components go without
  // smoothing.
  if (ds->smoothing != 0 && smoothing_unavailable) trace(obj, 0, msg::smoothing_unsupported);
}

}  // namespace tessera
