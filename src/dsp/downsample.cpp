// Portable downsampler kernels: the reference 2:1 and 2x2 averages and the
// two smoothing filters, one output row per call.
#include "dsp/downsample.h"

#include "dsp/cpu.h"

namespace tessera {
namespace {

// Halves are rounded down and up alternately along the row (bias 0, 1, ...)
// so that a row of x.5 averages does not drift upwards.
void h2v1(const sample_t* const* rows, sample_t* out, uint32_t cols, int32_t) {
  const sample_t* in = rows[0];
  int32_t bias = 0;
  for (uint32_t j = 0; j < cols; j++, in += 2) {
    out[j] = static_cast<sample_t>((in[0] + in[1] + bias) >> 1);
    bias ^= 1;
  }
}

// Bias 1, 2, 1, 2, ...: the four-sample sums round alternately down and up.
void h2v2(const sample_t* const* rows, sample_t* out, uint32_t cols, int32_t) {
  const sample_t* a = rows[0];
  const sample_t* b = rows[1];
  int32_t bias = 1;
  for (uint32_t j = 0; j < cols; j++, a += 2, b += 2) {
    out[j] = static_cast<sample_t>((a[0] + a[1] + b[0] + b[1] + bias) >> 2);
    bias ^= 3;
  }
}

// 2x2 reduction with a smoothing filter in 16-bit fixed point: the four
// members share the centre weight, edge neighbours count twice as much as
// corners, and the weights sum to 65536 so flat areas are unchanged.
void smooth_h2v2(const sample_t* const* rows, sample_t* out, uint32_t cols, int32_t smoothing) {
  const int32_t center_weight = 16384 - smoothing * 80;
  const int32_t side_weight = smoothing * 16;
  const sample_t* above = rows[-1];
  const sample_t* in0 = rows[0];
  const sample_t* in1 = rows[1];
  const sample_t* below = rows[2];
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

// Full-size smoothing: the sample against its eight neighbours, with running
// column sums so each input sample is read once per output row.
void smooth_fullsize(const sample_t* const* rows, sample_t* out, uint32_t cols, int32_t smoothing) {
  const int32_t center_weight = (128 - smoothing) * 512;
  const int32_t side_weight = smoothing * 64;
  const sample_t* above = rows[-1];
  const sample_t* row = rows[0];
  const sample_t* below = rows[1];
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

}  // namespace

void init_downsample_kernels(downsample_kernels* table, uint32_t cpu_flags) {
  table->h2v1 = h2v1;
  table->h2v2 = h2v2;
  table->smooth_h2v2 = smooth_h2v2;
  table->smooth_fullsize = smooth_fullsize;
#if TESSERA_ARCH_KERNELS
  init_downsample_kernels_arch(table, cpu_flags);
#else
  (void)cpu_flags;
#endif
}

}  // namespace tessera
