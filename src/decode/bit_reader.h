// Bit reader shared by the sequential and the progressive Huffman decoder:
// a 64-bit bit buffer over the entropy-coded bytes of the input source, with
// a wide refill for plain data and a byte-wise one near markers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tessera/tessera.h"

namespace tessera {

inline constexpr int32_t LOOKAHEAD_BITS = 8;
inline constexpr int32_t BIT_BUFFER_BITS = 64;
// A refill adds whole bytes until at least 56 bits are buffered (56 to 63),
// so that one more byte never fits.
inline constexpr int32_t REFILL_TARGET = BIT_BUFFER_BITS - 8;
// Past the end of a segment zero bits are supplied 25 at a time. The step
// decides how many whole bytes a restart finds still buffered (and counts as
// skipped), so it is kept at the width the byte-wise reader always had.
inline constexpr int32_t ZERO_FILL_BITS = 25;
// With this many bits buffered any code (at most 16 bits) and its value bits
// (at most 15) are present: the fast paths consume them without a refill,
// and therefore never reach the zero fill.
inline constexpr int32_t SAFE_BITS = 32;

// Working state of the bit reader while one MCU is decoded; the decoders copy
// it into locals at the start of an MCU and write it back only at the end.
struct bit_reader {
  const uint8_t* next_byte;
  size_t bytes_left;
  // The unread bits are the top bit_count bits, oldest highest; the bits
  // below them are zero. Taking bits is a left shift, so the next symbol's
  // lookup index never waits for the bit count.
  uint64_t bit_buffer;
  int32_t bit_count;
  jpeg_decompressor* decompressor;
};

// The next n buffered bits (1 <= n <= 32, n <= bit_count), not consumed.
inline uint32_t peek_bits(const bit_reader& br, int32_t n) {
  return static_cast<uint32_t>(br.bit_buffer >> (BIT_BUFFER_BITS - n));
}

// Consumes n buffered bits (n <= bit_count).
inline void drop_bits(bit_reader& br, int32_t n) {
  br.bit_buffer <<= n;
  br.bit_count -= n;
}

// Takes the next n buffered bits (1 <= n <= 32); the caller has made sure
// they are there.
inline int32_t take_bits(bit_reader& br, int32_t n) {
  const int32_t bits = static_cast<int32_t>(peek_bits(br, n));
  drop_bits(br, n);
  return bits;
}

// Tops the bit buffer up to REFILL_TARGET bits, or to what is left before a
// marker; when a marker ends the segment short of min_bits, warns once and
// supplies zero bits. On true the new state is in reader; false means the
// source suspended and nothing was stored.
bool refill_bit_buffer(bit_reader* reader, uint64_t bit_buffer, int32_t bit_count,
                       int32_t min_bits);

// The out-of-line refill gets a copy of the reader, so that the caller's own
// reader never has its address taken and stays in registers.
inline bool refill_copy(bit_reader& br, int32_t min_bits) {
  bit_reader copy = br;
  if (!refill_bit_buffer(&copy, br.bit_buffer, br.bit_count, min_bits)) return false;
  br = copy;
  return true;
}

// True when one of the eight bytes of w is 0xFF (a zero byte of ~w).
inline bool has_ff_byte(uint64_t w) {
  const uint64_t x = ~w;
  return ((x - 0x0101010101010101u) & ~x & 0x8080808080808080u) != 0;
}

inline uint64_t load_big_endian64(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  return w;
}

// The refill with its common case inline: when the next eight bytes of the
// buffer hold no 0xFF (so neither a stuffed byte nor a marker) and no marker
// is pending, the bytes the byte-wise refill would append are taken at once.
// Both reach the same bit count, so the reader's state never depends on how
// the source splits its data.
inline bool fill_bits(bit_reader& br, int32_t min_bits) {
  if (br.bytes_left >= 8 && br.decompressor->pending_marker == 0) {
    const uint64_t w = load_big_endian64(br.next_byte);
    if (!has_ff_byte(w)) {
      const int32_t n = (BIT_BUFFER_BITS - 1 - br.bit_count) >> 3;
      if (n > 0) {
        br.bit_buffer |= (w >> (BIT_BUFFER_BITS - 8 * n))
                         << (BIT_BUFFER_BITS - 8 * n - br.bit_count);
        br.next_byte += n;
        br.bytes_left -= static_cast<size_t>(n);
        br.bit_count += 8 * n;
      }
      return true;
    }
  }
  return refill_copy(br, min_bits);
}

// Tops the bit buffer up to 56..63 bits whenever the next eight bytes hold
// no 0xFF and no marker is pending, however many bits are still buffered;
// otherwise leaves it to fill_bits. Bytes are taken exactly as fill_bits
// takes them, so only where refills happen changes, never what they read.
inline void top_up_bits(bit_reader& br) {
  if (br.bytes_left >= 8 && br.decompressor->pending_marker == 0) {
    const uint64_t w = load_big_endian64(br.next_byte);
    if (!has_ff_byte(w)) {
      const int32_t n = (BIT_BUFFER_BITS - 1 - br.bit_count) >> 3;
      const int32_t filled = br.bit_count + 8 * n;  // 56..63
      br.bit_buffer |= (w >> br.bit_count) & ~(~uint64_t{0} >> filled);
      br.next_byte += n;
      br.bytes_left -= static_cast<size_t>(n);
      br.bit_count = filled;
    }
  }
}

// Makes sure n bits are buffered; false when the source suspended.
inline bool need_bits(bit_reader& br, int32_t n) { return br.bit_count >= n || fill_bits(br, n); }

// Sign extension of value bits as two tables: a value r of s bits below
// 2^(s-1) is negative and becomes r + (1 - 2^s).
inline constexpr int32_t kExtendThreshold[16] = {0,   1,   2,   4,    8,    16,   32,   64,
                                                 128, 256, 512, 1024, 2048, 4096, 8192, 16384};
inline constexpr int32_t kExtendOffset[16] = {
    0,       1 - 2,   1 - 4,    1 - 8,    1 - 16,   1 - 32,   1 - 64,    1 - 128,
    1 - 256, 1 - 512, 1 - 1024, 1 - 2048, 1 - 4096, 1 - 8192, 1 - 16384, 1 - 32768};

inline int32_t extend(int32_t r, int32_t s) {
  return r < kExtendThreshold[s] ? r + kExtendOffset[s] : r;
}

// extend for 1 <= s <= 15 without a branch on the sign, which the data decide
// (the paths that take value bits one symbol at a time).
inline int32_t extend_nonzero(int32_t r, int32_t s) {
  const int32_t negative = ((r >> (s - 1)) & 1) - 1;  // all ones when the top bit is clear
  return r + (negative & kExtendOffset[s]);
}

}  // namespace tessera
