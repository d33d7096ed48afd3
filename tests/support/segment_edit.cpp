// Editing datastreams by segment for tests.
#include "support/segment_edit.h"

#include <cstring>
#include <stdexcept>

namespace tessera_test {

// Takes JPEG datastreams apart and builds metadata payloads to put into them. split_segments and
// join_segments are a pair: a caller splits a stream, edits the segment list and joins it again,
// with the scan data carried along untouched in rest. exif_payload and read_exif_payload agree on
// one small TIFF layout, and the ICC functions return either a structured profile or plain
// repeatable filler bytes.
split_jpeg split_segments(const std::vector<uint8_t>& jpeg) {
  split_jpeg out;
  if (jpeg.size() < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8)
    throw std::runtime_error("not a JPEG datastream");
  size_t at = 2;
  // A marker and its length field take four bytes; a shorter tail is kept in rest.
  while (at + 4 <= jpeg.size()) {
    if (jpeg[at] != 0xFF) throw std::runtime_error("segment expected");
    const uint8_t marker = jpeg[at + 1];
    // at still points to the 0xFF of SOS, so rest begins with the marker itself.
    if (marker == 0xDA) break;
    // The length counts its own two bytes but not the marker. A value of 16 means 14 payload
    // bytes, from at + 4 up to at + 18, where the next segment starts.
    const size_t length = (size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
    if (length < 2 || at + 2 + length > jpeg.size()) throw std::runtime_error("bad length");
    out.segments.push_back({marker, std::vector<uint8_t>(jpeg.begin() + long(at + 4),
                                                         jpeg.begin() + long(at + 2 + length))});
    at += 2 + length;
  }
  out.rest.assign(jpeg.begin() + long(at), jpeg.end());
  return out;
}

std::vector<uint8_t> join_segments(const split_jpeg& parts) {
  std::vector<uint8_t> out = {0xFF, 0xD8};
  for (const jpeg_segment& s : parts.segments) {
    // The field has 16 bits, so a payload can hold at most 65533 bytes.
    const size_t length = s.payload.size() + 2;
    out.insert(out.end(), {0xFF, s.marker, uint8_t(length >> 8), uint8_t(length)});
    out.insert(out.end(), s.payload.begin(), s.payload.end());
  }
  out.insert(out.end(), parts.rest.begin(), parts.rest.end());
  return out;
}

namespace {

struct tiff_writer {
  bool big;
  std::vector<uint8_t>& out;
  void u16(uint32_t v) {
    if (big) {
      out.push_back(uint8_t(v >> 8));
      out.push_back(uint8_t(v));
    } else {
      out.push_back(uint8_t(v));
      out.push_back(uint8_t(v >> 8));
    }
  }
  // The order of the halves follows the byte order too: 8 becomes 00 00 00 08 in big-endian and 08
  // 00 00 00 in little-endian form.
  void u32(uint32_t v) {
    if (big) {
      u16(v >> 16);
      u16(v & 0xFFFF);
    } else {
      u16(v & 0xFFFF);
      u16(v >> 16);
    }
  }
  // Writes 12 bytes: tag, type, a count of 1 and a four-byte value field. A SHORT (type 3) fills
  // the first two bytes of that field in either byte order, which is why read_exif_payload reads
  // only two bytes for the orientation.
  void entry(uint16_t tag, uint16_t type, uint32_t value) {
    u16(tag);
    u16(type);
    u32(1);
    if (type == 3) {
      u16(value);
      u16(0);
    } else {
      u32(value);
    }
  }
};

// Starts from the most significant byte in both orders. at() throws std::out_of_range when an
// offset leads outside the payload.
uint32_t get(const std::vector<uint8_t>& p, size_t at, int bytes, bool big) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; i++) {
    const uint32_t b = p.at(at + size_t(big ? i : bytes - 1 - i));
    v = (v << 8) | b;
  }
  return v;
}

}  // namespace

