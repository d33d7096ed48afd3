// The probability estimation state machine of the adaptive binary arithmetic
// coder, shared by the arithmetic decoder and encoder, and the layout of
// their statistics bins.
#pragma once

#include <cstdint>

namespace tessera {

// One state of the estimator: the LPS probability Qe (scaled so that 0x8000
// is 0.75 of the interval), the next state after an MPS or an LPS
// renormalization, and whether an LPS in this state exchanges the MPS sense.
struct qe_state {
  uint16_t qe;
  uint8_t next_mps;
  uint8_t next_lps;  // with bit 7 set when the MPS sense flips
};

// A statistics bin is one byte: the state index in bits 0..6, the MPS
// sense in bit 7. Zero is the state every bin starts a scan or restart
// interval in.
inline constexpr uint8_t kMpsBit = 0x80;

// The 113 states of the standard's estimator, then one more that never
// moves (Qe about one half, MPS 0): the bin of the sign and refinement bits
// that are coded with a fixed estimate.
inline constexpr int32_t kFixedState = 113;

#define TESSERA_QE(qe, mps, lps, flip) qe_state{qe, mps, static_cast<uint8_t>((lps) | ((flip) << 7))}
inline constexpr qe_state kQeStates[kFixedState + 1] = {
    TESSERA_QE(0x5A1D, 1, 1, 1),     TESSERA_QE(0x2586, 2, 14, 0),    TESSERA_QE(0x1114, 3, 16, 0),
    TESSERA_QE(0x080B, 4, 18, 0),    TESSERA_QE(0x03D8, 5, 20, 0),    TESSERA_QE(0x01DA, 6, 23, 0),
    TESSERA_QE(0x00E5, 7, 25, 0),    TESSERA_QE(0x006F, 8, 28, 0),    TESSERA_QE(0x0036, 9, 30, 0),
    TESSERA_QE(0x001A, 10, 33, 0),   TESSERA_QE(0x000D, 11, 35, 0),   TESSERA_QE(0x0006, 12, 9, 0),
    TESSERA_QE(0x0003, 13, 10, 0),   TESSERA_QE(0x0001, 13, 12, 0),   TESSERA_QE(0x5A7F, 15, 15, 1),
    TESSERA_QE(0x3F25, 16, 36, 0),   TESSERA_QE(0x2CF2, 17, 38, 0),   TESSERA_QE(0x207C, 18, 39, 0),
    TESSERA_QE(0x17B9, 19, 40, 0),   TESSERA_QE(0x1182, 20, 42, 0),   TESSERA_QE(0x0CEF, 21, 43, 0),
    TESSERA_QE(0x09A1, 22, 45, 0),   TESSERA_QE(0x072F, 23, 46, 0),   TESSERA_QE(0x055C, 24, 48, 0),
    TESSERA_QE(0x0406, 25, 49, 0),   TESSERA_QE(0x0303, 26, 51, 0),   TESSERA_QE(0x0240, 27, 52, 0),
    TESSERA_QE(0x01B1, 28, 54, 0),   TESSERA_QE(0x0144, 29, 56, 0),   TESSERA_QE(0x00F5, 30, 57, 0),
    TESSERA_QE(0x00B7, 31, 59, 0),   TESSERA_QE(0x008A, 32, 60, 0),   TESSERA_QE(0x0068, 33, 62, 0),
    TESSERA_QE(0x004E, 34, 63, 0),   TESSERA_QE(0x003B, 35, 32, 0),   TESSERA_QE(0x002C, 9, 33, 0),
    TESSERA_QE(0x5AE1, 37, 37, 1),   TESSERA_QE(0x484C, 38, 64, 0),   TESSERA_QE(0x3A0D, 39, 65, 0),
    TESSERA_QE(0x2EF1, 40, 67, 0),   TESSERA_QE(0x261F, 41, 68, 0),   TESSERA_QE(0x1F33, 42, 69, 0),
    TESSERA_QE(0x19A8, 43, 70, 0),   TESSERA_QE(0x1518, 44, 72, 0),   TESSERA_QE(0x1177, 45, 73, 0),
    TESSERA_QE(0x0E74, 46, 74, 0),   TESSERA_QE(0x0BFB, 47, 75, 0),   TESSERA_QE(0x09F8, 48, 77, 0),
    TESSERA_QE(0x0861, 49, 78, 0),   TESSERA_QE(0x0706, 50, 79, 0),   TESSERA_QE(0x05CD, 51, 48, 0),
    TESSERA_QE(0x04DE, 52, 50, 0),   TESSERA_QE(0x040F, 53, 50, 0),   TESSERA_QE(0x0363, 54, 51, 0),
    TESSERA_QE(0x02D4, 55, 52, 0),   TESSERA_QE(0x025C, 56, 53, 0),   TESSERA_QE(0x01F8, 57, 54, 0),
    TESSERA_QE(0x01A4, 58, 55, 0),   TESSERA_QE(0x0160, 59, 56, 0),   TESSERA_QE(0x0125, 60, 57, 0),
    TESSERA_QE(0x00F6, 61, 58, 0),   TESSERA_QE(0x00CB, 62, 59, 0),   TESSERA_QE(0x00AB, 63, 61, 0),
    TESSERA_QE(0x008F, 32, 61, 0),   TESSERA_QE(0x5B12, 65, 65, 1),   TESSERA_QE(0x4D04, 66, 80, 0),
    TESSERA_QE(0x412C, 67, 81, 0),   TESSERA_QE(0x37D8, 68, 82, 0),   TESSERA_QE(0x2FE8, 69, 83, 0),
    TESSERA_QE(0x293C, 70, 84, 0),   TESSERA_QE(0x2379, 71, 86, 0),   TESSERA_QE(0x1EDF, 72, 87, 0),
    TESSERA_QE(0x1AA9, 73, 87, 0),   TESSERA_QE(0x174E, 74, 72, 0),   TESSERA_QE(0x1424, 75, 72, 0),
    TESSERA_QE(0x119C, 76, 74, 0),   TESSERA_QE(0x0F6B, 77, 74, 0),   TESSERA_QE(0x0D51, 78, 75, 0),
    TESSERA_QE(0x0BB6, 79, 77, 0),   TESSERA_QE(0x0A40, 48, 77, 0),   TESSERA_QE(0x5832, 81, 80, 1),
    TESSERA_QE(0x4D1C, 82, 88, 0),   TESSERA_QE(0x438E, 83, 89, 0),   TESSERA_QE(0x3BDD, 84, 90, 0),
    TESSERA_QE(0x34EE, 85, 91, 0),   TESSERA_QE(0x2EAE, 86, 92, 0),   TESSERA_QE(0x299A, 87, 93, 0),
    TESSERA_QE(0x2516, 71, 86, 0),   TESSERA_QE(0x5570, 89, 88, 1),   TESSERA_QE(0x4CA9, 90, 95, 0),
    TESSERA_QE(0x44D9, 91, 96, 0),   TESSERA_QE(0x3E22, 92, 97, 0),   TESSERA_QE(0x3824, 93, 99, 0),
    TESSERA_QE(0x32B4, 94, 99, 0),   TESSERA_QE(0x2E17, 86, 93, 0),   TESSERA_QE(0x56A8, 96, 95, 1),
    TESSERA_QE(0x4F46, 97, 101, 0),  TESSERA_QE(0x47E5, 98, 102, 0),  TESSERA_QE(0x41CF, 99, 103, 0),
    TESSERA_QE(0x3C3D, 100, 104, 0), TESSERA_QE(0x375E, 93, 99, 0),   TESSERA_QE(0x5231, 102, 105, 0),
    TESSERA_QE(0x4C0F, 103, 106, 0), TESSERA_QE(0x4639, 104, 107, 0), TESSERA_QE(0x415E, 99, 103, 0),
    TESSERA_QE(0x5627, 106, 105, 1), TESSERA_QE(0x50E7, 107, 108, 0), TESSERA_QE(0x4B85, 103, 109, 0),
    TESSERA_QE(0x5597, 109, 110, 0), TESSERA_QE(0x504F, 107, 111, 0), TESSERA_QE(0x5A10, 111, 110, 1),
    TESSERA_QE(0x5522, 109, 112, 0), TESSERA_QE(0x59EB, 111, 112, 1),
    // The fixed estimate: Qe 0x5A1D, leading back to itself.
    TESSERA_QE(0x5A1D, kFixedState, kFixedState, 0),
};
#undef TESSERA_QE

// The bin after an MPS renormalization, and after an LPS one.
constexpr uint8_t after_mps(uint8_t bin) {
  return static_cast<uint8_t>((bin & kMpsBit) | kQeStates[bin & 0x7F].next_mps);
}
constexpr uint8_t after_lps(uint8_t bin) {
  const uint8_t next = kQeStates[bin & 0x7F].next_lps;
  return static_cast<uint8_t>(((bin ^ next) & kMpsBit) | (next & 0x7F));
}

// The same transitions indexed by the whole bin byte, for the coding loops:
// next[0] after an MPS renormalization, next[1] after an LPS one, and Qe.
struct bin_transitions {
  uint8_t next[2][256];
  uint16_t qe[256];
};
constexpr bin_transitions make_bin_transitions() {
  bin_transitions t{};
  for (int32_t b = 0; b < 256; b++) {
    const uint8_t bin = static_cast<uint8_t>(b);
    const bool valid = (b & 0x7F) <= kFixedState;
    t.next[0][b] = valid ? after_mps(bin) : bin;
    t.next[1][b] = valid ? after_lps(bin) : bin;
    t.qe[b] = valid ? kQeStates[b & 0x7F].qe : 0x5A1D;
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
inline constexpr int32_t kDcContextSmall = 4;  // + 4 when negative
inline constexpr int32_t kDcContextLarge = 12;  // + 4 when negative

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

}  // namespace tessera
