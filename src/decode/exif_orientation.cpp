// Exif on the decoding side: the APP1 segment is kept by the marker reader
// like any saved marker; the orientation is read from its first directory.
#include "decode/exif_orientation.h"

#include <cstring>

#include "decode/icc_profile.h"
#include "frame/errors.h"
#include "frame/lifecycle.h"

namespace tessera {
namespace {

// Finds the first saved APP1 segment that open_exif accepts, walks its first directory for the
// orientation tag and returns 1 to 8, or 0 when a step fails. An exif_block is a view into the
// saved segment's own bytes, so write_exif_number edits the marker in place. tessera_keep_exif
// asks for segments to be saved, so it has to come before the markers are read.
constexpr uint8_t kExifTag[6] = {'E', 'x', 'i', 'f', 0, 0};
// The largest value a segment's 16-bit length field can hold, so this limit cuts nothing off.
constexpr uint32_t kKeepWhole = 0xFFFF;
constexpr uint16_t kTypeShort = 3;
constexpr uint16_t kTypeLong = 4;

// Does no bounds check: the caller must know that both bytes lie inside the segment.
uint32_t get16(const exif_block& e, uint32_t at) {
  const uint8_t* p = e.tiff + at;
  return e.big_endian ? (uint32_t{p[0]} << 8) | p[1] : (uint32_t{p[1]} << 8) | p[0];
}

uint32_t get32(const exif_block& e, uint32_t at) {
  const uint8_t* p = e.tiff + at;
  return e.big_endian
             ? (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]
             : (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

void put16(const exif_block& e, uint32_t at, uint32_t v) {
  uint8_t* p = e.tiff + at;
  const uint8_t hi = static_cast<uint8_t>(v >> 8), lo = static_cast<uint8_t>(v);
  p[0] = e.big_endian ? hi : lo;
  p[1] = e.big_endian ? lo : hi;
}

void put32(const exif_block& e, uint32_t at, uint32_t v) {
  uint8_t* p = e.tiff + at;
  for (int i = 0; i < 4; i++) {
    const uint8_t b = static_cast<uint8_t>(v >> (8 * i));
    // Byte i counts from the least significant, so big-endian 0x0112 is stored as 00 00 01 12.
    p[e.big_endian ? 3 - i : i] = b;
  }
}

// Type and count of a one-element numeric entry; false for anything else.
bool single_number(const exif_block& e, uint32_t entry, uint16_t* type) {
  const uint32_t t = get16(e, entry + 2);
  if ((t != kTypeShort && t != kTypeLong) || get32(e, entry + 4) != 1) return false;
  *type = static_cast<uint16_t>(t);
  return true;
}

}  // namespace

bool open_exif(const jpeg_marker_record* rec, exif_block* out) {
  // The length test comes first so that the tag and the 8-byte TIFF header can be read without
  // passing the kept bytes.
  if (rec->marker != kExifMarker || rec->length_kept < sizeof kExifTag + 8 ||
      std::memcmp(rec->data, kExifTag, sizeof kExifTag) != 0)
    return false;
  exif_block e;
  e.tiff = rec->data + sizeof kExifTag;
  e.size = rec->length_kept - static_cast<uint32_t>(sizeof kExifTag);
  if (e.tiff[0] == 'M' && e.tiff[1] == 'M')
    e.big_endian = true;
  else if (e.tiff[0] != 'I' || e.tiff[1] != 'I')
    return false;
  if (get16(e, 2) != 42) return false;
  // Taken as found; find_exif_entry checks the offset before using it.
  e.ifd0 = get32(e, 4);
  *out = e;
  return true;
}

uint32_t find_exif_entry(const exif_block& e, uint32_t ifd, uint16_t tag) {
  // 64-bit sums: an offset near 2^32 must not wrap into the segment.
  if (ifd < 8 || uint64_t{ifd} + 2 > e.size) return 0;
  const uint32_t count = get16(e, ifd);
  for (uint32_t i = 0; i < count; i++) {
    const uint64_t entry = uint64_t{ifd} + 2 + uint64_t{i} * 12;
    // With ifd 8, entry 2 starts at 8 + 2 + 24 = 34 and needs a size of 46. An inflated count
    // therefore ends here.
    if (entry + 12 > e.size) return 0;
    if (get16(e, static_cast<uint32_t>(entry)) == tag) return static_cast<uint32_t>(entry);
  }
  return 0;
}

// Entry 0 is refused, so a failed find_exif_entry can be passed straight in. A SHORT fills the
// first two value bytes: big-endian 00 06 00 00 is 6, but would read as 393216 through get32.
bool read_exif_number(const exif_block& e, uint32_t entry, uint32_t* value) {
  uint16_t type;
  if (entry == 0 || !single_number(e, entry, &type)) return false;
  *value = type == kTypeShort ? get16(e, entry + 8) : get32(e, entry + 8);
  return true;
}

bool write_exif_number(const exif_block& e, uint32_t entry, uint32_t value) {
  uint16_t type;
  if (entry == 0 || !single_number(e, entry, &type)) return false;
  if (type == kTypeShort) {
    if (value > 0xFFFF) return false;
    put16(e, entry + 8, value);
  } else {
    put32(e, entry + 8, value);
  }
  return true;
}

jpeg_marker_record* first_exif_record(const jpeg_decompressor* obj) {
  for (jpeg_marker_record* rec = obj->saved_markers; rec != nullptr; rec = rec->next) {
    exif_block e;
    if (open_exif(rec, &e)) return rec;
  }
  return nullptr;
}

}  // namespace tessera

using namespace tessera;

TESSERA_API void tessera_keep_exif(jpeg_decompressor* obj) {
  TESSERA_API_GUARD(obj);
  jpeg_save_markers(obj, kExifMarker, kKeepWhole);
}

TESSERA_API int32_t tessera_exif_orientation(jpeg_decompressor* obj) {
  TESSERA_API_GUARD(obj, 0);
  require_kept_markers(obj);
  const jpeg_marker_record* rec = first_exif_record(obj);
  exif_block e;
  if (rec == nullptr || !open_exif(rec, &e)) return 0;
  uint32_t value = 0;
  if (!read_exif_number(e, find_exif_entry(e, e.ifd0, kTagOrientation), &value)) return 0;
  // Out-of-range values give the same 0 as a missing tag.
  return value >= 1 && value <= 8 ? static_cast<int32_t>(value) : 0;
}
