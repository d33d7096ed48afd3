// Editing datastreams by segment for tests: splitting a JPEG file into its
// marker segments (up to the first scan) and the rest, joining them again,
// and building the Exif and ICC segments that photos carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessera_test {

struct jpeg_segment {
  uint8_t marker = 0;
  std::vector<uint8_t> payload;  // without the marker and the length field
};

// The segments after SOI up to (not including) the first SOS, and
// everything from that SOS on, byte for byte.
struct split_jpeg {
  std::vector<jpeg_segment> segments;
  std::vector<uint8_t> rest;
};

split_jpeg split_segments(const std::vector<uint8_t>& jpeg);
std::vector<uint8_t> join_segments(const split_jpeg& parts);

// An Exif APP1 payload: "Exif", two zero bytes and a TIFF structure in the
// given byte order whose first directory holds the orientation (a SHORT;
// left out when 0) and a pointer to an Exif directory with the pixel width
// and height (LONG entries).
std::vector<uint8_t> exif_payload(bool big_endian, uint16_t orientation, uint32_t width,
                                  uint32_t height);

// What exif_payload wrote, read back from a payload of that layout.
struct exif_fields {
  uint16_t orientation = 0;
  uint32_t width = 0, height = 0;
};
exif_fields read_exif_payload(const std::vector<uint8_t>& payload);

// A small ICC profile that PNG libraries accept: a header of the given
// color space ("RGB " or "GRAY"), one tag, a 'desc' description of `text`.
std::vector<uint8_t> icc_profile_described(const std::string& text, const char* space);

// Deterministic profile bytes of the given size.
std::vector<uint8_t> sample_profile(size_t size);

}  // namespace tessera_test
