// Compression calls: start, feed rows or raw planes, markers, finish and
// tables-only datastreams. The calls themselves are exported through tessera.h.
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

namespace tessera {

// Fills the caller's progress counters (if a hook is installed) and calls it.
void report_compress_progress(jpeg_compressor* obj, int32_t units_done, int32_t units_total);

}  // namespace tessera
