// The twin harness's check that every level replaces exactly the slots it
// claims, so no slot a level leaves portable passes as a comparison of the
// portable kernel with itself.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "dsp/cpu.h"
#include "dsp/kernel_levels.h"

namespace tessera_test {

// The slots a level claims to have twins for.
struct level_claim {
  const char* level;
  std::vector<std::string> slots;
};

// Fails when a level the machine runs claims a slot it leaves as the level
// below has it, or replaces a slot it does not claim (which the comparisons
// would then cover without anyone saying so); prints which slots each level
// replaced, that is which twins the family's comparisons tested there.
template <class Table, class Init>
void expect_levels_replace_their_claims(const char* family, Init init,
                                        const std::vector<std::string>& slot_names,
                                        const std::vector<level_claim>& claims) {
  ASSERT_EQ(slot_pointers(Table{}).size(), slot_names.size()) << family << ": slot names";
  for (const level_claim& claim : claims) {
    const bool known = std::any_of(
        std::begin(tessera::kCpuLevels), std::end(tessera::kCpuLevels),
        [&](const tessera::cpu_level& l) { return claim.level == std::string(l.name); });
    EXPECT_TRUE(known) << family << ": no level named " << claim.level;
  }
  for (const level_slots& done : replaced_by_level<Table>(init)) {
    std::vector<std::string> claimed;
    for (const level_claim& claim : claims)
      if (done.level.name == claim.level) claimed = claim.slots;
    std::string tested;
    for (size_t i : done.replaced) {
      tested += " " + slot_names[i];
      EXPECT_NE(std::find(claimed.begin(), claimed.end(), slot_names[i]), claimed.end())
          << family << ": " << done.level.name << " replaces " << slot_names[i]
          << " without claiming it";
    }
    for (const std::string& slot : claimed) {
      const auto at = std::find(slot_names.begin(), slot_names.end(), slot);
      ASSERT_NE(at, slot_names.end()) << family << ": no slot named " << slot;
      const size_t index = static_cast<size_t>(at - slot_names.begin());
      EXPECT_NE(std::find(done.replaced.begin(), done.replaced.end(), index), done.replaced.end())
          << family << ": " << done.level.name << " claims " << slot
          << " but leaves the kernel of the level below in that slot";
    }
    std::printf("[ twins    ] %s at %s:%s\n", family, done.level.name.c_str(),
                tested.empty() ? " (no slot replaced)" : tested.c_str());
  }
}

}  // namespace tessera_test
