// Bit output shared by the Huffman encoders: the byte-wise path taken when a
// word holds a 0xFF byte or the sink's room is nearly used up.
#include "encode/bit_writer.h"

#include <cstring>

#include "frame/errors.h"

namespace tessera {
namespace {

// Hands the full buffer to the sink.
bool flush_full_buffer(byte_output& o) {
  jpeg_output_sink* sink = o.obj->sink;
  if (!sink->flush_buffer(o.obj)) {
    if (o.suspension_fatal) raise_error(o.obj, msg::cannot_suspend);
    return false;
  }
  o.next = sink->next_byte;
  o.space = sink->space_left;
  return true;
}

// Stores one byte; when that uses up the room, hands the buffer to the sink.
inline bool store_byte(byte_output& o, uint8_t byte) {
  *o.next++ = byte;
  if (--o.space == 0) return flush_full_buffer(o);
  return true;
}

}  // namespace

bool store_bytes_slow(byte_output& o, uint64_t word, int32_t count) {
  for (int32_t i = 0; i < count; i++) {
    const auto byte = static_cast<uint8_t>(word >> (56 - 8 * i));
    if (!store_byte(o, byte)) return false;
    if (byte == 0xFF && !store_byte(o, 0)) return false;
  }
  return true;
}

bool store_marker_byte(byte_output& o, uint8_t byte) { return store_byte(o, byte); }

bool store_raw_bytes(byte_output& o, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    const size_t n = count < o.space ? count : o.space;
    std::memcpy(o.next, bytes, n);
    o.next += n;
    o.space -= n;
    bytes += n;
    count -= n;
    if (o.space == 0 && !flush_full_buffer(o)) return false;
  }
  return true;
}

}  // namespace tessera
