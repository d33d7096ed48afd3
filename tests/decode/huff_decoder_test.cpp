// Sequential Huffman decoder: table building and bad tables, the bit reader at
// stuffed bytes and markers, round trips against a small independent encoder,
// suspension, truncated segments, restarts and bad codes.
#include "decode/huff_decoder.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "decode/marker_reader.h"
#include "frame/errors.h"
#include "frame/utils.h"
#include "support/hand_decompressor.h"

namespace {

using tessera_test::hand_decompressor;

// ---- Tables and a tiny independent encoder ----

jpeg_huff_table make_table(const std::vector<std::vector<int>>& by_length) {
  jpeg_huff_table t{};
  int p = 0;
  for (size_t l = 0; l < by_length.size() && l < 16; ++l) {
    t.bits[l + 1] = static_cast<uint8_t>(by_length[l].size());
    for (int v : by_length[l]) t.values[p++] = static_cast<uint8_t>(v);
  }
  return t;
}

// DC: categories 0 and 1 in 2 bits, 2..5 in 4 bits, 6..11 in 9 bits (so the
// slow path runs too).
jpeg_huff_table dc_table() {
  return make_table({{}, {0, 1}, {}, {2, 3, 4, 5}, {}, {}, {}, {}, {6, 7, 8, 9, 10, 11}});
}

// AC: EOB and three common symbols in 3 bits, 8 in 6 bits, the rest (every
// run 0..15 with sizes 1..10, and ZRL) in 10 bits.
jpeg_huff_table ac_table() {
  std::vector<int> short3 = {0x00, 0x01, 0x02, 0x11};
  std::vector<int> mid6 = {0x03, 0x04, 0x12, 0x21, 0x31, 0x05, 0x13, 0x41};
  std::vector<int> long10;
  std::vector<int> all = {0xF0};
  for (int r = 0; r < 16; ++r)
    for (int s = 1; s <= 10; ++s) all.push_back(r << 4 | s);
  for (int v : all)
    if (std::find(short3.begin(), short3.end(), v) == short3.end() &&
        std::find(mid6.begin(), mid6.end(), v) == mid6.end())
      long10.push_back(v);
  return make_table({{}, {}, short3, {}, {}, mid6, {}, {}, {}, long10});
}

struct code {
  uint32_t bits;
  int length;
};

std::map<int, code> canonical_codes(const jpeg_huff_table& t) {
  std::map<int, code> out;
  uint32_t c = 0;
  int p = 0;
  for (int l = 1; l <= 16; ++l) {
    for (int i = 0; i < t.bits[l]; ++i) out[t.values[p++]] = {c++, l};
    c <<= 1;
  }
  return out;
}

struct bit_writer {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int count = 0;
  void put(uint32_t bits, int length) {
    for (int i = length - 1; i >= 0; --i) {
      acc = acc << 1 | ((bits >> i) & 1);
      if (++count == 8) {
        out.push_back(static_cast<uint8_t>(acc));
        if (acc == 0xFF) out.push_back(0);  // byte stuffing
        acc = 0;
        count = 0;
      }
    }
  }
  void pad() {
    while (count != 0) put(1, 1);
  }
  void marker(uint8_t m) {
    pad();
    out.push_back(0xFF);
    out.push_back(m);
  }
};

int category(int v) {
  int s = 0;
  for (int a = v < 0 ? -v : v; a != 0; a >>= 1) ++s;
  return s;
}

// Blocks in zigzag order.
using zz_block = std::array<int, 64>;

void encode_block(bit_writer& w, const std::map<int, code>& dc, const std::map<int, code>& ac,
                  const zz_block& block, int& predictor) {
  int diff = block[0] - predictor;
  predictor = block[0];
  int s = category(diff);
  w.put(dc.at(s).bits, dc.at(s).length);
  if (s != 0) w.put(static_cast<uint32_t>(diff > 0 ? diff : diff + (1 << s) - 1), s);
  int run = 0;
  for (int k = 1; k < 64; ++k) {
    if (block[k] == 0) {
      ++run;
      continue;
    }
    while (run > 15) {
      w.put(ac.at(0xF0).bits, ac.at(0xF0).length);
      run -= 16;
    }
    s = category(block[k]);
    const code& c = ac.at(run << 4 | s);
    w.put(c.bits, c.length);
    w.put(static_cast<uint32_t>(block[k] > 0 ? block[k] : block[k] + (1 << s) - 1), s);
    run = 0;
  }
  if (run > 0) w.put(ac.at(0x00).bits, ac.at(0x00).length);
}

zz_block random_block(std::mt19937& rng) {
  zz_block b{};
  std::uniform_int_distribution<int> dc(-900, 900), ac(-700, 700), pick(0, 9);
  b[0] = dc(rng);
  for (int k = 1; k < 64; ++k)
    if (pick(rng) < (k < 10 ? 5 : 1)) b[k] = ac(rng);
  if (pick(rng) == 0) b[63] = 1;  // a coefficient at the very end
  return b;
}

// ---- A stub marker reader for restart markers ----

// Reads 0xFF.. RSTn from the source when no marker is pending, then takes the
// pending marker if it is a restart marker (other markers stay pending).
bool stub_take_restart(jpeg_decompressor* obj) {
  jpeg_input_source* src = obj->source;
  while (obj->pending_marker == 0) {
    if (src->bytes_left == 0 && !src->fill_buffer(obj)) return false;
    uint8_t b = *src->next_byte++;
    --src->bytes_left;
    if (b != 0xFF) continue;
    do {
      if (src->bytes_left == 0 && !src->fill_buffer(obj)) return false;
      b = *src->next_byte++;
      --src->bytes_left;
    } while (b == 0xFF);
    if (b != 0) obj->pending_marker = b;
  }
  if (obj->pending_marker >= 0xD0 && obj->pending_marker <= 0xD7) obj->pending_marker = 0;
  return true;
}

// A source in the protocol suspending sources follow: fill_buffer never adds
// data itself; the test adds one byte at a time between calls, keeping every
// byte from the current next_byte on.
struct trickle_source {
  jpeg_input_source base{};
  std::vector<uint8_t> data;
  size_t available = 0;
  static jpeg_bool fill(jpeg_decompressor*) { return 0; }
  explicit trickle_source(std::vector<uint8_t> bytes) : data(std::move(bytes)) {
    base.fill_buffer = fill;
    base.next_byte = data.data();
    base.bytes_left = 0;
  }
  bool more() {
    if (available >= data.size()) return false;
    ++available;
    base.bytes_left = static_cast<size_t>(data.data() + available - base.next_byte);
    return true;
  }
};

// Serves the bytes in chunks of `chunk` (0 = all at once), then an endless
// supply of EOI markers, as a non-suspending source does at end of data.
struct chunk_source {
  jpeg_input_source base{};
  const std::vector<uint8_t>& data;
  size_t chunk;
  size_t position = 0;
  static constexpr uint8_t kEoi[2] = {0xFF, 0xD9};
  static jpeg_bool fill(jpeg_decompressor* obj) {
    auto* self = reinterpret_cast<chunk_source*>(obj->source);
    if (self->position >= self->data.size()) {
      self->base.next_byte = kEoi;
      self->base.bytes_left = 2;
      return 1;
    }
    size_t n = self->data.size() - self->position;
    if (self->chunk != 0 && n > self->chunk) n = self->chunk;
    self->base.next_byte = self->data.data() + self->position;
    self->base.bytes_left = n;
    self->position += n;
    return 1;
  }
  chunk_source(const std::vector<uint8_t>& bytes, size_t chunk_size = 0)
      : data(bytes), chunk(chunk_size) {
    base.fill_buffer = fill;
  }
  void attach(jpeg_decompressor* obj) { obj->source = &base; }
};

std::array<coef_t, 64> natural(const zz_block& zz);

// ---- Decoder fixture: a 3-component interleaved scan (2x1 luma) ----

struct huff_fixture {
  hand_decompressor hand{CS_YCC, 3, 16, 8};
  std::array<jpeg_component, 3> comps{};
  jpeg_huff_table dc = dc_table(), ac = ac_table();
  marker_reader stub{};

