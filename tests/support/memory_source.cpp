// In-memory data sources for decompression tests (see memory_source.h).
#include "memory_source.h"

#include <cstdio>

#include "frame/errors.h"

namespace tessera_test {
namespace {

// Two sources feed a caller's bytes to the decompressor through callbacks that cast obj->source
// back to the record. memory_source hands out chunks and moves position past each one, while
// suspending_source refuses a fill and widens its window by one byte for the retry. Both answer
// the end of non-empty data with a warning and a two-byte EOI marker, so a truncated stream still
// terminates.
const uint8_t kEoi[2] = {0xFF, 0xD9};

memory_source* mem_of(jpeg_decompressor* obj) {
  return reinterpret_cast<memory_source*>(obj->source);
}

void mem_init(jpeg_decompressor* obj) { mem_of(obj)->init_calls++; }

jpeg_bool mem_fill(jpeg_decompressor* obj) {
  memory_source* src = mem_of(obj);
  src->fill_calls++;
  if (src->position >= src->size) {
    if (src->size == 0) tessera::raise_error(obj, tessera::msg::empty_input_file);
    tessera::warn(obj, tessera::msg::premature_eof);
    src->eoi_inserted++;
    src->base.next_byte = kEoi;
    src->base.bytes_left = 2;
    return 1;
  }
  size_t n = src->size - src->position;
  // Ten bytes with chunk 4 go out as 4, 4 and 2; the fill after that supplies the EOI marker.
  if (src->chunk != 0 && n > src->chunk) n = src->chunk;
  src->base.next_byte = src->data + src->position;
  src->base.bytes_left = n;
  src->position += n;
  return 1;
}

void mem_skip(jpeg_decompressor* obj, int32_t count) {
  memory_source* src = mem_of(obj);
  if (count <= 0) return;
  src->skipped += count;
  size_t left = static_cast<size_t>(count);
  // A skip may cross chunks. With 3 bytes left, chunk 4 and a count of 10, left falls to 7 and
  // then 3, and the last chunk keeps 1 byte. Past the end of the data each refill brings two EOI
  // bytes, so the loop still finishes.
  while (left > src->base.bytes_left) {
    left -= src->base.bytes_left;
    src->base.bytes_left = 0;
    mem_fill(obj);
  }
  src->base.next_byte += left;
  src->base.bytes_left -= left;
}

void mem_term(jpeg_decompressor* obj) { mem_of(obj)->term_calls++; }

suspending_source* sus_of(jpeg_decompressor* obj) {
  return reinterpret_cast<suspending_source*>(obj->source);
}

jpeg_bool sus_fill(jpeg_decompressor* obj) {
  suspending_source* src = sus_of(obj);
  if (src->available >= src->size) {
    tessera::warn(obj, tessera::msg::premature_eof);
    src->eoi_inserted++;
    src->base.next_byte = src->eoi;
    src->base.bytes_left = 2;
    return 1;
  }
  // Refuse, and let the repeated call find one more byte after the position
  // the library last wrote back (next_byte is that position: a false return
  // makes the library drop whatever it read past it).
  src->suspensions++;
  src->available++;
  // Measured from next_byte rather than set to 1, because the library may have backed up. If it
  // resumes at offset 3 and available has just become 6, it gets 3 bytes to read again.
  src->base.bytes_left = static_cast<size_t>(src->data + src->available - src->base.next_byte);
  return 0;
}

void sus_skip(jpeg_decompressor* obj, int32_t count) {
  suspending_source* src = sus_of(obj);
  if (count <= 0) return;
  size_t pos = src->consumed() + static_cast<size_t>(count);
  if (pos > src->size) pos = src->size;
  // Skipped bytes count as already offered, which keeps bytes_left from wrapping below zero. From
  // offset 5, a skip of 10 sets both pos and available to 15, and the next fill offers byte 15.
  if (pos > src->available) src->available = pos;
  src->base.next_byte = src->data + pos;
  src->base.bytes_left = src->available - pos;
}

void sus_init(jpeg_decompressor*) {}
void sus_term(jpeg_decompressor* obj) { sus_of(obj)->term_calls++; }

}  // namespace

memory_source::memory_source(const uint8_t* bytes, size_t count, size_t chunk_size)
    : data(bytes), size(count), chunk(chunk_size) {
  // With no bytes at the start, the library has to call mem_fill for its first one.
  base.next_byte = nullptr;
  base.bytes_left = 0;
  base.init = mem_init;
  base.fill_buffer = mem_fill;
  base.skip_bytes = mem_skip;
  base.resync = jpeg_resync_to_restart;
  base.term = mem_term;
}

void memory_source::rewind() {
  // Only the reading position goes back; the counters keep adding up over repeated reads.
  position = 0;
  base.next_byte = nullptr;
  base.bytes_left = 0;
}

suspending_source::suspending_source(const uint8_t* bytes, size_t count)
    : data(bytes), size(count) {
  base.next_byte = bytes;
  base.bytes_left = 0;
  base.init = sus_init;
  base.fill_buffer = sus_fill;
  base.skip_bytes = sus_skip;
  base.resync = jpeg_resync_to_restart;
  base.term = sus_term;
}

size_t suspending_source::consumed() const {
  if (base.next_byte >= data && base.next_byte <= data + size)
    return static_cast<size_t>(base.next_byte - data);
  return size;  // positioned in the synthetic EOI
}

std::vector<uint8_t> read_file(const char* path) {
  std::vector<uint8_t> bytes;
  FILE* f = std::fopen(path, "rb");
  if (!f) return bytes;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  return bytes;
}

}  // namespace tessera_test
