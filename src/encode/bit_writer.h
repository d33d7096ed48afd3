// Bit output shared by the sequential and the progressive Huffman encoders:
// codes gather in a 64-bit accumulator that is emptied a word at a time into
// the sink's buffer, with a 0x00 stuffed after every 0xFF data byte.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tessera/tessera.h"

namespace tessera {

// Where the bytes go while an encoder call runs: copies of the sink's
// next_byte/space_left, written back by commit_sink.
struct byte_output {
  uint8_t* next;
  size_t space;
  jpeg_compressor* obj;
  bool suspension_fatal;  // a refusing sink is message 24 instead of false
};

// The bits not yet stored: the low 64 - free_bits bits of `acc` (bits above
// them are stale and shift out), with the output position. Kept apart from
// the byte output, whose address the byte-wise path takes, so the coding
// loops can hold all of it in registers; `out` is brought up to date
// around every byte-wise store and by sync_output.
struct bit_writer {
  uint64_t acc;
  int32_t free_bits;  // 1..64
  uint8_t* next;
  size_t space;
  byte_output* out;
};

// A word of stuffed output takes at most 16 bytes; with more room than that
// the buffer cannot fill up inside a word, so flush_buffer is called at
// exactly the byte where the sink's room runs out, as a byte-wise writer would.
inline constexpr size_t kWordStoreRoom = 16;

// Stores the bytes of `word` (most significant first) one at a time, with
// stuffing and sink flushes. Returns false when the sink suspended.
bool store_bytes_slow(byte_output& o, uint64_t word, int32_t count);

// Stores one byte with no stuffing (markers); false when the sink suspended.
bool store_marker_byte(byte_output& o, uint8_t byte);

// Stores `count` bytes as they are (already stuffed); false when the sink
// suspended.
bool store_raw_bytes(byte_output& o, const uint8_t* bytes, size_t count);

inline void open_output(byte_output& o, jpeg_compressor* obj, bool suspension_fatal) {
  o.next = obj->sink->next_byte;
  o.space = obj->sink->space_left;
  o.obj = obj;
  o.suspension_fatal = suspension_fatal;
}

// Copies the output position back into the sink.
inline void commit_sink(const byte_output& o) {
  o.obj->sink->next_byte = o.next;
  o.obj->sink->space_left = o.space;
}

inline void begin_bits(bit_writer& w, byte_output* out, uint64_t pending, int32_t count) {
  w.acc = pending;
  w.free_bits = 64 - count;
  w.next = out->next;
  w.space = out->space;
  w.out = out;
}

// The writer's position into its byte output.
inline void sync_output(bit_writer& w) {
  w.out->next = w.next;
  w.out->space = w.space;
}

// The byte output's position into the writer.
inline void resync_writer(bit_writer& w) {
  w.next = w.out->next;
  w.space = w.out->space;
}

inline bool store_bytes_through(bit_writer& w, uint64_t word, int32_t count) {
  sync_output(w);
  const bool stored = store_bytes_slow(*w.out, word, count);
  resync_writer(w);
  return stored;
}

// A marker byte (no stuffing) at the writer's position.
inline bool put_marker_byte(bit_writer& w, uint8_t byte) {
  sync_output(w);
  const bool stored = store_marker_byte(*w.out, byte);
  resync_writer(w);
  return stored;
}

inline int32_t pending_bit_count(const bit_writer& w) { return 64 - w.free_bits; }

// True when some byte of x is 0xFF.
inline bool has_ff_byte(uint64_t x) {
  constexpr uint64_t kLow = 0x0101010101010101u, kHigh = 0x8080808080808080u;
  return ((~x - kLow) & x & kHigh) != 0;
}

inline void store_be64(uint8_t* p, uint64_t word) {
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  std::memcpy(p, &word, 8);
}

inline bool store_word(bit_writer& w, uint64_t word) {
  if (w.space > kWordStoreRoom && !has_ff_byte(word)) [[likely]] {
    store_be64(w.next, word);
    w.next += 8;
    w.space -= 8;
    return true;
  }
  return store_bytes_through(w, word, 8);
}

// Appends the `length` low bits of `bits` (length 0..32; no bits above
// them may be set). False when the sink suspended.
inline bool put_bits(bit_writer& w, uint64_t bits, int32_t length) {
  if (length < w.free_bits) [[likely]] {
    w.acc = (w.acc << length) | bits;
    w.free_bits -= length;
    return true;
  }
  const int32_t spill = length - w.free_bits;
  const uint64_t word = (w.acc << w.free_bits) | (bits >> spill);
  w.acc = bits;
  w.free_bits = 64 - spill;
  return store_word(w, word);
}

// Appends all 64 bits of `bits`: the pending bits and the top of `bits`
// make one word, and the rest of `bits` is pending as before.
inline bool put_word(bit_writer& w, uint64_t bits) {
  const int32_t pending = 64 - w.free_bits;
  if (pending == 0) return store_word(w, bits);
  const uint64_t word = (w.acc << w.free_bits) | (bits >> pending);
  w.acc = bits;  // the low `pending` bits wait; the ones above are stale
  return store_word(w, word);
}

// Writes the whole bytes among the pending bits, leaving at most 7.
inline bool flush_whole_bytes(bit_writer& w) {
  const int32_t count = (64 - w.free_bits) >> 3;  // at most 7, as free_bits >= 1
  if (count == 0) return true;
  const uint64_t word = w.acc << w.free_bits;  // pending bits at the top
  w.free_bits += count * 8;
  const uint64_t taken = word & ~(~uint64_t{0} >> (count * 8));
  if (w.space > kWordStoreRoom && !has_ff_byte(taken)) {
    // Only the top `count` bytes are output; the rest of the store lands in
    // room that the next write overwrites.
    store_be64(w.next, word);
    w.next += count;
    w.space -= static_cast<size_t>(count);
    return true;
  }
  return store_bytes_through(w, word, count);
}

// Completes the last byte with 1-bits and writes it; the partial-byte
// leftover is dropped.
inline bool pad_to_byte(bit_writer& w) {
  if (!put_bits(w, 0x7F, 7)) return false;
  if (!flush_whole_bytes(w)) return false;
  w.free_bits = 64;
  w.acc = 0;
  return true;
}

}  // namespace tessera