  explicit huff_fixture(int luma_blocks = 2) {
    jpeg_decompressor& o = hand.obj;
    o.quantize = 0;
    o.component_count = 3;
    o.components = comps.data();
    for (int i = 0; i < 3; ++i) {
      comps[i].index = i;
      comps[i].needed = 1;
      comps[i].scaled_block = 8;
      comps[i].dc_slot = i == 0 ? 0 : 1;
      comps[i].ac_slot = i == 0 ? 0 : 1;
      comps[i].mcu_blocks = i == 0 ? luma_blocks : 1;
      o.scan_components[i] = &comps[i];
    }
    o.dc_huff_tables[0] = o.dc_huff_tables[1] = &dc;
    o.ac_huff_tables[0] = o.ac_huff_tables[1] = &ac;
    o.scan_component_count = 3;
    o.blocks_per_mcu = luma_blocks + 2;
    for (int b = 0; b < luma_blocks; ++b) o.mcu_block_component[b] = 0;
    o.mcu_block_component[luma_blocks] = 1;
    o.mcu_block_component[luma_blocks + 1] = 2;
    o.Ss = 0;
    o.Se = 63;
    stub.take_restart_marker = stub_take_restart;
    o.marker_reader = &stub;
    tessera::create_huff_decoder(&o);
  }
  jpeg_decompressor* obj() { return &hand.obj; }
  int blocks_per_mcu() const { return hand.obj.blocks_per_mcu; }

