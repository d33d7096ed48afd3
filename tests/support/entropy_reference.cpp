// The reference entropy coder: every rule applied literally, bit by bit.
#include "support/entropy_reference.h"

#include <cstdlib>
#include <random>
#include <stdexcept>

#include "encode/progressive_encoder.h"
#include "frame/utils.h"

namespace tessera_test {
namespace {

// Works in two modes. With a null dc_tables it only counts symbols, and bit and marker write
// nothing; otherwise it counts and also writes the coded bytes.
struct coder {
  coder(const reference_scan& s, const huff_encode_table* const* dc,
        const huff_encode_table* const* ac)
      : scan(s), dc_tables(dc), ac_tables(ac) {}
  const reference_scan& scan;
  const huff_encode_table* const* dc_tables;
  const huff_encode_table* const* ac_tables;
  reference_result result;
  int byte = 0, nbits = 0;
  // Progressive state.
  uint32_t eob_run = 0;
  std::vector<int> pending;  // correction bits of the blocks in the run
  // The last DC value of each component. In a first DC scan this is the value after the shift by
  // al.
  int dc_pred[4] = {};

  void bit(int b) {
    if (dc_tables == nullptr) return;
    byte = byte << 1 | (b & 1);
    if (++nbits == 8) {
      result.bytes.push_back(uint8_t(byte));
      // A zero follows each 0xFF of coded data, so that a decoder does not take it for the start
      // of a marker.
      if (byte == 0xFF) result.bytes.push_back(0);
      byte = nbits = 0;
    }
  }
  void bits(uint32_t v, int n) {
    // Only the lowest bit of each shifted value is used, so callers may pass values with stray
    // bits above n, as ac_first does.
    for (int i = n - 1; i >= 0; i--) bit(int(v >> i));
  }
  void symbol(bool dc, int slot, int s) {
    (dc ? result.dc_counts : result.ac_counts)[size_t(slot)][size_t(s)]++;
    if (dc_tables == nullptr) return;  // counting only
    const huff_encode_table* t = (dc ? dc_tables : ac_tables)[slot];
    // A symbol missing from the table would otherwise vanish silently from the output, since its
    // length is 0.
    if (t == nullptr || t->length_of[s] == 0) throw std::runtime_error("symbol without a code");
    bits(t->code_of[s], t->length_of[s]);
  }
  // Fills the last byte with ones, and adds nothing when the output already ends on a byte
  // boundary.
  void pad() {
    while (nbits != 0) bit(1);
  }
  void marker(uint8_t m) {
    if (dc_tables == nullptr) return;
    // Written past bit, so this 0xFF gets no stuffed zero. The output has to be on a byte
    // boundary, hence pad comes first.
    result.bytes.push_back(0xFF);
    result.bytes.push_back(m);
  }
  static int size_of(int v) {
    int n = 0;
    // The number of bits in the magnitude: 0 gives 0, and both 5 and -5 give 3.
    for (int m = std::abs(v); m != 0; m >>= 1) n++;
    return n;
  }
  // The low `size` bits of v, or of v - 1 when negative.
  static uint32_t extra(int v, int size) { return uint32_t(v < 0 ? v - 1 : v) & ((1u << size) - 1); }

  // A progressive AC scan holds a single component, so the first slot is the one to use.
  int band_slot() const { return scan.ac_slot[0]; }

  void flush_eob_run() {
    if (eob_run == 0) return;
    // n becomes the position of the highest set bit. A run of 5 blocks gives n = 2, symbol 0x20
    // and the two low bits 01; the top bit is implied by n.
    int n = 0;
    while ((eob_run >> (n + 1)) != 0) n++;
    symbol(false, band_slot(), n << 4);
    bits(eob_run, n);
    eob_run = 0;
    // The correction bits follow the run's symbol, in the order in which their blocks came.
    for (int b : pending) bit(b);
    pending.clear();
  }

