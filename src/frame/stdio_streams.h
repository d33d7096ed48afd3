// The standard source and sink over caller-opened C streams (jpeg_stdio_src,
// jpeg_stdio_dest). Neither suspends: end of input becomes a warning and a
// synthetic EOI marker, and a failed write is fatal.
#pragma once

#include <cstddef>
#include <cstdio>

#include "tessera/tessera.h"

namespace tessera {

inline constexpr size_t kStdioBufferSize = 4096;

// The public source first, so that a pointer to it serves as obj->source.
struct stdio_source {
  jpeg_input_source pub;
  FILE* stream;
  uint8_t* buffer;     // kStdioBufferSize bytes, long-lived
  jpeg_bool at_start;  // no byte read yet from the current datastream
};

struct stdio_sink {
  jpeg_output_sink pub;
  FILE* stream;
  uint8_t* buffer;  // kStdioBufferSize bytes, a fresh one per image
};

// Whether `sink` is the standard-stream sink, which never suspends.
bool is_stdio_sink(const jpeg_output_sink* sink);

}  // namespace tessera