  // Encodes `mcus` random MCUs (with a restart marker every `interval`).
  std::vector<uint8_t> encode(const std::vector<std::vector<zz_block>>& mcus, int interval = 0) {
    auto dcc = canonical_codes(dc), acc = canonical_codes(ac);
    bit_writer w;
    int pred[3] = {0, 0, 0};
    for (size_t m = 0; m < mcus.size(); ++m) {
      if (interval != 0 && m != 0 && m % interval == 0) {
        w.marker(static_cast<uint8_t>(0xD0 + (m / interval - 1) % 8));
        pred[0] = pred[1] = pred[2] = 0;
      }
      for (int b = 0; b < blocks_per_mcu(); ++b)
        encode_block(w, dcc, acc, mcus[m][b], pred[hand.obj.mcu_block_component[b]]);
    }
    w.marker(0xD9);
    return w.out;
  }

  std::vector<std::vector<zz_block>> random_mcus(int count, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::vector<zz_block>> out(count);
    for (auto& m : out)
      for (int b = 0; b < blocks_per_mcu(); ++b) m.push_back(random_block(rng));
    return out;
  }

  // Decodes the encoding of `mcus` and checks every block against them (of
  // the luma blocks only the DC value when luma_dc_only, as at 1/8 scale),
  // without warnings; `label` names the case.
  void expect_round_trip(const std::vector<std::vector<zz_block>>& mcus, bool luma_dc_only,
                         const std::string& label) {
    auto data = encode(mcus);
    chunk_source src(data);
    src.attach(obj());
    obj()->entropy->setup_pass(obj());
    std::vector<std::array<coef_t, 64>> blocks;
    for (size_t m = 0; m < mcus.size(); ++m) {
      ASSERT_TRUE(decode(blocks)) << label << " mcu " << m;
      for (int b = 0; b < blocks_per_mcu(); ++b) {
        std::array<coef_t, 64> want = natural(mcus[m][b]);
        if (luma_dc_only && hand.obj.mcu_block_component[b] == 0)
          want = {static_cast<coef_t>(mcus[m][b][0])};
        ASSERT_EQ(blocks[b], want) << label << " mcu " << m << " block " << b;
      }
    }
    EXPECT_TRUE(hand.errors.warnings.empty()) << label;
  }

  // Decodes one MCU into fresh zeroed blocks; false on suspension.
  bool decode(std::vector<std::array<coef_t, 64>>& blocks) {
    blocks.assign(static_cast<size_t>(blocks_per_mcu()), {});
    std::vector<coef_block*> ptrs;
    for (auto& b : blocks) ptrs.push_back(reinterpret_cast<coef_block*>(b.data()));
    return obj()->entropy->decode_mcu_blocks(obj(), ptrs.data());
  }
};

std::array<coef_t, 64> natural(const zz_block& zz) {
  std::array<coef_t, 64> out{};
  for (int k = 0; k < 64; ++k) out[tessera::natural_order[k]] = static_cast<coef_t>(zz[k]);
  return out;
}

// ---- Table building ----

TEST(HuffDecodeTable, BuildsCanonicalCodesAndLookahead) {
  huff_fixture f;
  huff_decode_table* t = nullptr;
  tessera::build_huff_decode_table(f.obj(), true, 0, &t);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->source_table, &f.dc);
  // Lengths 2, 4, 9: codes 00 01 | 1000..1011 | 110000000..110000101.
  EXPECT_EQ(t->last_code_of_length[1], -1);
  EXPECT_EQ(t->last_code_of_length[2], 1);
  EXPECT_EQ(t->last_code_of_length[4], 11);
  EXPECT_EQ(t->last_code_of_length[9], 0x185);
  EXPECT_EQ(t->last_code_of_length[17], 0xFFFFF);
  EXPECT_EQ(t->value_index_delta[4], 2 - 8);
  EXPECT_EQ(t->value_index_delta[9], 6 - 0x180);
  for (int i = 0x00; i < 0x40; ++i) EXPECT_EQ(t->lookahead_length[i], 2);
  for (int i = 0x40; i < 0x80; ++i) EXPECT_EQ(t->lookahead_symbol[i], 1);
  EXPECT_EQ(t->lookahead_length[0x80], 4);
  EXPECT_EQ(t->lookahead_symbol[0xB7], 5);
  for (int i = 0xC0; i < 0x100; ++i) EXPECT_EQ(t->lookahead_length[i], 0);  // longer codes

