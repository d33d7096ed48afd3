// In-memory data sources for decompression tests: one that serves a buffer
// the way the standard stdio source serves a file, and one that suspends
// before every single byte, for exercising every resume point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessera/tessera.h"

namespace tessera_test {

// Serves `size` bytes (owned by the caller, which keeps them alive) in chunks
// of at most `chunk` bytes (0 = everything in one chunk). Never suspends:
// like the standard source it warns "Premature end of JPEG file" and supplies
// an EOI marker at the end of the data (and raises "Empty input file" when
// there are no bytes at all). The record must outlive its use by the object.
struct memory_source {
  jpeg_input_source base;  // first, so that &base serves as obj->source
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t chunk = 0;
  size_t position = 0;  // bytes handed out so far
  int fill_calls = 0;
  int eoi_inserted = 0;  // synthetic EOI markers supplied at the end
  int32_t skipped = 0;   // total bytes skipped through skip_bytes
  int init_calls = 0;
  int term_calls = 0;

  memory_source(const uint8_t* bytes, size_t count, size_t chunk_size = 0);
  explicit memory_source(const std::vector<uint8_t>& bytes, size_t chunk_size = 0)
      : memory_source(bytes.data(), bytes.size(), chunk_size) {}
  memory_source(const memory_source&) = delete;
  memory_source& operator=(const memory_source&) = delete;

  void attach(jpeg_decompressor* obj) { obj->source = &base; }
  // Starts over from the first byte (for reading the data again).
  void rewind();
};

// Hands the data out one byte at a time: every fill_buffer call (the
// library has used up what it was given) returns false, and the repeated call
// then finds one more byte after the position the library last wrote back.
// So each byte costs one suspension, and every resume point of the library
// is exercised. fill_buffer never returns true before the end of the data,
// since a true return would move next_byte past the library's resume point.
// At the end of the data it behaves like memory_source (warning and
// synthetic EOI).
struct suspending_source {
  jpeg_input_source base;
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t available = 0;  // bytes made available so far
  long suspensions = 0;  // fills refused
  int eoi_inserted = 0;
  uint8_t eoi[2] = {0xFF, 0xD9};
  int term_calls = 0;

  suspending_source(const uint8_t* bytes, size_t count);
  explicit suspending_source(const std::vector<uint8_t>& bytes)
      : suspending_source(bytes.data(), bytes.size()) {}
  suspending_source(const suspending_source&) = delete;
  suspending_source& operator=(const suspending_source&) = delete;

  void attach(jpeg_decompressor* obj) { obj->source = &base; }
  // Offset of the source's next_byte in the data (when it points there).
  size_t consumed() const;
};

// Reads a whole file into memory (empty vector when it cannot be read).
std::vector<uint8_t> read_file(const char* path);

}  // namespace tessera_test