  void sequential_block(const int16_t* block, int ci) {
    // Only the change from the component's previous block is coded. From 10 to 7 the difference is
    // -3: size 2, extra bits 00.
    const int diff = block[0] - dc_pred[ci];
    dc_pred[ci] = block[0];
    const int s = size_of(diff);
    symbol(true, scan.dc_slot[size_t(ci)], s);
    bits(extra(diff, s), s);
    int run = 0;
    for (int k = 1; k < 64; k++) {
      const int v = block[tessera::natural_order[k]];
      if (v == 0) {
        run++;
        continue;
      }
      // A symbol can hold at most 15 zeros. A run of 20 becomes one 0xF0 for 16 zeros and leaves 4
      // for the next symbol.
      for (; run > 15; run -= 16) symbol(false, scan.ac_slot[size_t(ci)], 0xF0);
      const int size = size_of(v);
      symbol(false, scan.ac_slot[size_t(ci)], run * 16 + size);
      bits(extra(v, size), size);
      run = 0;
    }
    // Trailing zeros collapse into one end-of-block symbol. A block whose last coefficient is
    // nonzero gets none.
    if (run > 0) symbol(false, scan.ac_slot[size_t(ci)], 0);
  }

  void dc_first(const int16_t* block, int ci) {
    // Shifted before the difference is taken, and rounding down: -5 with al = 1 becomes -3.
    const int v = block[0] >> scan.al;  // arithmetic shift
    const int diff = v - dc_pred[ci];
    dc_pred[ci] = v;
    const int s = size_of(diff);
    symbol(true, scan.dc_slot[size_t(ci)], s);
    bits(extra(diff, s), s);
  }

  void ac_first(const int16_t* block) {
    int run = 0;
    for (int k = scan.ss; k <= scan.se; k++) {
      const int c = block[tessera::natural_order[k]];
      // The magnitude is shifted, so AC values round toward zero: -5 with al = 1 becomes 2 with a
      // negative sign, unlike in dc_first.
      const int m = std::abs(c) >> scan.al;
      if (m == 0) {
        run++;
        continue;
      }
      // Earlier blocks that ended in zeros are still waiting as a run. They have to be written
      // before the first symbol of this block.
      flush_eob_run();
      for (; run > 15; run -= 16) symbol(false, band_slot(), 0xF0);
      const int size = size_of(m);
      symbol(false, band_slot(), run * 16 + size);
      // Negative values send the complement: for m = 2 and size 2 the bits are 01 instead of 10.
      bits(c < 0 ? ~uint32_t(m) : uint32_t(m), size);
      run = 0;
    }
    // The block only lengthens the run. 0x7FFF is the longest run a symbol can express, with n =
    // 14, so it is written at once.
    if (run > 0 && ++eob_run == 0x7FFF) flush_eob_run();
  }

  void ac_refine(const int16_t* block) {
    int m[64] = {};
    int eob = 0;
    for (int k = scan.ss; k <= scan.se; k++) {
      m[k] = std::abs(block[tessera::natural_order[k]]) >> scan.al;
      // After the shift, 1 marks a coefficient that becomes nonzero in this scan. eob ends up at
      // the last of these, or 0 if there are none.
      if (m[k] == 1) eob = k;
    }
    int run = 0;
    std::vector<int> mine;  // this block's correction bits not yet written
    for (int k = scan.ss; k <= scan.se; k++) {
      if (m[k] == 0) {
        run++;
        continue;
      }
      // Zero runs are spelled out only up to the last new coefficient. Beyond it the end-of-band
      // run covers the zeros, so 0xF0 would be wasted.
      while (run > 15 && k <= eob) {
        flush_eob_run();
        symbol(false, band_slot(), 0xF0);
        run -= 16;
        // These bits belong to coefficients passed over within the 16 zeros, and the decoder reads
        // them right after the symbol.
        for (int b : mine) bit(b);
        mine.clear();
      }
      // Already nonzero in an earlier scan: it needs just its next lower bit and neither ends nor
      // lengthens the zero run.
      if (m[k] > 1) {
        mine.push_back(m[k] & 1);
        continue;
      }
      flush_eob_run();
      // A new coefficient has magnitude 1, so the size is 1 and the single extra bit is the sign,
      // 1 for positive.
      symbol(false, band_slot(), run * 16 + 1);
      bit(block[tessera::natural_order[k]] >= 0 ? 1 : 0);
      for (int b : mine) bit(b);
      mine.clear();
      run = 0;
    }
    // A block without trailing zeros still joins the run if correction bits are left, since they
    // have no symbol of their own to follow.
    if (run > 0 || !mine.empty()) {
      eob_run++;
      pending.insert(pending.end(), mine.begin(), mine.end());
      // No block leaves more than 937 bits waiting. The next can add at most 63, so pending never
      // grows past 1000.
      if (eob_run == 0x7FFF || pending.size() > 937) flush_eob_run();
    }
  }

