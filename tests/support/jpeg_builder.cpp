// Test fixtures: marker segments and a coefficient-domain sequential encoder.
#include "jpeg_builder.h"

#include <algorithm>
#include <cstdlib>

namespace tessera_test {
namespace {

// Canonical Huffman tables of our own: a spread of code lengths from 2 to 12
// bits, so that decoding uses both the 8-bit lookahead and the slow path.
struct test_table {
  // Number of codes per length, indexed by the length itself; entry 0 stays unused, and the DHT
  // payload takes entries 1 to 16.
  uint8_t bits[17];
  std::vector<uint8_t> values;
};

// A short list fills the short groups first: the 12 DC symbols become 2, 4 and 6 codes of 2, 4 and
// 6 bits, with none of 12 bits. The 162 AC symbols leave 132 codes of 12 bits.
test_table make_table(const std::vector<uint8_t>& symbols) {
  // Lengths by rank: 2 x 2 bits, 4 x 4, 8 x 6, 16 x 8, the rest 12 bits.
  // The Kraft sum stays below 1, so no code is all ones.
  test_table t{};
  t.values = symbols;
  const int groups[][2] = {{2, 2}, {4, 4}, {8, 6}, {16, 8}};
  size_t i = 0;
  for (const auto& g : groups) {
    for (int k = 0; k < g[0] && i < symbols.size(); k++, i++) t.bits[g[1]]++;
  }
  t.bits[12] = static_cast<uint8_t>(symbols.size() - i);
  return t;
}

const test_table& dc_table() {
  static const test_table t = make_table({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  return t;
}

// The seven symbols listed first get the shortest codes, 2 to 6 bits. `std::find` keeps the loops
// from adding them again, since a repeated symbol would take two codes.
const test_table& ac_table() {
  static const test_table t = [] {
    std::vector<uint8_t> s{0x00, 0x01, 0x02, 0x11, 0x03, 0x21, 0xF0};
    for (int run = 0; run < 16; run++)
      for (int size = 1; size <= 10; size++) {
        uint8_t sym = static_cast<uint8_t>(run << 4 | size);
        if (std::find(s.begin(), s.end(), sym) == s.end()) s.push_back(sym);
      }
    return make_table(s);
  }();
  return t;
}

// A length of 0 marks a symbol the table lacks; `bit_writer::put` writes nothing for it, so
// `encode_block` must meet only symbols that the tables hold.
struct code_entry {
  uint32_t code = 0;
  int length = 0;
};

// Canonical assignment: codes count upward within a length and shift left by one on moving to the
// next. For the DC table, 2 bits give 00 and 01, 4 bits 1000 to 1011, and 6 bits start at 110000.
std::vector<code_entry> derive_codes(const test_table& t) {
  std::vector<code_entry> codes(256);
  uint32_t code = 0;
  size_t k = 0;
  for (int len = 1; len <= 16; len++) {
    for (int n = 0; n < t.bits[len]; n++) codes[t.values[k++]] = {code++, len};
    code <<= 1;
  }
  return codes;
}

int magnitude_bits(int v) {
  int a = std::abs(v), n = 0;
  while (a) {
    n++;
    a >>= 1;
  }
  return n;
}

// Negative values go out as v + 2^size - 1, so their top bit is 0: with size 3, 5 becomes 101 and
// -5 becomes 010.
void put_value(bit_writer& w, int v, int size) {
  if (size == 0) return;
  uint32_t bits = v >= 0 ? static_cast<uint32_t>(v) : static_cast<uint32_t>(v + (1 << size) - 1);
  w.put(bits, size);
}

// Zigzag coefficient k of a block, deterministic from its position: a smooth
// DC, a few low-frequency AC terms and now and then a far one (long runs).
int coefficient(const sequential_image& img, int comp, int bx, int by, int k) {
  // Only the seed, component, block position and k enter the hash, so a block keeps its values
  // however the components are split into scans.
  uint32_t x =
      img.seed * 2654435761u ^ static_cast<uint32_t>(comp * 977 + bx * 131 + by * 7919 + k * 31);
  x ^= x >> 13;
  x *= 0x5bd1e995u;
  x ^= x >> 15;
  // DC stays within -60 to 65, so a difference needs at most 7 bits and has a symbol in the DC
  // table.
  if (k == 0) return ((bx * 9 + by * 5 + comp * 40) % 120) - 60 + static_cast<int>(x % 7);
  if (k <= 5) return static_cast<int>(x % 17) - 8;
  // Positions 6 to 36 are zero, so a value here follows a run of at least 31 and needs the 16-zero
  // symbol in `encode_block`. Its magnitude is at most 150, or 8 bits.
  if (k == 37 && x % 5 == 0) return static_cast<int>(x % 300) - 150;
  return 0;
}

// `block` is in zigzag order. `pred` is the component's previous DC in this scan; it is updated
// here and reset by the caller at scan starts and restarts.
void encode_block(bit_writer& w, const std::vector<code_entry>& dc,
                  const std::vector<code_entry>& ac, const int* block, int& pred) {
  int diff = block[0] - pred;
  pred = block[0];
  int size = magnitude_bits(diff);
  w.put(dc[size].code, dc[size].length);
  put_value(w, diff, size);
  int run = 0;
  for (int k = 1; k < 64; k++) {
    if (block[k] == 0) {
      run++;
      continue;
    }
    // The run field holds at most 15, so each 0xF0 stands for 16 zeros. A run of 31 gives one 0xF0
    // and then run 15; a run of 32 gives two and run 0.
    while (run > 15) {
      w.put(ac[0xF0].code, ac[0xF0].length);
      run -= 16;
    }
    int s = magnitude_bits(block[k]);
    int sym = run << 4 | s;
    w.put(ac[sym].code, ac[sym].length);
    put_value(w, block[k], s);
    run = 0;
  }
  // End of block, written only for trailing zeros; a nonzero coefficient 63 leaves `run` at 0 and
  // the block is complete without it.
  if (run > 0) w.put(ac[0].code, ac[0].length);
}

int div_up(int a, int b) { return (a + b - 1) / b; }

}  // namespace

jpeg_builder& jpeg_builder::raw(const std::vector<uint8_t>& data) {
  bytes.insert(bytes.end(), data.begin(), data.end());
  return *this;
}

jpeg_builder& jpeg_builder::segment(int code, const std::vector<uint8_t>& payload) {
  size_t len = payload.size() + 2;
  raw({0xFF, static_cast<uint8_t>(code), static_cast<uint8_t>(len >> 8),
       static_cast<uint8_t>(len)});
  return raw(payload);
}

jpeg_builder& jpeg_builder::dqt_flat(int slot, int value) {
  std::vector<uint8_t> p{static_cast<uint8_t>(slot)};
  p.insert(p.end(), 64, static_cast<uint8_t>(value));
  return segment(0xDB, p);
}

// One DHT segment carries all four tables. Slots 0 and 1 get identical contents, which is why
// `make_sequential_jpeg` can code every component with one pair of code lists.
jpeg_builder& jpeg_builder::dht_test_tables() {
  std::vector<uint8_t> p;
  for (int slot = 0; slot < 2; slot++) {
    for (int cls = 0; cls < 2; cls++) {
      const test_table& t = cls == 0 ? dc_table() : ac_table();
      p.push_back(static_cast<uint8_t>(cls << 4 | slot));
      p.insert(p.end(), t.bits + 1, t.bits + 17);
      p.insert(p.end(), t.values.begin(), t.values.end());
    }
  }
  return segment(0xC4, p);
}

jpeg_builder& jpeg_builder::sof(int code, int width, int height,
                                const std::vector<builder_component>& comps, int precision) {
  std::vector<uint8_t> p{static_cast<uint8_t>(precision), static_cast<uint8_t>(height >> 8),
                         static_cast<uint8_t>(height),    static_cast<uint8_t>(width >> 8),
                         static_cast<uint8_t>(width),     static_cast<uint8_t>(comps.size())};
  for (const auto& c : comps) {
    p.push_back(static_cast<uint8_t>(c.id));
    p.push_back(static_cast<uint8_t>(c.h << 4 | c.v));
    p.push_back(static_cast<uint8_t>(c.quant_slot));
  }
  return segment(code, p);
}

jpeg_builder& jpeg_builder::sos(const std::vector<int>& ids, const std::vector<int>& tables, int ss,
                                int se, int ah_al) {
  std::vector<uint8_t> p{static_cast<uint8_t>(ids.size())};
  for (size_t i = 0; i < ids.size(); i++) {
    p.push_back(static_cast<uint8_t>(ids[i]));
    p.push_back(static_cast<uint8_t>(i < tables.size() ? tables[i] : 0));
  }
  p.push_back(static_cast<uint8_t>(ss));
  p.push_back(static_cast<uint8_t>(se));
  p.push_back(static_cast<uint8_t>(ah_al));
  return segment(0xDA, p);
}

jpeg_builder& jpeg_builder::dri(int interval) {
  return segment(0xDD, {static_cast<uint8_t>(interval >> 8), static_cast<uint8_t>(interval)});
}

jpeg_builder& jpeg_builder::jfif(int major, int minor) {
  return segment(0xE0, {'J', 'F', 'I', 'F', 0, static_cast<uint8_t>(major),
                        static_cast<uint8_t>(minor), 0, 0, 1, 0, 1, 0, 0});
}

jpeg_builder& jpeg_builder::adobe(int transform) {
  return segment(0xEE,
                 {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, static_cast<uint8_t>(transform)});
}

namespace {

void write_header(jpeg_builder& b, const sequential_image& img) {
  b.soi();
  if (img.jfif) b.jfif();
  if (img.tables) {
    b.dqt_flat(0, img.quant_value);
    b.dqt_flat(1, img.quant_value + 1);
    b.dht_test_tables();
  }
  b.sof(0xC0, img.width, img.height, img.components);
  if (img.restart_interval) b.dri(img.restart_interval);
}

std::vector<std::vector<int>> scan_list(const sequential_image& img) {
  if (!img.scans.empty()) return img.scans;
  std::vector<int> all;
  for (size_t i = 0; i < img.components.size(); i++) all.push_back(static_cast<int>(i));
  return {all};
}

// A scan lists component indices, while the header needs their ids. Component 0 takes slot 0 and
// the others slot 1.
void write_sos(jpeg_builder& b, const sequential_image& img, const std::vector<int>& scan) {
  std::vector<int> ids, tables;
  for (int c : scan) {
    ids.push_back(img.components[c].id);
    tables.push_back(c == 0 ? 0x00 : 0x11);
  }
  b.sos(ids, tables);
}

}  // namespace

std::vector<uint8_t> make_tables_only(const sequential_image& img) {
  jpeg_builder b;
  b.soi().dqt_flat(0, img.quant_value).dqt_flat(1, img.quant_value + 1).dht_test_tables().eoi();
  return b.bytes;
}

std::vector<uint8_t> make_header_only(const sequential_image& img) {
  jpeg_builder b;
  write_header(b, img);
  write_sos(b, img, scan_list(img).front());
  return b.bytes;
}

std::vector<uint8_t> make_sequential_jpeg(const sequential_image& img) {
  jpeg_builder b;
  write_header(b, img);
  const auto dc = derive_codes(dc_table());
  const auto ac = derive_codes(ac_table());
  int hmax = 1, vmax = 1;
  for (const auto& c : img.components) {
    hmax = std::max(hmax, c.h);
    vmax = std::max(vmax, c.v);
  }
  bool first = true;
  for (const auto& scan : scan_list(img)) {
    if (!first) b.raw(img.between_scans);
    first = false;
    write_sos(b, img, scan);
    // Appends straight to `b.bytes`, so the scan header must already be there, and `flush` must
    // run before any further marker because up to 7 bits wait in the writer.
    bit_writer w(b.bytes);
    std::vector<int> pred(scan.size(), 0);
    int mcus_across, mcus_down;
    // A one-component scan has one block per MCU and covers only that component's own blocks. At
    // width 40 with h = hmax = 2 that is 80 / 16 = 5 blocks across, while an interleaved scan has
    // 3 MCUs of 2, so 6 with padding.
    if (scan.size() == 1) {
      const auto& c = img.components[scan[0]];
      mcus_across = div_up(img.width * c.h, hmax * 8);
      mcus_down = div_up(img.height * c.v, vmax * 8);
    } else {
      mcus_across = div_up(img.width, hmax * 8);
      mcus_down = div_up(img.height, vmax * 8);
    }
    int mcu_count = 0, restart_number = 0;
    for (int my = 0; my < mcus_down; my++) {
      for (int mx = 0; mx < mcus_across; mx++) {
        // Tested before an MCU is coded, so no marker follows the last one: 12 MCUs with interval
        // 4 get markers before MCUs 4 and 8, counted from 0.
        if (img.restart_interval && mcu_count != 0 && mcu_count % img.restart_interval == 0) {
          w.flush();
          b.raw({0xFF, static_cast<uint8_t>(0xD0 + restart_number)});
          restart_number = (restart_number + 1) & 7;
          // DC prediction starts over after a restart marker, as it does in the decoder.
          std::fill(pred.begin(), pred.end(), 0);
        }
        mcu_count++;
        for (size_t s = 0; s < scan.size(); s++) {
          const int ci = scan[s];
          const auto& c = img.components[ci];
          const int bw = scan.size() == 1 ? 1 : c.h;
          const int bh = scan.size() == 1 ? 1 : c.v;
          for (int y = 0; y < bh; y++)
            for (int x = 0; x < bw; x++) {
              int block[64];
              for (int k = 0; k < 64; k++)
                block[k] = coefficient(img, ci, mx * bw + x, my * bh + y, k);
              encode_block(w, dc, ac, block, pred[s]);
            }
        }
      }
    }
    w.flush();
  }
  b.eoi();
  return b.bytes;
}

}  // namespace tessera_test
