// The memory source and sink. The source serves the caller's buffer in one
// piece and, like the standard source, turns the end of the data into a
// warning and a synthetic EOI; the sink doubles its buffer when it is full.
#include "frame/memory_streams.h"

#include <algorithm>
#include <cstdlib>

#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/lifecycle.h"

namespace tessera {
namespace {

// What the source supplies once the caller's bytes are used up.
constexpr uint8_t kEndOfImage[2] = {0xFF, 0xD9};

memory_source* source_of(jpeg_decompressor* obj) {
  return reinterpret_cast<memory_source*>(obj->source);
}

memory_sink* sink_of(jpeg_compressor* obj) { return reinterpret_cast<memory_sink*>(obj->sink); }

void init_source(jpeg_decompressor* obj) {
  // Every datastream read with this source starts again at the first byte.
  memory_source* src = source_of(obj);
  src->pub.next_byte = src->data;
  src->pub.bytes_left = src->size;
}

// Called only when the caller's bytes are used up (all of them are
// available from the start).
jpeg_bool fill_input_buffer(jpeg_decompressor* obj) {
  memory_source* src = source_of(obj);
  if (src->size == 0) raise_error(obj, msg::empty_input_file);
  warn(obj, msg::premature_eof);
  // A synthetic EOI lets decoding end cleanly; missing data decode as the
  // entropy decoder's fill.
  src->pub.next_byte = kEndOfImage;
  src->pub.bytes_left = sizeof(kEndOfImage);
  return 1;
}

void skip_input_data(jpeg_decompressor* obj, int32_t count) {
  if (count <= 0) return;
  memory_source* src = source_of(obj);
  const size_t n = static_cast<size_t>(count);
  if (n > src->pub.bytes_left) {
    // Skipping past the end: one warning and an EOI, which stays unskipped
    // so that the marker reader finds the end of the image.
    fill_input_buffer(obj);
    return;
  }
  src->pub.next_byte += n;
  src->pub.bytes_left -= n;
}

void term_source(jpeg_decompressor*) {}

// Replaces the sink's allocation by one of `capacity` bytes holding the
// first `kept` bytes of the old one; the caller's *buffer follows at once.
void resize_sink(jpeg_compressor* obj, size_t capacity, size_t kept) {
  memory_sink* dst = sink_of(obj);
  auto* grown = static_cast<uint8_t*>(std::realloc(dst->data, capacity));
  if (grown == nullptr) {
    // The old buffer is still valid and still in *buffer for the caller.
    raise_error(obj, msg::out_of_memory, 10);
    return;
  }
  dst->data = grown;
  dst->capacity = capacity;
  *dst->buffer = grown;
  dst->pub.next_byte = grown + kept;
  dst->pub.space_left = capacity - kept;
}

void init_sink(jpeg_compressor* obj) {
  // A fresh buffer per image: the previous image's buffer belongs to the
  // caller now and is never reused or freed here.
  memory_sink* dst = sink_of(obj);
  dst->data = nullptr;
  dst->capacity = 0;
  *dst->buffer = nullptr;
  *dst->size = 0;
  resize_sink(obj, kMemorySinkInitialSize, 0);
}

jpeg_bool flush_output_buffer(jpeg_compressor* obj) {
  memory_sink* dst = sink_of(obj);
  const size_t used = dst->capacity;  // flush_buffer is called when the buffer is full
  if (used > SIZE_MAX / 2) {
    raise_error(obj, msg::out_of_memory, 11);
    return 0;
  }
  *dst->size = used;
  resize_sink(obj, used * 2, used);
  return 1;
}

void term_sink(jpeg_compressor* obj) {
  memory_sink* dst = sink_of(obj);
  const size_t used = dst->capacity - dst->pub.space_left;
  *dst->size = used;
  // The caller keeps the buffer: give back the unused part of the last
  // doubling (if the system cannot, the larger buffer serves as well).
  if (used != 0 && used < dst->capacity) {
    auto* fitted = static_cast<uint8_t*>(std::realloc(dst->data, used));
    if (fitted != nullptr) {
      dst->data = fitted;
      dst->capacity = used;
      *dst->buffer = fitted;
    }
  }
  dst->pub.next_byte = nullptr;
  dst->pub.space_left = 0;
}

}  // namespace

bool is_memory_sink(const jpeg_output_sink* sink) {
  return sink->flush_buffer == flush_output_buffer;
}

void reserve_sink_room(jpeg_compressor* obj, size_t bytes) {
  if (obj->sink == nullptr || !is_memory_sink(obj->sink)) return;
  memory_sink* dst = sink_of(obj);
  if (dst->pub.space_left >= bytes) return;
  const size_t used = dst->capacity - dst->pub.space_left;
  if (bytes > SIZE_MAX / 2 - used) {
    raise_error(obj, msg::out_of_memory, 11);
    return;
  }
  *dst->size = used;
  resize_sink(obj, std::max(dst->capacity * 2, used + bytes), used);
}

}  // namespace tessera

using namespace tessera;

TESSERA_API void tessera_memory_source(jpeg_decompressor* obj, const uint8_t* data, size_t size) {
  TESSERA_API_GUARD(obj);
  // A source record left by another kind of source is not reused: its
  // layout is not ours. A new record costs a few bytes of the long-lived pool.
  if (obj->source == nullptr || obj->source->init != init_source) {
    memory_source* src = alloc_small<memory_source>(obj, POOL_LONG_LIVED);
    if (src == nullptr) return;  // only when a caller's on_fatal returned
    obj->source = &src->pub;
  }
  memory_source* src = source_of(obj);
  src->pub.init = init_source;
  src->pub.fill_buffer = fill_input_buffer;
  src->pub.skip_bytes = skip_input_data;
  src->pub.resync = jpeg_resync_to_restart;
  src->pub.term = term_source;
  // No data at all reads as an empty input file.
  src->data = data;
  src->size = data != nullptr ? size : 0;
  src->pub.next_byte = src->data;
  src->pub.bytes_left = src->size;
}

TESSERA_API void tessera_memory_sink(jpeg_compressor* obj, uint8_t** buffer, size_t* size) {
  TESSERA_API_GUARD(obj);
  if (!require_argument(obj, buffer != nullptr && size != nullptr,
                        "buffer and size must not be NULL"))
    return;
  if (obj->sink == nullptr || obj->sink->init != init_sink) {
    memory_sink* dst = alloc_small<memory_sink>(obj, POOL_LONG_LIVED);
    if (dst == nullptr) return;
    obj->sink = &dst->pub;
  }
  memory_sink* dst = sink_of(obj);
  dst->pub.init = init_sink;
  dst->pub.flush_buffer = flush_output_buffer;
  dst->pub.term = term_sink;
  dst->pub.next_byte = nullptr;
  dst->pub.space_left = 0;
  dst->buffer = buffer;
  dst->size = size;
  dst->data = nullptr;
  dst->capacity = 0;
}
