// The probability estimation state machine of the adaptive binary arithmetic
// coder, shared by the arithmetic decoder and encoder, and the layout of
// their statistics bins.
#pragma once

#include <cstdint>

#include "frame/allocator.h"
#include "frame/errors.h"
#include "tessera/tessera.h"

namespace tessera {

// One state of the estimator: the LPS probability Qe (scaled so that 0x8000
// is 0.75 of the interval), the next state after an MPS or an LPS
// renormalization, and whether an LPS in this state exchanges the MPS sense.
struct qe_state {
  uint16_t qe;
  uint8_t next_mps;
  uint8_t next_lps;  // with bit 7 set when the MPS sense flips
};

// A state byte: the state index in bits 0..6, the MPS sense in bit 7.
inline constexpr uint8_t kMpsBit = 0x80;

// The 113 states of the standard's estimator, then one more that never
// moves (Qe about one half, MPS 0): the bin of the sign and refinement bits
// that are coded with a fixed estimate.
inline constexpr int32_t kFixedState = 113;

constexpr qe_state estimate(uint16_t qe, uint8_t next_mps, uint8_t next_lps, bool flips) {
  return qe_state{qe, next_mps, static_cast<uint8_t>(next_lps | (flips ? kMpsBit : 0))};
}

// Qe, next state after an MPS, next state after an LPS, whether an LPS
// flips the MPS sense: the standard's table, row by row.
inline constexpr qe_state kQeStates[kFixedState + 1] = {
    estimate(0x5A1D, 1, 1, 1),
    estimate(0x2586, 2, 14, 0),
    estimate(0x1114, 3, 16, 0),
    estimate(0x080B, 4, 18, 0),
    estimate(0x03D8, 5, 20, 0),
    estimate(0x01DA, 6, 23, 0),
    estimate(0x00E5, 7, 25, 0),
    estimate(0x006F, 8, 28, 0),
    estimate(0x0036, 9, 30, 0),
    estimate(0x001A, 10, 33, 0),
    estimate(0x000D, 11, 35, 0),
    estimate(0x0006, 12, 9, 0),
    estimate(0x0003, 13, 10, 0),
    estimate(0x0001, 13, 12, 0),
    estimate(0x5A7F, 15, 15, 1),
    estimate(0x3F25, 16, 36, 0),
    estimate(0x2CF2, 17, 38, 0),
    estimate(0x207C, 18, 39, 0),
    estimate(0x17B9, 19, 40, 0),
    estimate(0x1182, 20, 42, 0),
    estimate(0x0CEF, 21, 43, 0),
    estimate(0x09A1, 22, 45, 0),
    estimate(0x072F, 23, 46, 0),
    estimate(0x055C, 24, 48, 0),
    estimate(0x0406, 25, 49, 0),
    estimate(0x0303, 26, 51, 0),
    estimate(0x0240, 27, 52, 0),
    estimate(0x01B1, 28, 54, 0),
    estimate(0x0144, 29, 56, 0),
    estimate(0x00F5, 30, 57, 0),
    estimate(0x00B7, 31, 59, 0),
    estimate(0x008A, 32, 60, 0),
    estimate(0x0068, 33, 62, 0),
    estimate(0x004E, 34, 63, 0),
    estimate(0x003B, 35, 32, 0),
    estimate(0x002C, 9, 33, 0),
    estimate(0x5AE1, 37, 37, 1),
    estimate(0x484C, 38, 64, 0),
    estimate(0x3A0D, 39, 65, 0),
    estimate(0x2EF1, 40, 67, 0),
    estimate(0x261F, 41, 68, 0),
    estimate(0x1F33, 42, 69, 0),
    estimate(0x19A8, 43, 70, 0),
    estimate(0x1518, 44, 72, 0),
    estimate(0x1177, 45, 73, 0),
    estimate(0x0E74, 46, 74, 0),
    estimate(0x0BFB, 47, 75, 0),
    estimate(0x09F8, 48, 77, 0),
    estimate(0x0861, 49, 78, 0),
    estimate(0x0706, 50, 79, 0),
    estimate(0x05CD, 51, 48, 0),
    estimate(0x04DE, 52, 50, 0),
    estimate(0x040F, 53, 50, 0),
    estimate(0x0363, 54, 51, 0),
    estimate(0x02D4, 55, 52, 0),
    estimate(0x025C, 56, 53, 0),
    estimate(0x01F8, 57, 54, 0),
    estimate(0x01A4, 58, 55, 0),
    estimate(0x0160, 59, 56, 0),
    estimate(0x0125, 60, 57, 0),
    estimate(0x00F6, 61, 58, 0),
    estimate(0x00CB, 62, 59, 0),
    estimate(0x00AB, 63, 61, 0),
    estimate(0x008F, 32, 61, 0),
    estimate(0x5B12, 65, 65, 1),
    estimate(0x4D04, 66, 80, 0),
    estimate(0x412C, 67, 81, 0),
    estimate(0x37D8, 68, 82, 0),
    estimate(0x2FE8, 69, 83, 0),
    estimate(0x293C, 70, 84, 0),
    estimate(0x2379, 71, 86, 0),
    estimate(0x1EDF, 72, 87, 0),
    estimate(0x1AA9, 73, 87, 0),
    estimate(0x174E, 74, 72, 0),
    estimate(0x1424, 75, 72, 0),
    estimate(0x119C, 76, 74, 0),
    estimate(0x0F6B, 77, 74, 0),
    estimate(0x0D51, 78, 75, 0),
    estimate(0x0BB6, 79, 77, 0),
    estimate(0x0A40, 48, 77, 0),
    estimate(0x5832, 81, 80, 1),
    estimate(0x4D1C, 82, 88, 0),
    estimate(0x438E, 83, 89, 0),
    estimate(0x3BDD, 84, 90, 0),
    estimate(0x34EE, 85, 91, 0),
    estimate(0x2EAE, 86, 92, 0),
    estimate(0x299A, 87, 93, 0),
    estimate(0x2516, 71, 86, 0),
    estimate(0x5570, 89, 88, 1),
    estimate(0x4CA9, 90, 95, 0),
    estimate(0x44D9, 91, 96, 0),
    estimate(0x3E22, 92, 97, 0),
    estimate(0x3824, 93, 99, 0),
    estimate(0x32B4, 94, 99, 0),
    estimate(0x2E17, 86, 93, 0),
    estimate(0x56A8, 96, 95, 1),
    estimate(0x4F46, 97, 101, 0),
    estimate(0x47E5, 98, 102, 0),
    estimate(0x41CF, 99, 103, 0),
    estimate(0x3C3D, 100, 104, 0),
    estimate(0x375E, 93, 99, 0),
    estimate(0x5231, 102, 105, 0),
    estimate(0x4C0F, 103, 106, 0),
    estimate(0x4639, 104, 107, 0),
    estimate(0x415E, 99, 103, 0),
    estimate(0x5627, 106, 105, 1),
    estimate(0x50E7, 107, 108, 0),
    estimate(0x4B85, 103, 109, 0),
    estimate(0x5597, 109, 110, 0),
    estimate(0x504F, 107, 111, 0),
    estimate(0x5A10, 111, 110, 1),
    estimate(0x5522, 109, 112, 0),
    estimate(0x59EB, 111, 112, 1),
    // The fixed estimate: Qe 0x5A1D, leading back to itself.
    estimate(0x5A1D, kFixedState, kFixedState, 0),
};

// The bin after an MPS renormalization, and after an LPS one.
constexpr uint8_t after_mps(uint8_t bin) {
  return static_cast<uint8_t>((bin & kMpsBit) | kQeStates[bin & 0x7F].next_mps);
}
constexpr uint8_t after_lps(uint8_t bin) {
  const uint8_t next = kQeStates[bin & 0x7F].next_lps;
  return static_cast<uint8_t>(((bin ^ next) & kMpsBit) | (next & 0x7F));
}

// What the coding loops keep per bin: Qe in bits 16..31, so that a decision
// needs one load, the shift that renormalizes an interval of Qe in bits
// 8..15 (the decoder then need not count its leading zeros after the
// decision), and the state byte above in bits 0..7.
using arith_bin = uint32_t;

constexpr arith_bin bin_word(uint8_t state) {
  const uint32_t qe = kQeStates[state & 0x7F].qe;
  uint32_t shift = 0;
  while ((qe << shift) < 0x8000) shift++;
  return qe << 16 | shift << 8 | state;
}
// Every bin starts a scan and a restart interval in state 0 with MPS 0.
inline constexpr arith_bin kStartBin = bin_word(0);
inline constexpr arith_bin kFixedBin = bin_word(kFixedState);

// The bin after a decision, indexed by the state byte: next[0] after an
// MPS renormalization, next[1] after an LPS one, next[2] (the bin itself)
// after an MPS that needs none.
struct bin_transitions {
  arith_bin next[3][256];
};
constexpr bin_transitions make_bin_transitions() {
  bin_transitions t{};
  for (int32_t b = 0; b < 256; b++) {
    const uint8_t state = static_cast<uint8_t>(b);
    const bool valid = (b & 0x7F) <= kFixedState;
    t.next[0][b] = valid ? bin_word(after_mps(state)) : kFixedBin;
    t.next[1][b] = valid ? bin_word(after_lps(state)) : kFixedBin;
    t.next[2][b] = valid ? bin_word(state) : kFixedBin;
  }
  return t;
}
inline constexpr bin_transitions kBinTransitions = make_bin_transitions();

// Statistics bins of one DC conditioning table: five contexts of four bins
// (zero, sign, first magnitude bin for a positive and for a negative
// difference) by the class of the previous difference, then the magnitude
// category bins X1..X15 and the magnitude bit bins M2..M15 (Mk = Xk + 14).
inline constexpr int32_t kDcBins = 64;
inline constexpr int32_t kDcX1 = 20;
inline constexpr int32_t kMagnitudeBitsOffset = 14;
// Context offsets of the previous difference's class.
inline constexpr int32_t kDcContextZero = 0;
inline constexpr int32_t kDcContextSmall = 4;   // + 4 when negative
inline constexpr int32_t kDcContextLarge = 12;  // + 4 when negative

// Statistics bins of one lossless conditioning table: 25 contexts of four
// bins (zero, sign, first magnitude bin for a positive and for a negative
// difference), one for each pair of classes of the differences coded to
// the left and above (index 5 * above + left, both class offsets as
// dc_context_of gives them); then two sets of magnitude category bins
// X1..X15 and magnitude bit bins M2..M15, the second for samples whose
// upper neighbour's difference was large.
inline constexpr int32_t kLosslessBins = 160;
inline constexpr int32_t kLosslessX1 = 100;
inline constexpr int32_t kLosslessX1LargeAbove = 129;

inline int32_t lossless_context(int32_t above, int32_t left) { return 5 * above + left; }
inline int32_t lossless_x1(int32_t above) {
  return above >= kDcContextLarge ? kLosslessX1LargeAbove : kLosslessX1;
}

// Statistics bins of one AC conditioning table: for each zigzag position
// k = 1..63 three bins at 3 (k - 1): end of band, zero or not, and the first
// magnitude bin (a refinement scan codes its correction bits there); then
// the magnitude category bins for positions up to Kx and for those after.
inline constexpr int32_t kAcBins = 256;
inline constexpr int32_t kAcX1Low = 189;
inline constexpr int32_t kAcX1High = 217;

// The class of a DC difference with leading magnitude bit m (0 when the
// magnitude minus one is 0) for the next block of the component, by the
// table's bounds L and U.
inline int32_t dc_context_of(int32_t m, bool negative, int32_t lower, int32_t upper) {
  if (m < ((1 << lower) >> 1)) return kDcContextZero;
  const int32_t sign = negative ? 4 : 0;
  if (m > ((1 << upper) >> 1)) return kDcContextLarge + sign;
  return kDcContextSmall + sign;
}

// Default conditioning, as a datastream without DAC segments has it.
inline constexpr uint8_t kDefaultDcLower = 0;
inline constexpr uint8_t kDefaultDcUpper = 1;
inline constexpr uint8_t kDefaultAcKx = 5;

// The statistics and conditioning of a scan, as the decoder and the encoder
// both need them: bins per slot (allocated on first use), per block of the
// MCU its bins and bounds, and the list of the scan's bin tables (reset at
// every segment).
struct arith_scan_tables {
  arith_bin* dc_stats[ARITH_SLOTS];
  arith_bin* ac_stats[ARITH_SLOTS];
  arith_bin* block_dc[MAX_MCU_BLOCKS];  // null when the scan codes no DC
  arith_bin* block_ac[MAX_MCU_BLOCKS];  // null when it codes no AC
  int32_t block_lower[MAX_MCU_BLOCKS];
  int32_t block_upper[MAX_MCU_BLOCKS];
  int32_t block_kx[MAX_MCU_BLOCKS];
  struct {
    arith_bin* bins;
    int32_t size;  // in bins
  } used[2 * MAX_SCAN_COMPONENTS];
  int32_t used_count;
};

// The bins of DC or AC slot `slot`, checked with its conditioning and
// listed among the scan's tables; null after an error.
template <class Obj>
arith_bin* arith_bins_for(Obj* obj, arith_scan_tables& t, bool is_dc, int32_t slot) {
  if (slot < 0 || slot >= ARITH_SLOTS) {
    raise_error(obj, msg::dac_index, is_dc ? slot : slot + ARITH_SLOTS);
    return nullptr;
  }
  if (is_dc) {
    const int32_t lower = obj->arith_dc_lower[slot], upper = obj->arith_dc_upper[slot];
    if (lower > upper || upper > 15) {
      raise_error(obj, msg::dac_value, upper << 4 | lower);
      return nullptr;
    }
  } else if (obj->arith_ac_kx[slot] < 1 || obj->arith_ac_kx[slot] > BLOCK_AREA - 1) {
    raise_error(obj, msg::dac_value, obj->arith_ac_kx[slot]);
    return nullptr;
  }
  arith_bin*& bins = is_dc ? t.dc_stats[slot] : t.ac_stats[slot];
  const int32_t size = is_dc ? (obj->lossless ? kLosslessBins : kDcBins) : kAcBins;
  if (bins == nullptr)
    bins = alloc_small<arith_bin>(obj, POOL_PER_IMAGE, static_cast<size_t>(size));
  bool listed = false;
  for (int32_t i = 0; i < t.used_count; i++) listed |= t.used[i].bins == bins;
  if (!listed) t.used[t.used_count++] = {bins, size};
  return bins;
}

// Chooses the tables of the scan in `obj` (DC for sequential and first DC
// scans, AC for sequential and AC scans); false after an error.
template <class Obj>
bool select_arith_tables(Obj* obj, arith_scan_tables& t) {
  const bool dc_scan = obj->Ss == 0;
  const bool uses_dc = !obj->progressive || (dc_scan && obj->Ah == 0);
  const bool uses_ac = !obj->progressive || !dc_scan;
  t.used_count = 0;
  for (int32_t b = 0; b < obj->blocks_per_mcu; b++) {
    const jpeg_component* comp = obj->scan_components[obj->mcu_block_component[b]];
    t.block_dc[b] = nullptr;
    t.block_ac[b] = nullptr;
    if (uses_dc) {
      t.block_dc[b] = arith_bins_for(obj, t, true, comp->dc_slot);
      if (t.block_dc[b] == nullptr) return false;
      t.block_lower[b] = obj->arith_dc_lower[comp->dc_slot];
      t.block_upper[b] = obj->arith_dc_upper[comp->dc_slot];
    }
    if (uses_ac) {
      t.block_ac[b] = arith_bins_for(obj, t, false, comp->ac_slot);
      if (t.block_ac[b] == nullptr) return false;
      t.block_kx[b] = obj->arith_ac_kx[comp->ac_slot];
    }
  }
  return true;
}

// Every bin of the scan's tables back to the starting state.
inline void reset_arith_bins(arith_scan_tables& t) {
  for (int32_t i = 0; i < t.used_count; i++)
    for (int32_t j = 0; j < t.used[i].size; j++) t.used[i].bins[j] = kStartBin;
}

// ---- Lossless conditioning ----

// What both lossless coders keep of a scan: per scan component its bins,
// bounds and MCU-row layout (scan_rows rows of scan_width samples), and the
// classes (context offsets) of the differences of the MCU row being coded
// and of the last row of the one before (the row above).
struct lossless_arith_context {
  arith_scan_tables tables;
  arith_bin* stats[MAX_SCAN_COMPONENTS];
  int32_t lower[MAX_SCAN_COMPONENTS];
  int32_t upper[MAX_SCAN_COMPONENTS];
  uint32_t scan_width[MAX_SCAN_COMPONENTS];
  int32_t scan_rows[MAX_SCAN_COMPONENTS];
  uint8_t* classes[MAX_SCAN_COMPONENTS];
  uint8_t* above[MAX_SCAN_COMPONENTS];
  uint8_t* zeros;  // the row above at the start of a scan or interval
};

// Class rows for at most row_samples samples of a component per MCU row
// and width samples per row.
template <class Obj>
void allocate_lossless_context(Obj* obj, lossless_arith_context& t, uint32_t row_samples,
                               uint32_t width) {
  for (int32_t ci = 0; ci < MAX_SCAN_COMPONENTS; ci++) {
    t.classes[ci] = alloc_large<uint8_t>(obj, POOL_PER_IMAGE, row_samples);
    t.above[ci] = alloc_large<uint8_t>(obj, POOL_PER_IMAGE, width);
  }
  t.zeros = alloc_large<uint8_t>(obj, POOL_PER_IMAGE, width);
  for (uint32_t x = 0; x < width; x++) t.zeros[x] = 0;
}

// The tables and layout of obj's scan, checked with their conditioning;
// false after an error.
template <class Obj>
bool select_lossless_tables(Obj* obj, lossless_arith_context& t, const uint32_t* scan_width,
                            const int32_t* scan_rows) {
  t.tables.used_count = 0;
  for (int32_t ci = 0; ci < obj->scan_component_count; ci++) {
    const int32_t slot = obj->scan_components[ci]->dc_slot;
    t.stats[ci] = arith_bins_for(obj, t.tables, true, slot);
    if (t.stats[ci] == nullptr) return false;
    t.lower[ci] = obj->arith_dc_lower[slot];
    t.upper[ci] = obj->arith_dc_upper[slot];
    t.scan_width[ci] = scan_width[ci];
    t.scan_rows[ci] = scan_rows[ci];
  }
  return true;
}

// Walks one MCU row in coding order (in each MCU the scan components in
// order, each with its h x v samples): code(ci, row, x, above, left) codes
// the difference at row `row` (of the MCU row), sample x of component ci
// with the classes above and to the left, and returns its class. Stops
// early when stop() says so; otherwise the last row's classes become the
// row above of the next MCU row.
template <class Obj, class Code, class Stop>
void walk_lossless_row(const Obj* obj, lossless_arith_context& t, bool interval_start, Code code,
                       Stop stop) {
  const int32_t n = obj->scan_component_count;
  if (n == 1) {
    const uint8_t* above = interval_start ? t.zeros : t.above[0];
    uint8_t* cls = t.classes[0];
    int32_t left = kDcContextZero;
    for (uint32_t x = 0; x < t.scan_width[0] && !stop(); x++) {
      cls[x] = code(0, 0, x, above[x], left);
      left = cls[x];
    }
  } else {
    for (uint32_t mcu = 0; mcu < obj->mcus_per_row && !stop(); mcu++) {
      for (int32_t ci = 0; ci < n; ci++) {
        const jpeg_component* comp = obj->scan_components[ci];
        const uint32_t width = t.scan_width[ci];
        const uint32_t x0 = mcu * static_cast<uint32_t>(comp->h_factor);
        for (int32_t row = 0; row < comp->v_factor; row++) {
          const uint8_t* above = row != 0         ? t.classes[ci] + (row - 1) * width
                                 : interval_start ? t.zeros
                                                  : t.above[ci];
          uint8_t* cls = t.classes[ci] + row * width;
          for (uint32_t x = x0; x < x0 + static_cast<uint32_t>(comp->h_factor); x++)
            cls[x] = code(ci, row, x, above[x], x == 0 ? kDcContextZero : cls[x - 1]);
        }
      }
    }
  }
  if (stop()) return;
  for (int32_t ci = 0; ci < n; ci++) {
    const uint32_t width = t.scan_width[ci];
    const uint8_t* last = t.classes[ci] + static_cast<uint32_t>(t.scan_rows[ci] - 1) * width;
    for (uint32_t x = 0; x < width; x++) t.above[ci][x] = last[x];
  }
}

}  // namespace tessera
