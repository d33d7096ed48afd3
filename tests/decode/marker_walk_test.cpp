// tessera_walk_markers, the walk as an API call: the segments it visits and
// the lengths it gives, entropy-coded data (stuffed zeros, restarts, fill)
// passed over, a walk started inside a scan, and each way a walk ends.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "tessera/tessera.h"

namespace {

struct walk_log {
  std::vector<uint8_t> data;
  size_t at = 0;
  std::vector<std::pair<int, size_t>> visited;  // marker, length after the length field
  int stop_at = -1;                             // a marker whose visit stops the walk
};

int next_byte(void* context) {
  walk_log& log = *static_cast<walk_log*>(context);
  return log.at < log.data.size() ? log.data[log.at++] : -1;
}

int visit(void* context, int marker, size_t length) {
  walk_log& log = *static_cast<walk_log*>(context);
  log.visited.emplace_back(marker, length);
  for (size_t i = 0; i < length; i++)
    if (next_byte(context) < 0) return TESSERA_WALK_STOP;
  if (marker == log.stop_at) return TESSERA_WALK_STOP;
  return marker == 0xDA ? TESSERA_WALK_SCAN_DATA : TESSERA_WALK_NEXT_SEGMENT;
}

using bytes = std::vector<uint8_t>;

// SOI, a COM of 3 bytes, an APP0 of 1, a scan header of 2, entropy
// data with a stuffed zero, a restart marker and fill bytes, then a second
// scan header and EOI.
const bytes kStream = {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x05, 'a',  'b',  'c',  0xFF, 0xE0, 0x00,
                       0x03, 0x01, 0xFF, 0xDA, 0x00, 0x04, 0x01, 0x02, 0x12, 0xFF, 0x00, 0x34,
                       0xFF, 0xD3, 0x56, 0xFF, 0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xD9};

struct walk_case {
  const char* name;
  bytes data;
  int in_scan;
  int stop_at;
  int result;
  std::vector<std::pair<int, size_t>> visited;
};

TEST(MarkerWalk, VisitsTheSegmentsAndEndsAsTheDataSay) {
  const walk_case cases[] = {
      {"whole stream",
       kStream,
       0,
       -1,
       TESSERA_WALK_REACHED_EOI,
       {{0xFE, 3}, {0xE0, 1}, {0xDA, 2}, {0xDA, 0}}},
      {"stopped by the visitor", kStream, 0, 0xE0, TESSERA_WALK_STOPPED, {{0xFE, 3}, {0xE0, 1}}},
      {"started in a scan",
       bytes{0x11, 0xFF, 0x00, 0xFF, 0xD0, 0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xD9},
       1,
       -1,
       TESSERA_WALK_REACHED_EOI,
       {{0xDA, 0}}},
      {"not a JPEG", bytes{0xFF, 0xD9}, 0, -1, TESSERA_WALK_NOT_JPEG, {}},
      {"cut short",
       bytes(kStream.begin(), kStream.begin() + 24),
       0,
       -1,
       TESSERA_WALK_ENDED,
       {{0xFE, 3}, {0xE0, 1}, {0xDA, 2}}},
      {"bad length", bytes{0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x01}, 0, -1, TESSERA_WALK_BAD_LENGTH, {}},
      {"empty", bytes{}, 0, -1, TESSERA_WALK_NOT_JPEG, {}},
  };
  for (const walk_case& c : cases) {
    walk_log log;
    log.data = c.data;
    log.stop_at = c.stop_at;
    EXPECT_EQ(tessera_walk_markers(next_byte, visit, &log, c.in_scan), c.result) << c.name;
    EXPECT_EQ(log.visited, c.visited) << c.name;
  }
}

TEST(MarkerWalk, RefusesMissingCallbacks) {
  walk_log log;
  log.data = kStream;
  EXPECT_EQ(tessera_walk_markers(nullptr, visit, &log, 0), TESSERA_WALK_INVALID_ARGUMENT);
  EXPECT_EQ(tessera_walk_markers(next_byte, nullptr, &log, 0), TESSERA_WALK_INVALID_ARGUMENT);
  EXPECT_EQ(log.at, 0u);
}

}  // namespace