  // Rebuilt in place for the same slot.
  huff_decode_table* same = t;
  tessera::build_huff_decode_table(f.obj(), true, 0, &t);
  EXPECT_EQ(t, same);
}

TEST(HuffDecodeTable, RejectsBadTables) {
  huff_fixture f;
  jpeg_huff_table overfull = make_table({{0, 1, 2}});  // three codes of length 1
  jpeg_huff_table too_many{};
  too_many.bits[8] = 255;
  too_many.bits[9] = 2;  // 257 codes, as a caller could install directly
  jpeg_huff_table dc16 = make_table({{}, {0, 16}});
  f.obj()->dc_huff_tables[2] = &overfull;
  f.obj()->dc_huff_tables[3] = &too_many;
  f.obj()->ac_huff_tables[2] = &dc16;
  huff_decode_table* t = nullptr;
  EXPECT_JPEG_ERROR(tessera::build_huff_decode_table(f.obj(), true, 2, &t), 8);
  EXPECT_JPEG_ERROR(tessera::build_huff_decode_table(f.obj(), true, 3, &t), 8);
  // Symbol 16 is no DC category, but a fine AC symbol.
  f.obj()->dc_huff_tables[2] = &dc16;
  EXPECT_JPEG_ERROR(tessera::build_huff_decode_table(f.obj(), true, 2, &t), 8);
  huff_decode_table* ac = nullptr;
  EXPECT_NO_THROW(tessera::build_huff_decode_table(f.obj(), false, 2, &ac));
  // Empty or impossible slots.
  f.obj()->ac_huff_tables[3] = nullptr;
  EXPECT_JPEG_ERROR_TEXT(tessera::build_huff_decode_table(f.obj(), false, 3, &t), 50,
                         "Huffman table 0x03 was not defined");
  EXPECT_JPEG_ERROR(tessera::build_huff_decode_table(f.obj(), false, 4, &t), 50);
  EXPECT_JPEG_ERROR(tessera::build_huff_decode_table(f.obj(), true, -1, &t), 50);
}

// ---- Bit reader ----

TEST(BitReader, StuffedBytesAndFillBytesBeforeAMarker) {
  huff_fixture f;
  // 0x12, stuffed 0xFF, 0x34, then fill bytes and RST0.
  const std::vector<uint8_t> data = {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xFF, 0xFF, 0xD0, 0x99};
  chunk_source src(data, 1);
  src.attach(f.obj());
  f.obj()->pending_marker = 0;
  tessera::bit_reader r{nullptr, 0, 0, 0, f.obj()};
  ASSERT_TRUE(tessera::refill_bit_buffer(&r, 0, 0, 0));
  EXPECT_EQ(f.obj()->pending_marker, 0xD0);
  EXPECT_EQ(r.bit_count, 24);
  EXPECT_EQ(tessera::peek_bits(r, 24), 0x12FF34u);
  // Everything up to and including the marker code is consumed.
  EXPECT_EQ(r.bytes_left, 0u);
  EXPECT_EQ(src.position, 8u);
  EXPECT_FALSE(f.obj()->entropy->data_exhausted);

  // Asking for more bits than remain: one warning, zero bits supplied.
  ASSERT_TRUE(tessera::refill_bit_buffer(&r, r.bit_buffer, r.bit_count, 25));
  EXPECT_EQ(r.bit_count, 25);
  EXPECT_EQ(tessera::peek_bits(r, 25), 0x12FF34u << 1);
  EXPECT_TRUE(f.obj()->entropy->data_exhausted);
  ASSERT_TRUE(tessera::refill_bit_buffer(&r, r.bit_buffer, 3, 10));
  EXPECT_EQ(f.hand.errors.warnings.size(), 1u);
  EXPECT_EQ(f.hand.errors.warnings[0].code, 117);
}