  void restart(int index) {
    // The run and its correction bits belong to the interval that ends here and have to come
    // before the padding and the marker.
    if (scan.progressive) flush_eob_run();
    pad();
    marker(uint8_t(0xD0 + index));
    // Each interval starts predicting from 0, so it can be decoded without the one before.
    for (int& p : dc_pred) p = 0;
    eob_run = 0;
    pending.clear();
  }

  void run() {
    const size_t per_mcu = scan.mcu_block_component.size();
    const size_t mcus = scan.blocks.size() / per_mcu;
    int index = 0;
    for (size_t mcu = 0; mcu < mcus; mcu++) {
      // With an interval of 2 and 5 MCUs, markers go before MCUs 2 and 4. None comes before the
      // first MCU or after the last, and the numbers cycle through 0 to 7.
      if (scan.restart_interval != 0 && mcu != 0 && mcu % scan.restart_interval == 0)
        restart(index++ & 7);
      for (size_t b = 0; b < per_mcu; b++) {
        const int16_t* block = scan.blocks[mcu * per_mcu + b].data();
        const int ci = scan.mcu_block_component[b];
        // The scan parameters choose the coder: ss = 0 means DC and ah = 0 a first pass. DC
        // refinement sends one plain bit per block, without a Huffman symbol.
        if (!scan.progressive)
          sequential_block(block, ci);
        else if (scan.ss == 0 && scan.ah == 0)
          dc_first(block, ci);
        else if (scan.ss == 0)
          bit(block[0] >> scan.al);
        else if (scan.ah == 0)
          ac_first(block);
        else
          ac_refine(block);
      }
    }
    // A run still open at the end of the scan would be lost without this.
    if (scan.progressive) flush_eob_run();
    pad();
  }
};

}  // namespace

reference_result reference_encode(const reference_scan& scan,
                                  const huff_encode_table* const* dc_tables,
                                  const huff_encode_table* const* ac_tables) {
  // The coder keeps a reference to the scan, which is fine because it lives only within this call.
  coder c(scan, dc_tables, ac_tables);
  c.run();
  return c.result;
}

scan_driver::scan_driver(const reference_scan& s, int components, size_t sink_buffer)
    : sink(sink_buffer), scan(s) {
  obj.error_handler = handler.get();
  jpeg_create_compress(&obj);
  obj.image_width = 64;
  obj.image_height = 64;
  // The size and input format only give jpeg_set_defaults something valid to work with. The scan's
  // own layout is written over its results below.
  obj.input_channels = components == 1 ? 1 : 4;
  obj.input_color_space = components == 1 ? CS_GRAY : CS_RGB;
  jpeg_set_defaults(&obj);
  sink.attach(&obj);
  // The scan fields are filled in by hand, without jpeg_start_compress, so that the entropy
  // encoder can be driven alone with any layout. They have to be in place before the encoder is
  // created.
  obj.scan_component_count = int32_t(s.dc_slot.size());
  for (size_t ci = 0; ci < s.dc_slot.size(); ci++) {
    obj.scan_components[ci] = &obj.components[ci];
    obj.components[ci].dc_slot = s.dc_slot[ci];
    obj.components[ci].ac_slot = s.ac_slot[ci];
  }
  obj.blocks_per_mcu = int32_t(s.mcu_block_component.size());
  for (size_t b = 0; b < s.mcu_block_component.size(); b++)
    obj.mcu_block_component[b] = s.mcu_block_component[b];
  obj.restart_interval = s.restart_interval;
  obj.Ss = s.ss;
  obj.Se = s.se;
  obj.Ah = s.ah;
  obj.Al = s.al;
  if (s.progressive)
    tessera::create_progressive_encoder(&obj);
  else
    tessera::create_huffman_encoder(&obj);
}

scan_driver::~scan_driver() { jpeg_destroy_compress(&obj); }

void scan_driver::pass(bool gather, bool close) {
  obj.entropy->setup_pass(&obj, gather);
  const size_t per_mcu = scan.mcu_block_component.size();
  // One MCU of storage, overwritten for each MCU, so the pointers stay the same and the encoder
  // gets a copy of the scan's blocks.
  std::vector<coef_block> blocks(per_mcu);
  std::vector<coef_block*> pointers(per_mcu);
  for (size_t mcu = 0; mcu < scan.blocks.size() / per_mcu; mcu++) {
    for (size_t b = 0; b < per_mcu; b++) {
      for (int n = 0; n < 64; n++) blocks[b][n] = scan.blocks[mcu * per_mcu + b][size_t(n)];
      pointers[b] = &blocks[b];
    }
    // A refusal is an error here: nothing empties the sink and repeats the MCU.
    if (!obj.entropy->encode_mcu_blocks(&obj, pointers.data()))
      throw std::runtime_error("the sink refused an MCU");
  }
  if (close) obj.entropy->close_pass(&obj);
}

void fill_blocks(reference_scan& scan, int mcus, int kind, uint32_t seed) {
  std::mt19937 rng(seed);
  // Both ends are included. Plain modulo on mt19937, whose output the standard fixes, gives the
  // same blocks with every standard library, unlike std::uniform_int_distribution.
  auto uniform = [&](int lo, int hi) { return lo + int(rng() % uint32_t(hi - lo + 1)); };
  const size_t count = size_t(mcus) * scan.mcu_block_component.size();
  scan.blocks.assign(count, {});
  for (auto& block : scan.blocks) {
    // DC values within +-1023 keep every difference within 11 bits.
    block[0] = int16_t(kind == 2 ? (uniform(0, 1) ? 1023 : -1023) : uniform(-1023, 1023));
    for (int k = 1; k < 64; k++) {
      const int z = tessera::natural_order[k];
      int v = 0;
      switch (kind) {
        case 0:  // magnitudes falling with frequency, many zeros
          // At k = 1 a value is drawn in 59 of 100 cases, within +-1023; at k = 59 in 1 of 100,
          // within +-3. From k = 60 on all are zero.
          if (uniform(0, 99) < 60 - k) v = uniform(1 - (1 << (10 - k / 7)), (1 << (10 - k / 7)) - 1);
          break;
        case 1:
          v = uniform(-1023, 1023);
          break;
        case 2:  // all-ones extra bits, long zero runs for 0xF0
          // 1023 and 511 have ten and nine one bits, which produces 0xFF bytes and so exercises
          // stuffing. Three of four coefficients stay zero.
          if (uniform(0, 3) == 0) v = (uniform(0, 1) ? 1023 : 511) * (uniform(0, 5) ? 1 : -1);
          break;
        default:
          // Nearly empty blocks, which give long end-of-band runs in progressive scans.
          if (uniform(0, 99) < 3) v = uniform(-3, 3);
          break;
      }
      // k counts in zigzag order, while the block is stored in natural order.
      block[size_t(z)] = int16_t(v);
    }
  }
}

}  // namespace tessera_test