std::vector<uint8_t> exif_payload(bool big_endian, uint16_t orientation, uint32_t width,
                                  uint32_t height) {
  std::vector<uint8_t> out = {'E', 'x', 'i', 'f', 0, 0};
  std::vector<uint8_t> tiff;
  tiff_writer w{big_endian, tiff};
  tiff.push_back(big_endian ? 'M' : 'I');
  tiff.push_back(big_endian ? 'M' : 'I');
  w.u16(42);
  w.u32(8);
  // First directory: a camera make entry first, so the tag is not at the top.
  const uint32_t entries0 = orientation != 0 ? 3 : 2;
  // Offsets count from the TIFF header, not from the "Exif" prefix, so the structure is built in
  // its own vector. With orientation the second directory starts at 8 + 2 + 36 + 4 = 50, without
  // it at 38.
  const uint32_t exif_dir = 8 + 2 + entries0 * 12 + 4;
  w.u16(entries0);
  w.entry(0x010F, 4, 0);  // Make (its text left out; only the entry matters here)
  if (orientation != 0) w.entry(0x0112, 3, orientation);
  w.entry(0x8769, 4, exif_dir);
  w.u32(0);  // no next directory
  w.u16(2);
  w.entry(0xA002, 4, width);
  w.entry(0xA003, 4, height);
  w.u32(0);
  out.insert(out.end(), tiff.begin(), tiff.end());
  return out;
}

exif_fields read_exif_payload(const std::vector<uint8_t>& p) {
  exif_fields f;
  const bool big = p.at(6) == 'M';
  // Skips the six-byte "Exif" prefix, from whose end the stored offsets are counted.
  const size_t base = 6;
  const uint32_t ifd0 = get(p, base + 4, 4, big);
  const uint32_t n0 = get(p, base + ifd0, 2, big);
  uint32_t exif_dir = 0;
  for (uint32_t i = 0; i < n0; i++) {
    const size_t e = base + ifd0 + 2 + i * 12;
    const uint32_t tag = get(p, e, 2, big);
    if (tag == 0x0112) f.orientation = uint16_t(get(p, e + 8, 2, big));
    if (tag == 0x8769) exif_dir = get(p, e + 8, 4, big);
  }
  const uint32_t n1 = get(p, base + exif_dir, 2, big);
  for (uint32_t i = 0; i < n1; i++) {
    const size_t e = base + exif_dir + 2 + i * 12;
    const uint32_t tag = get(p, e, 2, big);
    if (tag == 0xA002) f.width = get(p, e + 8, 4, big);
    if (tag == 0xA003) f.height = get(p, e + 8, 4, big);
  }
  return f;
}

namespace {
// Overwrites four bytes in place, most significant first as ICC requires, so p must already reach
// at + 4.
void put32(std::vector<uint8_t>& p, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) p[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

// Header, a one-entry tag table and a 'desc' text description.
std::vector<uint8_t> make_icc(const std::string& text, const char* space) {
  std::vector<uint8_t> desc = {'d', 'e', 's', 'c', 0, 0, 0, 0, 0, 0, 0, 0};
  // The stored text length includes the terminating zero.
  put32(desc, 8, uint32_t(text.size() + 1));
  desc.insert(desc.end(), text.begin(), text.end());
  desc.push_back(0);
  desc.resize(desc.size() + 4 + 4 + 2 + 1 + 67, 0);  // empty Unicode and ScriptCode parts
  while (desc.size() % 4 != 0) desc.push_back(0);
  // 128 bytes of header, 4 for the tag count and 12 for the single tag entry; the description
  // therefore starts at offset 144.
  std::vector<uint8_t> p(144, 0);
  std::memcpy(&p[8], "\x02\x10\x00\x00", 4);
  std::memcpy(&p[12], "mntr", 4);
  std::memcpy(&p[16], space, 4);
  std::memcpy(&p[20], "XYZ ", 4);
  std::memcpy(&p[36], "acsp", 4);
  put32(p, 68, 0x0000F6D6);  // D50 illuminant
  put32(p, 72, 0x00010000);
  put32(p, 76, 0x0000D32D);
  put32(p, 128, 1);
  std::memcpy(&p[132], "desc", 4);
  put32(p, 136, 144);
  put32(p, 140, uint32_t(desc.size()));
  p.insert(p.end(), desc.begin(), desc.end());
  // The total size is known only once the description has been appended.
  put32(p, 0, uint32_t(p.size()));
  return p;
}

}  // namespace

std::vector<uint8_t> icc_profile_described(const std::string& text, const char* space) {
  return make_icc(text, space);
}

std::vector<uint8_t> sample_profile(size_t size) {
  std::vector<uint8_t> p(size);
  // Mixing in the size gives profiles of different sizes different starting states.
  uint32_t x = 0x12345678u ^ uint32_t(size);
  for (auto& b : p) {
    x = x * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat after short periods.
    b = uint8_t(x >> 24);
  }
  return p;
}

}  // namespace tessera_test
