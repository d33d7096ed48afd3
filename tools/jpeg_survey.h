// A cheap walk over the markers of a JPEG file: frame, tables, restart
// interval and scans, found by reading marker segments and skipping the
// entropy-coded data up to the next marker. Nothing is decoded and memory
// stays a few tens of kilobytes whatever the file declares; info describes
// files with it and the other commands check limits with it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tessera_tool {

struct survey_scan {
  std::vector<int> component_ids;
  int Ss = 0, Se = 63, Ah = 0, Al = 0;
};

struct jpeg_survey {
  int frame_marker = -1;  // 0xC0..0xCF, -1 before a frame header
  uint32_t width = 0, height = 0;
  int component_count = 0;
  std::vector<int> quant_tables;  // slot + 16 x precision
  std::vector<int> huff_tables;   // class << 4 | slot
  uint32_t restart_interval = 0;
  std::vector<survey_scan> scans;
  bool reached_end = false;  // an end-of-image marker was found
  std::string problem;       // why the walk stopped early, if it did
};

// Bytes from a buffer first (what a library source has read ahead), then
// from a stream.
struct survey_input {
  const uint8_t* next = nullptr;
  size_t left = 0;
  FILE* file = nullptr;
};

// Walks from the start of a JPEG file (`in_scan` false) or from just after
// a scan header (`in_scan` true: entropy-coded data comes first). Stops at
// the end-of-image marker, at the end of the data, at a malformed segment
// (recorded in `problem`), or once more than `scan_limit` scans were seen
// (0: no limit).
void survey_markers(survey_input& in, bool in_scan, long scan_limit, jpeg_survey& out);

}  // namespace tessera_tool
