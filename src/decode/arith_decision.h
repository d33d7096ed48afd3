// The steps of an arithmetic decision that sit on the chain from one
// decision to the next, apart so that the x86-64 form can be checked
// against the portable one.
//
// The code register holds its 16-bit window at bits 47..62 with look-ahead
// below; the interval A is kept at the same place (bits 47..63, A being at
// most 0x10000), and so is Qe, so that the parts compare with the register
// as they are.
#pragma once

#include <cstdint>

namespace tessera {

inline constexpr int32_t kArithWindowShift = 47;

// The shift that renormalizes the lower part A - Qe of interval `a`, both at
// the window's place: from comparisons of the interval itself, which need
// not wait for the subtraction and are cheaper than counting the part's
// leading zeros. A is at least 0x8000 and Qe at most 0x5B12, so the part is
// at least 0x24EE and needs a shift of 2 at most.
inline int32_t lower_part_shift(uint64_t a, uint64_t qe) {
  return static_cast<int32_t>(a < qe + (uint64_t{0x8000} << kArithWindowShift)) +
         static_cast<int32_t>(a < qe + (uint64_t{0x4000} << kArithWindowShift));
}

// Chooses the part of the interval the code `c` lies in: the lower part
// (below `lower`, with shift `lower_shift`) leaves c as it is, the upper
// part subtracts `lower` from it; `interval` and `n` come in as the upper
// part's size and shift and leave as the chosen part's. True when the code
// is in the lower part. Written with masks, which compilers keep as data
// flow.
inline bool choose_part_portable(uint64_t& c, uint64_t lower, uint64_t& interval, int32_t& n,
                                 int32_t lower_shift) {
  const bool in_lower = c < lower;
  const uint64_t mask = 0 - static_cast<uint64_t>(in_lower);
  c -= lower & ~mask;
  interval ^= (interval ^ lower) & mask;
  n ^= (n ^ lower_shift) & static_cast<int32_t>(mask);
  return in_lower;
}

// The same with conditional moves on the carry of the code's own
// subtraction: compilers otherwise turn a selection on a decision's outcome
// into a branch, which mispredicts, or compute the condition apart from the
// subtraction, a step more on the chain.
inline bool choose_part(uint64_t& c, uint64_t lower, uint64_t& interval, int32_t& n,
                        int32_t lower_shift) {
#if defined(__GNUC__) && defined(__x86_64__)
  const uint64_t code = c;
  bool in_lower;
  asm("sub %[lower], %[c]\n\t"
      "cmovb %[code], %[c]\n\t"
      "cmovb %[lower], %[interval]\n\t"
      "cmovb %[lower_shift], %[n]\n\t"
      "setb %[in_lower]"
      : [c] "+&r"(c), [interval] "+&r"(interval), [n] "+&r"(n), [in_lower] "=&r"(in_lower)
      : [code] "r"(code), [lower] "r"(lower), [lower_shift] "r"(lower_shift)
      : "cc");
  return in_lower;
#else
  return choose_part_portable(c, lower, interval, n, lower_shift);
#endif
}

}  // namespace tessera
