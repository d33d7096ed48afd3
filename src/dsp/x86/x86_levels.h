// The x86 level walk every family's selection shares: each level's init runs
// only when the CPU has every feature its files are compiled for, lowest
// level first, so a wider level overrides the slots it has twins for.
#pragma once

#include <cstdint>

#include "dsp/cpu.h"

namespace tessera {

// One family's per-level inits (null where the family has no such level).
// Every per-level init has this one shape: it fills the slots it has twins
// for and leaves the others as they are.
template <class Table>
struct x86_level_inits {
  void (*sse41)(Table* table);
  void (*avx2)(Table* table);
  void (*avx512)(Table* table);
};

template <class Table>
void apply_x86_levels(Table* table, uint32_t cpu_flags, const x86_level_inits<Table>& inits) {
  if (inits.sse41 && cpu_has_level(cpu_flags, kLevelSse41)) inits.sse41(table);
  if (inits.avx2 && cpu_has_level(cpu_flags, kLevelAvx2)) inits.avx2(table);
  if (inits.avx512 && cpu_has_level(cpu_flags, kLevelAvx512)) inits.avx512(table);
}

}  // namespace tessera
