// Portable lossless prediction kernels: differences from the neighbour
// predictions and their undoing, one row at a time.
#include "dsp/lossless_predict.h"

#include <utility>

namespace tessera {
namespace {

// Inverts difference_row modulo 2^16, with ra carrying the sample just rebuilt as the next left
// neighbour. width must be at least 1, and out must not overlap prev, whose x - 1 entry is read
// after out[x - 1] is written.
template <int32_t predictor>
void undifference_row(uint16_t* out, const uint16_t* prev, const int32_t* diffs, uint32_t width) {
  int32_t ra = (prev[0] + diffs[0]) & 0xFFFF;
  out[0] = static_cast<uint16_t>(ra);
  for (uint32_t x = 1; x < width; ++x) {
    // The mask brings ra back to 0..65535 before the next prediction, matching what the encoder
    // read from its row: 65535 + 2 gives 1, and 3 - 5 gives 65534.
    ra = (lossless_prediction<predictor>(ra, prev[x], prev[x - 1]) + diffs[x]) & 0xFFFF;
    out[x] = static_cast<uint16_t>(ra);
  }
}

template <int32_t predictor>
void difference_row(const uint16_t* row, const uint16_t* prev, int32_t* diffs, uint32_t width) {
  diffs[0] = row[0] - prev[0];
  for (uint32_t x = 1; x < width; ++x)
    diffs[x] = row[x] - lossless_prediction<predictor>(row[x - 1], prev[x], prev[x - 1]);
}

// Summing unsigned lets large differences wrap instead of overflowing a signed int.
void undifference_first_row(uint16_t* out, const int32_t* diffs, uint32_t width, int32_t initial) {
  uint32_t ra = static_cast<uint32_t>(initial);
  for (uint32_t x = 0; x < width; ++x) {
    ra = (ra + static_cast<uint32_t>(diffs[x])) & 0xFFFF;
    out[x] = static_cast<uint16_t>(ra);
  }
}

void difference_first_row(const uint16_t* row, int32_t* diffs, uint32_t width, int32_t initial) {
  diffs[0] = row[0] - initial;
  for (uint32_t x = 1; x < width; ++x) diffs[x] = row[x] - row[x - 1];
}

// p runs from 0 to 6, so p + 1 instantiates predictors 1 to 7 and fills the slot of the same
// index.
template <int32_t... p>
void fill_slots(lossless_kernels* table, std::integer_sequence<int32_t, p...>) {
  ((table->undifference[p + 1] = undifference_row<p + 1>), ...);
  ((table->difference[p + 1] = difference_row<p + 1>), ...);
}

}  // namespace

void init_lossless_kernels(lossless_kernels* table, uint32_t) {
  table->undifference[0] = nullptr;
  table->difference[0] = nullptr;
  fill_slots(table, std::make_integer_sequence<int32_t, 7>{});
  table->undifference_first = undifference_first_row;
  table->difference_first = difference_first_row;
}

}  // namespace tessera
