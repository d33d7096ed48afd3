// Test fixtures made by the test: a writer of JPEG marker segments, and a
// small coefficient-domain encoder for sequential Huffman scans (any
// sampling, restart intervals, any split of the components into scans), so
// that decoder tests need no encoder and no files.
#pragma once

#include <cstdint>
#include <vector>

namespace tessera_test {

struct builder_component {
  int id;
  int h = 1;
  int v = 1;
  int quant_slot = 0;
};

// Entropy-coded bits, most significant first, with a zero byte stuffed
// after every 0xFF; flush pads the last byte with one bits.
class bit_writer {
 public:
  explicit bit_writer(std::vector<uint8_t>& out) : out_(out) {}
  void put(uint32_t value, int length) {
    for (int i = length - 1; i >= 0; i--) {
      acc_ = (acc_ << 1) | ((value >> i) & 1);
      if (++count_ == 8) emit();
    }
  }
  void flush() {
    while (count_ != 0) put(1, 1);
  }

 private:
  void emit() {
    uint8_t b = static_cast<uint8_t>(acc_);
    out_.push_back(b);
    if (b == 0xFF) out_.push_back(0);
    acc_ = 0;
    count_ = 0;
  }
  std::vector<uint8_t>& out_;
  uint32_t acc_ = 0;
  int count_ = 0;
};

// Marker segments, written in call order.
class jpeg_builder {
 public:
  std::vector<uint8_t> bytes;

  jpeg_builder& soi() { return raw({0xFF, 0xD8}); }
  jpeg_builder& eoi() { return raw({0xFF, 0xD9}); }
  jpeg_builder& raw(const std::vector<uint8_t>& data);
  // 0xFF, code, two-byte length (payload size + 2), payload.
  jpeg_builder& segment(int code, const std::vector<uint8_t>& payload);
  // One 8-bit table in slot `slot`, every entry `value` (natural order).
  jpeg_builder& dqt_flat(int slot, int value);
  // The tables used by encode_scans in DC and AC slots 0..1.
  jpeg_builder& dht_test_tables();
  jpeg_builder& sof(int code, int width, int height, const std::vector<builder_component>& comps,
                    int precision = 8);
  // Scan header with table slots (dc << 4 | ac) per component.
  jpeg_builder& sos(const std::vector<int>& ids, const std::vector<int>& tables, int ss = 0,
                    int se = 63, int ah_al = 0);
  jpeg_builder& dri(int interval);
  jpeg_builder& jfif(int major = 1, int minor = 1);
  jpeg_builder& adobe(int transform);
  jpeg_builder& com(const std::vector<uint8_t>& text) { return segment(0xFE, text); }
};

// A complete sequential image with synthetic coefficients.
struct sequential_image {
  int width = 40;
  int height = 24;
  std::vector<builder_component> components{{1, 1, 1, 0}};
  int restart_interval = 0;  // MCUs per interval, 0 = none
  // Components (indices) per scan; empty = one interleaved scan of all.
  std::vector<std::vector<int>> scans;
  bool jfif = true;
  int quant_value = 4;
  uint32_t seed = 1;
  bool tables = true;                  // false: abbreviated (no DQT, DHT)
  std::vector<uint8_t> between_scans;  // bytes put before every later scan
};

// The tables that an abbreviated image of make_sequential_jpeg needs, as a
// tables-only datastream (SOI, DQT, DHT, EOI).
std::vector<uint8_t> make_tables_only(const sequential_image& image);

std::vector<uint8_t> make_sequential_jpeg(const sequential_image& image);

// The header part of such an image (SOI up to and including the first SOS
// header, no entropy-coded data).
std::vector<uint8_t> make_header_only(const sequential_image& image);

}  // namespace tessera_test
