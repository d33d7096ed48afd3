// The CPU levels this machine can run and which slots of a kernel table each
// level replaces: shared by the twin harness and the per-kernel benchmark.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/cpu.h"

namespace tessera_test {

struct cpu_level {
  std::string name;  // "sse41", "avx2", "avx512"
  uint32_t flags;    // what init_*_kernels receives: this level and none above
};

// The SIMD levels above the portable one that the machine has (possibly
// none), lowest first.
inline std::vector<cpu_level> simd_levels() {
  std::vector<cpu_level> levels;
  const uint32_t detected = tessera::cpu_flags_detected();
  for (const tessera::cpu_level& level : tessera::kCpuLevels)
    if (tessera::cpu_has_level(detected, level.flags))
      levels.push_back({level.name, detected & level.flags});
  return levels;
}

// A kernel table's slots as raw pointers, in declaration order (every table
// is a plain struct of function pointers).
template <class Table>
std::vector<const void*> slot_pointers(const Table& table) {
  using any_fn = void (*)();
  static_assert(sizeof(Table) % sizeof(any_fn) == 0);
  any_fn fns[sizeof(Table) / sizeof(any_fn)];
  std::memcpy(fns, &table, sizeof(Table));
  std::vector<const void*> out;
  for (any_fn f : fns) out.push_back(reinterpret_cast<const void*>(f));
  return out;
}

// What one level does to a table: the slots whose kernel differs from the
// level below it (the portable table below the lowest level).
struct level_slots {
  cpu_level level;
  std::vector<size_t> replaced;
};

template <class Table, class Init>
std::vector<level_slots> replaced_by_level(Init init) {
  std::vector<level_slots> out;
  Table below{};
  init(&below, 0u);
  for (const cpu_level& level : simd_levels()) {
    Table table{};
    init(&table, level.flags);
    const auto was = slot_pointers(below), is = slot_pointers(table);
    level_slots entry{level, {}};
    for (size_t i = 0; i < is.size(); ++i)
      if (is[i] != was[i]) entry.replaced.push_back(i);
    out.push_back(entry);
    below = table;
  }
  return out;
}

}  // namespace tessera_test
