// Reading an ICC color profile's description and color space.
#include "imagefile/icc_description.h"

#include <cstring>

namespace tessera_tool {
namespace {

// Extracts the description and color space from an ICC profile in memory, and filters the saved
// markers of a JPEG file. The description is found by walking the tag table to the first "desc"
// entry, decoding its text and passing it through printable; a malformed or absent one gives an
// empty string. be32 does no bounds check, so callers must first make sure that four bytes exist
// at the position.
uint32_t be32(const std::vector<uint8_t>& p, size_t at) {
  return (uint32_t{p[at]} << 24) | (uint32_t{p[at + 1]} << 16) | (uint32_t{p[at + 2]} << 8) |
         p[at + 3];
}

// Printable ASCII only: a profile's text must not drive the terminal.
std::string printable(std::string text) {
  for (char& ch : text)
    if (static_cast<unsigned char>(ch) < 32 || static_cast<unsigned char>(ch) > 126) ch = '?';
  if (text.size() > 80) text = text.substr(0, 77) + "...";
  return text;
}

}  // namespace

std::string icc_description(const std::vector<uint8_t>& p) {
  // Header (128 bytes), then the tag count and 12-byte entries; every offset
  // is checked against the profile before it is followed.
  if (p.size() < 132) return "";
  const uint32_t count = be32(p, 128);
  // A 64-bit index keeps the entry position from wrapping even with a huge count; the size check
  // ends the loop.
  for (uint64_t i = 0; i < count; i++) {
    const uint64_t entry = 132 + i * 12;
    if (entry + 12 > p.size()) return "";
    if (std::memcmp(&p[size_t(entry)], "desc", 4) != 0) continue;
    const uint64_t offset = be32(p, size_t(entry) + 4), size = be32(p, size_t(entry) + 8);
    // The 12 bytes cover the type, a reserved field and the count or length read next.
    if (offset + size > p.size() || size < 12) return "";
    const size_t at = size_t(offset);
    if (std::memcmp(&p[at], "desc", 4) == 0) {  // ASCII count, then the text
      const uint64_t length = be32(p, at + 8);
      if (length > size - 12) return "";
      std::string text(reinterpret_cast<const char*>(&p[at + 12]), size_t(length));
      // Without a null, find returns npos and substr keeps the whole text.
      text = text.substr(0, text.find('\0'));
      return printable(text);
    }
    if (std::memcmp(&p[at], "mluc", 4) == 0 && size >= 28) {  // first record, UTF-16BE
      const uint64_t length = be32(p, at + 20), start = be32(p, at + 24);
      if (start + length > size) return "";
      std::string text;
      // A leftover odd byte is ignored. The unit 0x0041 becomes 'A', while 0x00E9 becomes '?'.
      for (uint64_t k = 0; k + 1 < length; k += 2) {
        const uint32_t unit =
            (uint32_t{p[size_t(at + start + k)]} << 8) | p[size_t(at + start + k + 1)];
        text += unit < 128 ? static_cast<char>(unit) : '?';
      }
      return printable(text);
    }
    return "";
  }
  return "";
}

bool icc_fits_components(const std::vector<uint8_t>& profile, int components) {
  if (profile.size() < 128) return false;
  // Component counts other than 1 and 3 are compared with CMYK.
  const char* space = components == 1 ? "GRAY" : components == 3 ? "RGB " : "CMYK";
  return std::memcmp(&profile[16], space, 4) == 0;
}

bool is_icc_chunk(const jpeg_marker_record* m) {
  // The 12 bytes include the literal's terminating null.
  return m->marker == 0xE2 && m->length_kept >= 12 && std::memcmp(m->data, "ICC_PROFILE", 12) == 0;
}

namespace {

bool is_exif_block(const jpeg_marker_record* m) {
  return m->marker == 0xE1 && m->length_kept >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0;
}

}  // namespace

// Unlinks APP1 markers, except Exif when keep_exif is set, and APP2 markers that hold no ICC data.
// link points at the pointer leading to the current record, so removing the first needs no special
// case; after a removal it stays put to test the successor.
void forget_uncopied_markers(jpeg_decompressor* src, bool keep_exif) {
  jpeg_marker_record** link = &src->saved_markers;
  while (*link != nullptr) {
    const jpeg_marker_record* m = *link;
    if ((m->marker == 0xE1 && !(keep_exif && is_exif_block(m))) ||
        (m->marker == 0xE2 && !is_icc_chunk(m)))
      *link = m->next;
    else
      link = &(*link)->next;
  }
}

}  // namespace tessera_tool
