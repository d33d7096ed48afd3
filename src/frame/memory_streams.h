// The memory source and sink (tessera_memory_source, tessera_memory_sink):
// the standard streams' behaviour over a caller's byte buffer and over a
// buffer that grows as the datastream is written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessera/tessera.h"

namespace tessera {

// The public source first, so that a pointer to it serves as obj->source.
// The caller's bytes are served in place, never copied.
struct memory_source {
  jpeg_input_source pub;
  const uint8_t* data;
  size_t size;
};

// The growing output buffer is obtained with malloc, not from the object's
// pools, because it is handed to the caller, who frees it with tessera_free.
// *buffer always names the current allocation (also after an error), so the
// caller can always free what it sees there.
struct memory_sink {
  jpeg_output_sink pub;
  uint8_t** buffer;  // caller's variables: the buffer and the bytes written
  size_t* size;
  uint8_t* data;  // current allocation of this image, or null
  size_t capacity;
};

inline constexpr size_t kMemorySinkInitialSize = 4096;

// Whether `sink` is the memory sink, which never suspends (it grows).
bool is_memory_sink(const jpeg_output_sink* sink);

// Makes room for `bytes` more in the compressor's sink when it is the
// memory sink (others are the caller's and left as they are): one growth
// for output whose size is known, instead of doublings that copy it.
void reserve_sink_room(jpeg_compressor* obj, size_t bytes);

}  // namespace tessera