// The wide refill takes eight plain bytes at once and falls back to bytes
// one at a time near a 0xFF. Whatever the offset of a stuffed byte or of the
// marker within the eight-byte window, and however the source splits its
// data, the bits read are the data bytes, and the marker ends them.
TEST(BitReader, WideAndByteWiseRefillsReadTheSameBits) {
  for (size_t stuffed_at = 0; stuffed_at < 10; ++stuffed_at) {
    for (size_t marker_at = 12; marker_at < 22; ++marker_at) {
      for (size_t chunk : {size_t{0}, size_t{1}, size_t{5}, size_t{8}}) {
        SCOPED_TRACE(testing::Message() << "0xFF 0x00 at " << stuffed_at << ", marker at "
                                        << marker_at << ", chunk " << chunk);
        std::vector<uint8_t> want;  // the data bytes
        for (size_t i = 0; i < marker_at; ++i)
          want.push_back(i == stuffed_at ? 0xFF : static_cast<uint8_t>(0x31 + 7 * i));
        std::vector<uint8_t> data;
        for (uint8_t b : want) {
          data.push_back(b);
          if (b == 0xFF) data.push_back(0x00);
        }
        data.insert(data.end(), {0xFF, 0xD3, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE});
        huff_fixture f;
        chunk_source src(data, chunk);
        src.attach(f.obj());
        f.obj()->pending_marker = 0;
        tessera::bit_reader r{nullptr, 0, 0, 0, f.obj()};
        std::vector<uint8_t> got;
        // Top up and take 3, 8 or 13 bits at a time, as the decoders do.
        std::vector<int> bits;
        for (size_t i = 0; i < want.size() * 8;) {
          ASSERT_TRUE(tessera::fill_bits(r, 0));
          ASSERT_GE(r.bit_count, 1);
          const int n = std::min({r.bit_count, 3 + 5 * static_cast<int>(i % 3), 16});
          const int value = tessera::take_bits(r, n);
          for (int b = n - 1; b >= 0; --b) bits.push_back((value >> b) & 1);
          i += static_cast<size_t>(n);
        }
        for (size_t i = 0; i + 8 <= bits.size(); i += 8) {
          int byte = 0;
          for (int b = 0; b < 8; ++b) byte = byte << 1 | bits[i + static_cast<size_t>(b)];
          got.push_back(static_cast<uint8_t>(byte));
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(r.bit_count, 0);
        EXPECT_EQ(f.obj()->pending_marker, 0xD3);
        EXPECT_TRUE(f.hand.errors.warnings.empty());
        // The next bit needed is past the end: zero bits and one warning.
        ASSERT_TRUE(tessera::need_bits(r, 1));
        EXPECT_EQ(tessera::take_bits(r, 8), 0);
        EXPECT_EQ(f.hand.errors.warnings.size(), 1u);
      }
    }
  }
}

TEST(BitReader, SuspendsWithoutStoringAnything) {
  huff_fixture f;
  trickle_source src({0xAB, 0xCD});
  f.obj()->source = &src.base;
  src.more();
  tessera::bit_reader r{src.base.next_byte, src.base.bytes_left, 0, 0, f.obj()};
  EXPECT_FALSE(tessera::refill_bit_buffer(&r, 0, 0, 0));
  EXPECT_EQ(r.bit_count, 0);
  EXPECT_EQ(r.next_byte, src.data.data());
}

// ---- Decoding MCUs ----

TEST(HuffDecoder, RoundTripsBlocksFromAnIndependentEncoder) {
  for (size_t chunk : {size_t{0}, size_t{1}, size_t{7}}) {
    huff_fixture f;
    auto mcus = f.random_mcus(40, 7);
    auto data = f.encode(mcus);
    chunk_source src(data, chunk);
    src.attach(f.obj());
    f.obj()->entropy->setup_pass(f.obj());
    std::vector<std::array<coef_t, 64>> blocks;
    for (size_t m = 0; m < mcus.size(); ++m) {
      ASSERT_TRUE(f.decode(blocks));
      for (int b = 0; b < f.blocks_per_mcu(); ++b)
        ASSERT_EQ(blocks[b], natural(mcus[m][b])) << "mcu " << m << " block " << b;
    }
    EXPECT_TRUE(f.hand.errors.warnings.empty());
  }
}

TEST(HuffDecoder, SuspensionRetriesTheSameMcuFromItsFirstBit) {
  huff_fixture f;
  auto mcus = f.random_mcus(12, 11);
  auto data = f.encode(mcus);
  trickle_source src(data);
  f.obj()->source = &src.base;
  f.obj()->entropy->setup_pass(f.obj());
  std::vector<std::array<coef_t, 64>> blocks;
  int suspensions = 0;
  for (size_t m = 0; m < mcus.size(); ++m) {
    while (!f.decode(blocks)) {
      ++suspensions;
      ASSERT_TRUE(src.more()) << "ran out of data in mcu " << m;
    }
    for (int b = 0; b < f.blocks_per_mcu(); ++b)
      ASSERT_EQ(blocks[b], natural(mcus[m][b])) << "mcu " << m << " block " << b;
  }
  EXPECT_GT(suspensions, static_cast<int>(mcus.size()));
}

TEST(HuffDecoder, TruncatedSegmentWarnsOnceAndLeavesLaterMcusZero) {
  huff_fixture f;
  auto mcus = f.random_mcus(10, 3);
  auto data = f.encode(mcus);
  // Cut the data in the middle of the fourth MCU's worth of bytes.
  size_t cut = data.size() * 35 / 100;
  while (data[cut - 1] == 0xFF) ++cut;
  std::vector<uint8_t> cut_data(data.begin(), data.begin() + static_cast<long>(cut));
  cut_data.push_back(0xFF);
  cut_data.push_back(0xD9);
  chunk_source src(cut_data);
  src.attach(f.obj());
  f.obj()->entropy->setup_pass(f.obj());
  std::vector<std::array<coef_t, 64>> blocks;
  size_t first_bad = mcus.size();
  for (size_t m = 0; m < mcus.size(); ++m) {
    ASSERT_TRUE(f.decode(blocks));
    bool same = true;
    for (int b = 0; b < f.blocks_per_mcu(); ++b) same = same && blocks[b] == natural(mcus[m][b]);
    if (!same && first_bad == mcus.size()) first_bad = m;
    if (m > first_bad) {
      for (auto& b : blocks) EXPECT_EQ(b, (std::array<coef_t, 64>{})) << "mcu " << m;
    }
  }
  EXPECT_LT(first_bad, mcus.size());
  EXPECT_GT(first_bad, 0u);
  ASSERT_EQ(f.hand.errors.warnings.size(), 1u);
  EXPECT_EQ(f.hand.errors.warnings[0].code, 117);
  EXPECT_EQ(f.obj()->pending_marker, 0xD9);
}

TEST(HuffDecoder, RestartAfterTruncatedSegmentResumesWithFreshPredictors) {
  huff_fixture f;
  f.obj()->restart_interval = 4;
  auto mcus = f.random_mcus(12, 5);
  auto data = f.encode(mcus, 4);
  // Damage the first interval: drop its last bytes before RST0.
  size_t rst0 = 0;
  for (size_t i = 0; i + 1 < data.size(); ++i)
    if (data[i] == 0xFF && data[i + 1] == 0xD0) {
      rst0 = i;
      break;
    }
  ASSERT_GT(rst0, 20u);
  data.erase(data.begin() + static_cast<long>(rst0) - 12, data.begin() + static_cast<long>(rst0));
  chunk_source src(data);
  src.attach(f.obj());
  f.obj()->entropy->setup_pass(f.obj());
  std::vector<std::array<coef_t, 64>> blocks;
  for (size_t m = 0; m < mcus.size(); ++m) {
    ASSERT_TRUE(f.decode(blocks));
    if (m >= 4) {
      for (int b = 0; b < f.blocks_per_mcu(); ++b)
        ASSERT_EQ(blocks[b], natural(mcus[m][b])) << "mcu " << m;
    }
  }
  ASSERT_EQ(f.hand.errors.warnings.size(), 1u);
  EXPECT_EQ(f.hand.errors.warnings[0].code, 117);
}

TEST(HuffDecoder, MarkerStillPendingAfterARestartKeepsTheSegmentEmpty) {
  huff_fixture f(1);
  f.obj()->restart_interval = 1;
  auto mcus = f.random_mcus(1, 9);
  auto data = f.encode(mcus);
  // Keep only the first few bytes of MCU 0, then EOI where RST0 should be.
  std::vector<uint8_t> cut(data.begin(), data.begin() + 3);
  if (cut.back() == 0xFF) cut.push_back(0);
  cut.insert(cut.end(), {0xFF, 0xD9});
  chunk_source src(cut);
  src.attach(f.obj());
  f.obj()->entropy->setup_pass(f.obj());
  std::vector<std::array<coef_t, 64>> blocks;
  ASSERT_TRUE(f.decode(blocks));
  EXPECT_TRUE(f.obj()->entropy->data_exhausted);
  // The restart finds EOI instead of RST0 and leaves it pending: the next
  // interval is treated as empty, without a second warning.
  for (int m = 0; m < 3; ++m) {
    ASSERT_TRUE(f.decode(blocks));
    EXPECT_TRUE(f.obj()->entropy->data_exhausted);
    EXPECT_EQ(f.obj()->pending_marker, 0xD9);
    for (auto& b : blocks) EXPECT_EQ(b, (std::array<coef_t, 64>{}));
  }
  EXPECT_EQ(f.hand.errors.warnings.size(), 1u);
}

TEST(HuffDecoder, OneEighthScaleAndUnneededComponentsDropValues) {
  huff_fixture f;
  f.comps[0].scaled_block = 1;  // luma shown at 1/8: DC only
  f.comps[2].needed = 0;        // not shown at all
  auto mcus = f.random_mcus(6, 13);
  auto data = f.encode(mcus);
  chunk_source src(data);
  src.attach(f.obj());
  f.obj()->entropy->setup_pass(f.obj());
  std::vector<std::array<coef_t, 64>> blocks;
  for (size_t m = 0; m < mcus.size(); ++m) {
    ASSERT_TRUE(f.decode(blocks));
    for (int b = 0; b < 2; ++b) {
      std::array<coef_t, 64> dc_only{};
      dc_only[0] = static_cast<coef_t>(mcus[m][b][0]);
      EXPECT_EQ(blocks[b], dc_only);
    }
    EXPECT_EQ(blocks[2], natural(mcus[m][2]));
    EXPECT_EQ(blocks[3], (std::array<coef_t, 64>{}));
  }
}

// Parsing without storing takes several symbols per lookup (and storing
// two); a block that runs to position 63 has no end-of-block code, and the
// next block's first bits (a short DC code of a zero difference) must not be
// taken for one. A scan of many MCUs parses with wider lookups.
TEST(HuffDecoder, OneEighthScaleKeepsBlockBoundariesOfFullBlocks) {
  for (auto [luma_scale, mcus_per_row] : {std::pair{1, 60u}, {1, 4096u}, {8, 60u}}) {
    huff_fixture f;
    f.comps[0].scaled_block = luma_scale;
    f.hand.obj.mcus_per_row = mcus_per_row;
    f.hand.obj.mcu_rows_in_scan = 1;
    std::mt19937 rng(31);
    std::uniform_int_distribution<int> pick(0, 5), sign(0, 1);
    std::vector<std::vector<zz_block>> mcus(60);
    for (auto& m : mcus) {
      for (int b = 0; b < f.blocks_per_mcu(); ++b) {
        zz_block z{};
        z[0] = 5;  // every difference after the first is zero
        for (int k = 1; k < 64; ++k)
          if (pick(rng) < 2 || k == 63) z[k] = sign(rng) ? 1 : -1;
        m.push_back(z);
      }
    }
    f.expect_round_trip(
        mcus, luma_scale == 1,
        "scale " + std::to_string(luma_scale) + " row of " + std::to_string(mcus_per_row));
  }
}

// The skip chains hold symbols whose code and value bits together reach past
// FAST_BITS, and runs of sixteen zeros; with small values of every size up
// to 5 bits and long runs, a luma shown at 1/8 must keep the DC values and
// the block boundaries that a full-size decode of the same data finds.
TEST(HuffDecoder, OneEighthScaleParsesLongSymbolsAndZeroRuns) {
  for (auto [max_size, max_run] : {std::pair{2, 3}, {3, 20}, {5, 40}}) {
    huff_fixture f;
    f.comps[0].scaled_block = 1;
    f.hand.obj.mcus_per_row = 4096;
    f.hand.obj.mcu_rows_in_scan = 1;
    std::mt19937 rng(static_cast<unsigned>(17 + max_size));
    std::uniform_int_distribution<int> size(1, max_size), run(0, max_run), sign(0, 1), dc(-50, 50);
    std::vector<std::vector<zz_block>> mcus(200);
    for (auto& m : mcus) {
      for (int b = 0; b < f.blocks_per_mcu(); ++b) {
        zz_block z{};
        z[0] = dc(rng);
        for (int k = 1 + run(rng); k < 64; k += 1 + run(rng)) {
          const int s = size(rng);
          const int magnitude = (1 << (s - 1)) + (static_cast<int>(rng()) & ((1 << (s - 1)) - 1));
          z[k] = sign(rng) ? magnitude : -magnitude;
        }
        m.push_back(z);
      }
    }
    f.expect_round_trip(
        mcus, true, "sizes to " + std::to_string(max_size) + " runs to " + std::to_string(max_run));
  }
}

TEST(HuffDecoder, BadCodeWarnsAndDecodesAsZero) {
  huff_fixture f(1);
  // DC codes 0x180..0x185 are the only 9-bit ones: 1111111 11... has none.
  std::vector<uint8_t> data = {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0xD9};
  chunk_source src(data);
  src.attach(f.obj());
  f.obj()->entropy->setup_pass(f.obj());
  std::vector<std::array<coef_t, 64>> blocks;
  ASSERT_TRUE(f.decode(blocks));
  EXPECT_TRUE(f.hand.errors.has_warning(118));
  EXPECT_EQ(blocks[0][0], 0);
}

// The two chroma blocks that end the MCU of a one-luma fixture in the
// tests below: DC differences 3 and 0, no AC coefficients.
void put_plain_chroma(bit_writer& w, std::map<int, code>& dcc, std::map<int, code>& acc) {
  w.put(dcc[2].bits, dcc[2].length);
  w.put(3, 2);
  w.put(acc[0x00].bits, acc[0x00].length);
  w.put(dcc[0].bits, dcc[0].length);
  w.put(acc[0x00].bits, acc[0x00].length);
}

bool decode_first_mcu(huff_fixture& f, const std::vector<uint8_t>& data,
                      std::vector<std::array<coef_t, 64>>& blocks) {
  chunk_source src(data);
  src.attach(f.obj());
  f.obj()->entropy->setup_pass(f.obj());
  return f.decode(blocks);
}

// A luma block that ends without an end of block, then the chroma blocks,
// stored and parsed (1/8 scale):
// - a run past position 63: stored, the value lands on the guard entry of
//   position 63; parsed, the run ends the block all the same;
// - with plenty of data buffered, a code longer than FAST_BITS is looked up
//   length by length; one that is no code of up to 16 bits warns and takes
//   17 bits as an end of block, as the bit-by-bit path does.
// Either way the next block's DC follows right after, whether the segment
// ends there or more data is buffered with the block.
TEST(HuffDecoder, BlockEndsWithoutEndOfBlockCode) {
  for (bool bad_code : {false, true}) {
    for (auto [scale, tail] : {std::pair{8, 0}, {1, 0}, {8, 24}, {1, 24}}) {
      huff_fixture f(1);
      f.comps[0].scaled_block = scale;
      auto dcc = canonical_codes(f.dc), acc = canonical_codes(f.ac);
      bit_writer w;
      w.put(dcc[0].bits, dcc[0].length);  // DC diff 0
      std::array<coef_t, 64> luma{};
      if (bad_code) {
        w.put(0x1FFFF, 17);  // no AC code begins with ten 1 bits
      } else {
        for (int i = 0; i < 3; ++i) w.put(acc[0xF0].bits, acc[0xF0].length);  // k = 49
        w.put(acc[0xF1].bits, acc[0xF1].length);  // run 15 to k = 64 -> guard
        w.put(1, 1);                              // value +1
        if (scale == 8) luma[63] = 1;
      }
      put_plain_chroma(w, dcc, acc);
      for (int i = 0; i < tail; ++i) w.put(0x55, 8);  // more data, buffered with the above
      w.marker(0xD9);
      std::vector<std::array<coef_t, 64>> blocks;
      const std::string label = (bad_code ? "bad code" : "run past the end") +
                                std::string(" scale ") + std::to_string(scale) + " tail " +
                                std::to_string(tail);
      ASSERT_TRUE(decode_first_mcu(f, w.out, blocks)) << label;
      EXPECT_EQ(blocks[0], luma) << label;
      EXPECT_EQ(blocks[1], (std::array<coef_t, 64>{3})) << label;
      EXPECT_EQ(blocks[2], (std::array<coef_t, 64>{})) << label;
      EXPECT_EQ(f.hand.errors.warnings.size(), bad_code ? 1u : 0u) << label;
      if (bad_code) {
        EXPECT_TRUE(f.hand.errors.has_warning(static_cast<int32_t>(tessera::msg::bad_huff_code)))
            << label;
      }
    }
  }
}

TEST(HuffDecoder, UnusualSosParametersWarnButDecode) {
  huff_fixture f(1);
  f.obj()->Se = 5;
  f.obj()->Al = 1;
  auto mcus = f.random_mcus(2, 21);
  auto data = f.encode(mcus);
  chunk_source src(data);
  src.attach(f.obj());
  f.obj()->entropy->setup_pass(f.obj());
  EXPECT_TRUE(f.hand.errors.has_warning(122));
  std::vector<std::array<coef_t, 64>> blocks;
  ASSERT_TRUE(f.decode(blocks));
  EXPECT_EQ(blocks[0], natural(mcus[0][0]));
}

}  // namespace
