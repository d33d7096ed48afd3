// Exif on the decoding side: finding the orientation tag (and the other
// entries a lossless transform must rewrite) in a kept APP1 segment.
// The reader never trusts an offset: every entry is checked against the
// segment's length before it is read, in either byte order.
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

namespace tessera {

inline constexpr int32_t kExifMarker = 0xE1;  // APP1

// The TIFF structure inside an Exif APP1 segment ("Exif", two zero bytes,
// then a TIFF header whose offsets count from its first byte).
struct exif_block {
  uint8_t* tiff = nullptr;
  uint32_t size = 0;
  bool big_endian = false;
  uint32_t ifd0 = 0;  // offset of the first directory
};

// Tags this library reads or rewrites.
inline constexpr uint16_t kTagOrientation = 0x0112;
inline constexpr uint16_t kTagExifDirectory = 0x8769;
inline constexpr uint16_t kTagPixelWidth = 0xA002;
inline constexpr uint16_t kTagPixelHeight = 0xA003;

// True when `rec` is an Exif APP1 segment with a sound TIFF header.
bool open_exif(const jpeg_marker_record* rec, exif_block* out);

// Offset of the 12-byte entry for `tag` in the directory at `ifd`, or 0
// when the directory or the entry is missing or does not fit.
uint32_t find_exif_entry(const exif_block& exif, uint32_t ifd, uint16_t tag);

// The value of a one-element SHORT or LONG entry; false for other shapes.
bool read_exif_number(const exif_block& exif, uint32_t entry, uint32_t* value);
// Replaces the value of a one-element SHORT or LONG entry (false, and
// nothing written, for other shapes or a SHORT that cannot hold it).
bool write_exif_number(const exif_block& exif, uint32_t entry, uint32_t value);

// The first kept Exif segment of the decompressor, or null.
jpeg_marker_record* first_exif_record(const jpeg_decompressor* obj);

}  // namespace tessera
