// A walk over the markers of a datastream that decodes nothing: marker
// segments are stepped over by their lengths and entropy-coded data are
// skipped up to the next marker, so it costs a pass over the bytes whatever
// the frame declares. The one-call API counts scans with it before it
// decodes; the tessera tool describes files and checks its limits with it.
#pragma once

#include <cstddef>

namespace tessera {

// What a byte source returns at the end of its data (bytes are 0..255).
inline constexpr int kWalkEnd = -1;

// Skips entropy-coded data: returns the code of the first marker that is not
// a stuffed zero, a restart marker or fill, or kWalkEnd. `next` returns the
// next byte or kWalkEnd.
template <class Next>
int skip_entropy_data(Next& next) {
  int c = next();
  for (;;) {
    while (c != 0xFF) {
      if (c == kWalkEnd) return kWalkEnd;
      c = next();
    }
    do c = next();
    while (c == 0xFF);
    if (c == kWalkEnd) return kWalkEnd;
    if (c != 0 && (c < 0xD0 || c > 0xD7)) return c;
    c = next();
  }
}

// The next marker between segments, tolerating stray bytes before it.
template <class Next>
int next_marker(Next& next) {
  int c = next();
  while (c != 0xFF) {
    if (c == kWalkEnd) return kWalkEnd;
    c = next();
  }
  do c = next();
  while (c == 0xFF);
  return c;
}

// How the walk goes on after a segment.
enum class walk_step {
  stop,          // end the walk here
  next_segment,  // on to the next marker
  scan_data,     // the segment was a scan header: skip its data first
};

enum class walk_result {
  not_jpeg,     // the data do not start with SOI
  ended,        // the data ended
  reached_eoi,  // an EOI marker was found
  bad_length,   // a segment length below 2
  stopped,      // the visitor said stop
};

// Walks from the start of a datastream (`in_scan` false) or from just after
// a scan header (`in_scan` true: entropy-coded data come first). For every
// marker segment, visit(marker, length) gets the segment's length after its
// length field; it must consume exactly that many bytes through `next` (or
// stop) and says how the walk goes on.
template <class Next, class Visit>
walk_result walk_markers(Next& next, bool in_scan, Visit&& visit) {
  if (!in_scan && (next() != 0xFF || next() != 0xD8)) return walk_result::not_jpeg;
  for (;;) {
    const int marker = in_scan ? skip_entropy_data(next) : next_marker(next);
    in_scan = false;
    if (marker == kWalkEnd) return walk_result::ended;
    if (marker == 0xD9) return walk_result::reached_eoi;
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    const int high = next();
    const int low = next();
    if (low == kWalkEnd) return walk_result::ended;
    const size_t length = static_cast<size_t>(high << 8 | low);
    if (length < 2) return walk_result::bad_length;
    switch (visit(marker, length - 2)) {
      case walk_step::stop:
        return walk_result::stopped;
      case walk_step::scan_data:
        in_scan = true;
        break;
      case walk_step::next_segment:
        break;
    }
  }
}

}  // namespace tessera
