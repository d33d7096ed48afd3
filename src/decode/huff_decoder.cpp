// Sequential Huffman decoder and the shared pieces of Huffman decoding: the
// derived table builder, the bit reader with its refill rules at markers and
// at the end of data, and the bit-by-bit slow path.
#include "decode/huff_decoder.h"

#include "decode/marker_reader.h"
#include "decode/wide_huff.h"
#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/huff_codes.h"
#include "frame/utils.h"

namespace tessera {

namespace {

// Scans of at least this many MCUs build their skip chains SKIP_BITS wide:
// below it the wider table costs more to build than it saves.
constexpr uint64_t kWideSkipMcus = 4096;

struct seq_huff_decoder {
  entropy_decoder pub;
  uint64_t bit_buffer;  // carried from one MCU to the next
  int32_t bit_count;
  int32_t dc_predictor[MAX_SCAN_COMPONENTS];  // by position in scan_components
  uint32_t restarts_left;
  uint64_t mcus_left;  // in the scan
  huff_decode_table* dc_tables[HUFF_SLOTS];
  huff_decode_table* ac_tables[HUFF_SLOTS];
  const huff_decode_table* block_dc_table[MAX_MCU_BLOCKS];
  const huff_decode_table* block_ac_table[MAX_MCU_BLOCKS];
  // fast_value of the DC table of the block after block b (of the first
  // block after the last), which the end of block b looks up ahead.
  const int32_t* block_next_dc[MAX_MCU_BLOCKS];
  jpeg_bool block_wants_dc[MAX_MCU_BLOCKS];
  jpeg_bool block_wants_ac[MAX_MCU_BLOCKS];  // otherwise AC values are decoded and dropped
  jpeg_bool parse_ready[HUFF_SLOTS];         // the AC table's skip chains are built for this scan
  jpeg_bool wide;                            // 12-bit samples: the wide tables
};

seq_huff_decoder* state_of(jpeg_decompressor* obj) {
  return reinterpret_cast<seq_huff_decoder*>(obj->entropy);
}

// Makes the compiler compute v before the branch that follows: a lookup
// only one outcome uses would otherwise move into that outcome, where it
// waits for the branch instead of being ready when the branch resolves.
[[gnu::always_inline]] inline void keep_before_branch(int32_t v) {
#if defined(__GNUC__)
  asm volatile("" : : "r"(v));
#else
  (void)v;
#endif
}

// DC difference of one block when its code and value bits lie within the
// next FAST_BITS and those are buffered: then no refill is needed before
// it, and the block's first lookup does not wait for one. False leaves the
// difference to decode_dc_diff.
[[gnu::always_inline]] inline bool take_short_dc(bit_reader& br, const huff_decode_table* dc,
                                                 int32_t& diff) {
  if (br.bit_count < FAST_BITS) return false;
  const int32_t entry = dc->fast_value[peek_bits(br, FAST_BITS)];
  if (entry == 0) return false;
  drop_bits(br, entry & 0xFF);
  diff = entry >> 16;
  return true;
}

// DC difference of one block; false when the source suspended.
[[gnu::always_inline]] inline bool decode_dc_diff(bit_reader& br, const huff_decode_table* dc,
                                                  int32_t& diff) {
  if (br.bit_count < SAFE_BITS) {
    if (!fill_bits(br, 0)) return false;
    if (br.bit_count < SAFE_BITS) return decode_dc_slowly(br, dc, diff);
  }
  const int32_t entry = dc->fast_value[peek_bits(br, FAST_BITS)];
  if (entry != 0) {
    drop_bits(br, entry & 0xFF);
    diff = entry >> 16;
    return true;
  }
  const int32_t s = decode_symbol_buffered(br, dc);
  diff = s == 0 ? 0 : extend_nonzero(take_bits(br, s), s);
  return true;
}

// Tops the buffer up for a run of block-table steps; false when SAFE_BITS
// cannot be buffered that way (the symbol loop then refills).
[[gnu::always_inline]] inline bool buffer_steps(bit_reader& br) {
  if (br.bit_count >= SAFE_BITS) return true;
  top_up_bits(br);
  return br.bit_count >= SAFE_BITS;
}

// After a step of the block tables: looks the bits that follow up in
// next_dc before the branch on whether the step ended the block, and hands
// the entry on in dc_ahead when it did (see decode_ac_coefs).
[[gnu::always_inline]] inline bool block_ends(const bit_reader& br, const int32_t* next_dc,
                                              bool ends, int32_t& dc_ahead) {
  const int32_t ahead = next_dc[peek_bits(br, FAST_BITS)];
  keep_before_branch(ahead);
  if (!ends) return false;
  dc_ahead = br.bit_count >= FAST_BITS ? ahead : 0;
  return true;
}

// The AC symbols of a block whose coefficients are dropped, a skip chain at a
// time from position k, two chains per check of the buffered bits: with
// SAFE_BITS buffered the second chain's bits are there too. True when the
// block is complete; false hands the block over at position k to the
// symbol loop (a chain does not fit, or the bits run low near the end of
// the buffered data, where only that loop refills).
static_assert(2 * SKIP_BITS <= SAFE_BITS);
[[gnu::always_inline]] inline bool skip_ac_chains(bit_reader& br, const huff_decode_table* ac,
                                                  int32_t& k, const int32_t* next_dc,
                                                  int32_t& dc_ahead) {
  const uint16_t* chains = ac->fast_skip;
  const int32_t skip_bits = ac->skip_bits;
  for (;;) {
    if (!buffer_steps(br)) return false;
    for (int32_t step = 0; step < 2; ++step) {
      const uint32_t chain = chains[peek_bits(br, skip_bits)];
      const int32_t reach = k + static_cast<int32_t>((chain >> FAST_SKIP_ADVANCE) & 127);
      if (reach > BLOCK_AREA) return false;
      drop_bits(br, static_cast<int32_t>(chain & FAST_SKIP_USED));
      if (block_ends(br, next_dc, (chain & FAST_SKIP_END) != 0, dc_ahead)) return true;
      k = reach;
      if (k == BLOCK_AREA) return true;
    }
  }
}

// The AC coefficients of a block that keeps them, one or two symbols per
// lookup from position k, three lookups per check of the buffered bits (each
// takes at most FAST_BITS). The second symbol only while the first leaves the
// position inside the block, as the symbol loop would have found it. True
// when the block is complete; false hands it over at position k to the
// symbol loop, as skip_ac_chains does. Both look up the next block's DC
// difference after every step (see decode_ac_coefs).
static_assert(3 * FAST_BITS <= SAFE_BITS);
[[gnu::always_inline]] inline bool store_ac_pairs(bit_reader& br, const huff_decode_table* ac,
                                                  coef_t* block, int32_t& k, const int32_t* next_dc,
                                                  int32_t& dc_ahead) {
  const uint64_t* pairs = ac->fast_pair;
  for (;;) {
    if (!buffer_steps(br)) return false;
    for (int32_t step = 0; step < 3; ++step) {
      const uint64_t pair = pairs[peek_bits(br, FAST_BITS)];
      const int32_t first = k + static_cast<int32_t>((pair >> 8) & 15);
      if (pair == 0 || (first >= BLOCK_AREA - 1 && (pair & FAST_PAIR_TWO))) return false;
      drop_bits(br, static_cast<int32_t>(pair & 0xFF));
      block[natural_order[first]] = static_cast<coef_t>(pair >> 32);
      if (block_ends(br, next_dc, (pair & FAST_PAIR_ENDS) != 0, dc_ahead)) return true;
      k = first + static_cast<int32_t>((pair >> 12) & 31);
      // A run past position 63 lands on the guard entries and ends the block.
      block[natural_order[k]] = static_cast<coef_t>(pair >> 48);
      if (++k >= BLOCK_AREA) return true;
    }
  }
}

// The AC coefficients of one block, stored at their natural positions when
// store is set and only parsed otherwise; false when the source suspended.
// Where one of the block tables ends the block, dc_ahead receives the
// next_dc entry of the bits after it (0 when there is none or fewer than
// FAST_BITS are buffered): the next block's difference, looked up before
// the branch on the block's end resolves, the one branch of a block that
// the data decide.
// While SAFE_BITS are buffered a symbol and its value bits come from one
// lookup or the buffered decode; below that (only near the end of the
// buffer or of a segment) the symbol-by-symbol path with its own refills.
template <bool store>
[[gnu::always_inline]] inline bool decode_ac_coefs(bit_reader& br, const huff_decode_table* ac,
                                                   coef_t* block, const int32_t* next_dc,
                                                   int32_t& dc_ahead) {
  dc_ahead = 0;
  const int32_t* fast = ac->fast_value;
  const uint16_t* chains = ac->fast_skip;
  const int32_t skip_bits = ac->skip_bits;
  const uint64_t* pairs = ac->fast_pair;
  int32_t k = 1;
  if constexpr (store) {
    if (store_ac_pairs(br, ac, block, k, next_dc, dc_ahead)) return true;
  } else {
    if (skip_ac_chains(br, ac, k, next_dc, dc_ahead)) return true;
  }
  for (; k < BLOCK_AREA; ++k) {
    int32_t rs;
    if (br.bit_count < SAFE_BITS && !fill_bits(br, 0)) return false;
    if (br.bit_count >= SAFE_BITS) {
      if constexpr (!store) {
        // Several symbols at once while they stay inside the block: the
        // last value may reach position 63, an end of block must come
        // before the position passes it.
        const uint32_t chain = chains[peek_bits(br, skip_bits)];
        const int32_t reach = k + static_cast<int32_t>((chain >> FAST_SKIP_ADVANCE) & 127);
        if (reach <= BLOCK_AREA) {
          drop_bits(br, static_cast<int32_t>(chain & FAST_SKIP_USED));
          if (chain & FAST_SKIP_END) break;
          k = reach - 1;  // the loop adds the last 1
          continue;
        }
      }
      if constexpr (store) {
        // One or two symbols: the second only while the first leaves the
        // position inside the block, as the loop would have found it.
        const pair_step step = take_pair(br, pairs[peek_bits(br, FAST_BITS)], k, block);
        if (step == pair_step::ended) break;
        if (step == pair_step::next) continue;
      }
      const int32_t entry = fast[peek_bits(br, FAST_BITS)];
      if (entry != 0) {
        drop_bits(br, entry & 0xFF);
        if (entry & FAST_END_OF_BAND) break;
        // A run of sixteen zeros stores a zero at the run's last position,
        // which the caller zeroed and no earlier symbol reached.
        k += (entry >> 8) & 15;
        if constexpr (store) block[natural_order[k]] = static_cast<coef_t>(entry >> 16);
        continue;
      }
      rs = decode_symbol_buffered(br, ac);
    } else {
      rs = decode_symbol(br, ac);
      if (rs < 0) return false;
    }
    const ac_step step = take_ac_symbol<store>(br, rs, k, block);
    if (step == ac_step::suspended) return false;
    if (step == ac_step::ended) break;
  }
  return true;
}

void build_skip_table(jpeg_decompressor* obj, huff_decode_table* table, int32_t bits);
void build_pair_table(jpeg_decompressor* obj, huff_decode_table* table);

// One MCU at the reader: the blocks stored when `store`, otherwise only
// parsed (the DC predictions still kept); false when the source suspended.
// The block decoders are always inlined, so that the caller's reader stays
// in registers however many callers they have.
template <bool store, bool wide = false>
[[gnu::always_inline]] inline bool decode_mcu_at(jpeg_decompressor* obj,
                                                 const seq_huff_decoder* self, bit_reader& br,
                                                 uint32_t* predictor, coef_block** blocks) {
  int32_t dc_ahead = 0;
  for (int32_t b = 0; b < obj->blocks_per_mcu; ++b) {
    coef_t* block = store ? *blocks[b] : nullptr;
    int32_t diff;
    if constexpr (wide) {
      top_up_bits(br);
      if (!decode_wide_dc(br, self->block_dc_table[b], diff)) return false;
    } else {
      if (dc_ahead != 0) {
        drop_bits(br, dc_ahead & 0xFF);
        diff = dc_ahead >> 16;
      } else if (!take_short_dc(br, self->block_dc_table[b], diff)) {
        top_up_bits(br);
        if (!decode_dc_diff(br, self->block_dc_table[b], diff)) return false;
      }
      top_up_bits(br);
    }
    if (self->block_wants_dc[b]) {
      uint32_t& p = predictor[obj->mcu_block_component[b]];
      p += static_cast<uint32_t>(diff);
      if constexpr (store) block[0] = static_cast<coef_t>(p);
    }
    bool stored;
    if constexpr (wide)
      stored = store && self->block_wants_ac[b]
                   ? decode_wide_ac<true>(br, self->block_ac_table[b], block)
                   : decode_wide_ac<false>(br, self->block_ac_table[b], block);
    else
      stored = store && self->block_wants_ac[b]
                   ? decode_ac_coefs<true>(br, self->block_ac_table[b], block,
                                           self->block_next_dc[b], dc_ahead)
                   : decode_ac_coefs<false>(br, self->block_ac_table[b], block,
                                            self->block_next_dc[b], dc_ahead);
    if (!stored) return false;
  }
  return true;
}

void setup_pass(jpeg_decompressor* obj) {
  seq_huff_decoder* self = state_of(obj);
  if (obj->Ss != 0 || obj->Se != BLOCK_AREA - 1 || obj->Ah != 0 || obj->Al != 0)
    warn(obj, msg::bad_sequential_sos);

  // The AC tables whose coefficients some component keeps (pairs) or only
  // parses (skip chains): each block table is built once per scan, and only
  // where it is used, which matters for small images.
  bool keeps[HUFF_SLOTS] = {}, parses[HUFF_SLOTS] = {};
  for (int32_t ci = 0; ci < obj->scan_component_count; ++ci) {
    const jpeg_component* comp = obj->scan_components[ci];
    build_huff_decode_table(obj, true, comp->dc_slot, &self->dc_tables[comp->dc_slot & 3]);
    build_huff_decode_table(obj, false, comp->ac_slot, &self->ac_tables[comp->ac_slot & 3]);
    (comp->needed && comp->scaled_block > 1 ? keeps : parses)[comp->ac_slot & 3] = true;
    self->dc_predictor[ci] = 0;
  }
  const int32_t skip_bits = mcus_in_scan(obj) >= kWideSkipMcus ? SKIP_BITS : FAST_BITS;
  self->wide = obj->precision > 8;
  if (self->wide) {
    // The wide tables serve both keeping and parsing.
    for (int32_t ci = 0; ci < obj->scan_component_count; ++ci) {
      const jpeg_component* comp = obj->scan_components[ci];
      build_wide_table(obj, self->dc_tables[comp->dc_slot & 3], true);
      build_wide_table(obj, self->ac_tables[comp->ac_slot & 3], false);
      keeps[comp->ac_slot & 3] = parses[comp->ac_slot & 3] = false;
    }
  }
  for (int32_t slot = 0; slot < HUFF_SLOTS; ++slot) {
    if (keeps[slot]) build_pair_table(obj, self->ac_tables[slot]);
    if (parses[slot]) build_skip_table(obj, self->ac_tables[slot], skip_bits);
    self->parse_ready[slot] = parses[slot];
  }
  for (int32_t b = 0; b < obj->blocks_per_mcu; ++b) {
    const jpeg_component* comp = obj->scan_components[obj->mcu_block_component[b]];
    self->block_dc_table[b] = self->dc_tables[comp->dc_slot & 3];
    self->block_ac_table[b] = self->ac_tables[comp->ac_slot & 3];
    // At 1/8 scale a component needs only its DC values.
    self->block_wants_dc[b] = comp->needed;
    self->block_wants_ac[b] = comp->needed && comp->scaled_block > 1;
  }
  self->bit_buffer = 0;
  self->bit_count = 0;
  self->pub.data_exhausted = false;
  self->restarts_left = obj->restart_interval;
  self->mcus_left = mcus_in_scan(obj);
  for (int32_t b = 0; b < obj->blocks_per_mcu; ++b)
    self->block_next_dc[b] = self->block_dc_table[(b + 1) % obj->blocks_per_mcu]->fast_value;
}

bool process_restart(jpeg_decompressor* obj) {
  seq_huff_decoder* self = state_of(obj);
  // Whole bytes still buffered were data the encoder padded past; count them
  // as skipped so the marker reader's warning reports them.
  release_buffered_bytes(obj, self->bit_buffer, self->bit_count);
  self->bit_buffer = 0;
  self->bit_count = 0;
  if (!obj->marker_reader->take_restart_marker(obj)) return false;
  for (int32_t ci = 0; ci < obj->scan_component_count; ++ci) self->dc_predictor[ci] = 0;
  self->restarts_left = obj->restart_interval;
  // A marker right after the restart marker means an empty segment: keep
  // treating it as exhausted instead of decoding it from zero bits.
  if (obj->pending_marker == 0) self->pub.data_exhausted = false;
  return true;
}

bool decode_mcu_blocks(jpeg_decompressor* obj, coef_block** blocks) {
  seq_huff_decoder* self = state_of(obj);
  if (obj->restart_interval != 0 && self->restarts_left == 0) {
    if (!process_restart(obj)) return false;
  }

  if (!self->pub.data_exhausted) {
    jpeg_input_source* src = obj->source;
    bit_reader br{src->next_byte, src->bytes_left, self->bit_buffer, self->bit_count, obj};
    // Predictors are 32-bit and wrap (unsigned) on hostile input.
    uint32_t predictor[MAX_SCAN_COMPONENTS];
    for (int32_t ci = 0; ci < MAX_SCAN_COMPONENTS; ++ci)
      predictor[ci] = static_cast<uint32_t>(self->dc_predictor[ci]);

    if (!(self->wide ? decode_mcu_at<true, true>(obj, self, br, predictor, blocks)
                     : decode_mcu_at<true>(obj, self, br, predictor, blocks)))
      return false;

    src->next_byte = br.next_byte;
    src->bytes_left = br.bytes_left;
    self->bit_buffer = br.bit_buffer;
    self->bit_count = br.bit_count;
    for (int32_t ci = 0; ci < MAX_SCAN_COMPONENTS; ++ci)
      self->dc_predictor[ci] = static_cast<int32_t>(predictor[ci]);
  }

  --self->restarts_left;
  if (--self->mcus_left == 0) {
    release_buffered_bytes(obj, self->bit_buffer, self->bit_count);
    self->bit_buffer &= ~(~uint64_t{0} >> (self->bit_count & 7));
    self->bit_count &= 7;
  }
  return true;
}

// Fills the FAST_BITS-wide tables from the codes of up to FAST_BITS bits.
// A fast_value entry is made only where the code and all its value bits lie
// within the FAST_BITS looked at, so using it consumes exactly the bits the
// symbol-by-symbol decode would.
void build_fast_tables(huff_decode_table* table, const uint32_t* codes, bool is_dc) {
  constexpr int32_t size = 1 << FAST_BITS;
  for (int32_t i = 0; i < size; ++i) {
    table->fast_symbol[i] = 0;
    table->fast_value[i] = 0;
  }
  const jpeg_huff_table* source = table->source_table;
  for (int32_t p = 0, l = 1; l <= FAST_BITS; ++l) {
    for (int32_t n = 0; n < source->bits[l]; ++n, ++p) {
      const int32_t symbol = source->values[p];
      const int32_t run = is_dc ? 0 : symbol >> 4;
      const int32_t bits = is_dc ? symbol : symbol & 15;
      const int32_t first = static_cast<int32_t>(codes[p] << (FAST_BITS - l));
      for (int32_t i = first; i < first + (1 << (FAST_BITS - l)); ++i) {
        table->fast_symbol[i] = static_cast<uint16_t>(l << 8 | symbol);
        int32_t entry = 0;
        if (bits == 0) {
          entry = l | run << 8;
          if (!is_dc) entry |= run == 15 ? FAST_ZERO_RUN : FAST_END_OF_BAND;
        } else if (l + bits <= FAST_BITS) {
          const int32_t raw = (i >> (FAST_BITS - l - bits)) & ((1 << bits) - 1);
          const int32_t value = extend(raw, bits);
          entry = static_cast<int32_t>(static_cast<uint32_t>(value) << 16) | run << 8 | (l + bits);
        }
        table->fast_value[i] = entry;
      }
    }
  }
}

// One symbol with its value bits at the top of `look` (`bits` wide), laid
// out as a fast_skip entry; 0 when the code is longer than FAST_BITS or its
// value bits do not fit. Wider than fast_value, whose FAST_BITS would leave
// out the symbols of 11 or more bits that textured blocks are full of; a
// parsed value needs only its length.
uint32_t skip_step(const huff_decode_table* table, int32_t look, int32_t bits) {
  const int32_t entry = table->fast_symbol[look >> (bits - FAST_BITS)];
  if (entry == 0) return 0;
  const int32_t length = entry >> 8, run = (entry >> 4) & 15, size = entry & 15;
  if (size == 0)
    return static_cast<uint32_t>(length) | (run == 15 ? 16u << FAST_SKIP_ADVANCE : FAST_SKIP_END);
  if (length + size > bits) return 0;
  return static_cast<uint32_t>(length + size) | static_cast<uint32_t>(run + 1) << FAST_SKIP_ADVANCE;
}

// The block tables of an AC table (see fast_skip), each allocated from the
// per-image pool when the table first needs it and rebuilt in place.
void build_skip_table(jpeg_decompressor* obj, huff_decode_table* table, int32_t bits) {
  if (table->fast_skip == nullptr)
    table->fast_skip = alloc_small<uint16_t>(obj, POOL_PER_IMAGE, size_t{1} << SKIP_BITS);
  table->skip_bits = bits;
  const int32_t skip_size = 1 << bits;
  // Chains of skip_step entries: an entry that uses l bits depends on those
  // bits only, so the symbol after it is found by looking up the remaining
  // bits shifted up (zeros below them), and belongs to the chain when it
  // uses no more than them.
  for (int32_t i = 0; i < skip_size; ++i) {
    uint32_t used = 0, advance = 0, end = 0;
    while (used < static_cast<uint32_t>(bits)) {
      const uint32_t entry = skip_step(table, (i << used) & (skip_size - 1), bits);
      const uint32_t length = entry & FAST_SKIP_USED;
      if (entry == 0 || used + length > static_cast<uint32_t>(bits)) break;
      used += length;
      if (entry & FAST_SKIP_END) {
        end = FAST_SKIP_END;
        ++advance;  // the end of block takes a position inside the block
        break;
      }
      advance += entry >> FAST_SKIP_ADVANCE;
    }
    // Past the block in any case; where no symbol fits, too, so that one
    // test of the position finds both.
    if (advance > BLOCK_AREA || used == 0) advance = BLOCK_AREA;
    table->fast_skip[i] = static_cast<uint16_t>(used | advance << FAST_SKIP_ADVANCE | end);
  }
}

void build_pair_table(jpeg_decompressor* obj, huff_decode_table* table) {
  constexpr int32_t size = 1 << FAST_BITS;
  if (table->fast_pair == nullptr)
    table->fast_pair = alloc_small<uint64_t>(obj, POOL_PER_IMAGE, size);
  // The fast_value entries in pairs, found the way the skip chains are.
  for (int32_t i = 0; i < size; ++i) {
    const int32_t a = table->fast_value[i];
    const int32_t used = a & 0xFF;
    const auto value_a = static_cast<uint64_t>(static_cast<uint16_t>(a >> 16));
    uint64_t pair = 0;
    if (a & FAST_END_OF_BAND) {
      pair = static_cast<uint64_t>(used) | FAST_PAIR_ENDS;
    } else if (a != 0) {
      pair = static_cast<uint64_t>(used) | static_cast<uint64_t>((a >> 8) & 15) << 8 |
             value_a << 32 | value_a << 48;
      const int32_t b = used < FAST_BITS ? table->fast_value[(i << used) & (size - 1)] : 0;
      const int32_t length = b & 0xFF;
      if (b != 0 && used + length <= FAST_BITS) {
        pair = (pair & ~uint64_t{0xFF}) | static_cast<uint64_t>(used + length) | FAST_PAIR_TWO;
        if (b & FAST_END_OF_BAND) {
          pair |= FAST_PAIR_ENDS;
        } else {
          const auto value_b = static_cast<uint64_t>(static_cast<uint16_t>(b >> 16));
          pair = (pair & ~(uint64_t{0xFFFF} << 48)) | value_b << 48 |
                 static_cast<uint64_t>(((b >> 8) & 15) + 1) << 12;
        }
      }
    }
    table->fast_pair[i] = pair;
  }
}

}  // namespace

void create_huff_decoder(jpeg_decompressor* obj) {
  auto* self = alloc_small<seq_huff_decoder>(obj, POOL_PER_IMAGE);
  obj->entropy = &self->pub;
  self->pub.setup_pass = setup_pass;
  self->pub.decode_mcu_blocks = decode_mcu_blocks;
  self->pub.data_exhausted = false;
  self->pub.pass_blocks = nullptr;
  self->bit_buffer = 0;
  self->bit_count = 0;
  self->restarts_left = 0;
  self->mcus_left = 0;
  self->wide = false;
  for (int32_t i = 0; i < HUFF_SLOTS; ++i) self->dc_tables[i] = self->ac_tables[i] = nullptr;
  for (int32_t ci = 0; ci < MAX_SCAN_COMPONENTS; ++ci) self->dc_predictor[ci] = 0;
}

bool is_sequential_huff(const jpeg_decompressor* obj) {
  return obj->entropy != nullptr && obj->entropy->setup_pass == setup_pass;
}

void read_huff_position(jpeg_decompressor* obj, huff_position* at) {
  const seq_huff_decoder* self = state_of(obj);
  at->next_byte = obj->source->next_byte;
  at->bytes_left = obj->source->bytes_left;
  at->bit_buffer = self->bit_buffer;
  at->bit_count = self->bit_count;
  for (int32_t ci = 0; ci < MAX_SCAN_COMPONENTS; ++ci)
    at->predictor[ci] = static_cast<uint32_t>(self->dc_predictor[ci]);
  at->restarts_left = self->restarts_left;
  at->mcus_left = self->mcus_left;
}

void write_huff_position(jpeg_decompressor* obj, const huff_position* at) {
  seq_huff_decoder* self = state_of(obj);
  obj->source->next_byte = at->next_byte;
  obj->source->bytes_left = at->bytes_left;
  self->bit_buffer = at->bit_buffer;
  self->bit_count = at->bit_count;
  for (int32_t ci = 0; ci < MAX_SCAN_COMPONENTS; ++ci)
    self->dc_predictor[ci] = static_cast<int32_t>(at->predictor[ci]);
  self->restarts_left = at->restarts_left;
  self->mcus_left = at->mcus_left;
}

size_t huff_decoder_record_size() { return sizeof(seq_huff_decoder); }

size_t later_tables_bound() {
  // Each allocation may also cost the rounding and header of a pool chunk.
  constexpr size_t kOverhead = 64;
  const size_t decode_tables =
      sizeof(huff_decode_table) + (size_t{1} << SKIP_BITS) * sizeof(uint16_t) +
      (size_t{1} << FAST_BITS) * sizeof(uint64_t) + sizeof(wide_huff_tables) + 4 * kOverhead;
  const size_t definitions = 2 * HUFF_SLOTS * (sizeof(jpeg_huff_table) + kOverhead) +
                             QUANT_SLOTS * (sizeof(jpeg_quant_table) + kOverhead);
  return definitions + 2 * HUFF_SLOTS * decode_tables;
}

entropy_decoder* copy_huff_decoder(const jpeg_decompressor* obj, void* record) {
  auto* copy = static_cast<seq_huff_decoder*>(record);
  *copy = *reinterpret_cast<const seq_huff_decoder*>(obj->entropy);
  return &copy->pub;
}

void prepare_huff_parsing(jpeg_decompressor* obj) {
  seq_huff_decoder* self = state_of(obj);
  const int32_t skip_bits = mcus_in_scan(obj) >= kWideSkipMcus ? SKIP_BITS : FAST_BITS;
  for (int32_t ci = 0; ci < obj->scan_component_count; ++ci) {
    const int32_t slot = obj->scan_components[ci]->ac_slot & 3;
    if (self->parse_ready[slot] || self->wide) continue;
    build_skip_table(obj, self->ac_tables[slot], skip_bits);
    self->parse_ready[slot] = true;
  }
}

bool decode_huff_mcu(jpeg_decompressor* obj, bit_reader& br, uint32_t* predictor,
                     coef_block** blocks) {
  const seq_huff_decoder* self = state_of(obj);
  if (self->wide)
    return blocks != nullptr ? decode_mcu_at<true, true>(obj, self, br, predictor, blocks)
                             : decode_mcu_at<false, true>(obj, self, br, predictor, nullptr);
  return blocks != nullptr ? decode_mcu_at<true>(obj, self, br, predictor, blocks)
                           : decode_mcu_at<false>(obj, self, br, predictor, nullptr);
}

void build_huff_decode_table(jpeg_decompressor* obj, bool is_dc, int32_t slot,
                             huff_decode_table** table_ptr, int32_t max_dc_symbol) {
  if (slot < 0 || slot >= HUFF_SLOTS) {
    raise_error(obj, msg::huff_table_undefined, slot);
    return;
  }
  const jpeg_huff_table* source = is_dc ? obj->dc_huff_tables[slot] : obj->ac_huff_tables[slot];
  if (source == nullptr) {
    raise_error(obj, msg::huff_table_undefined, slot);
    return;
  }
  if (*table_ptr == nullptr) {
    *table_ptr = alloc_small<huff_decode_table>(obj, POOL_PER_IMAGE);
    (*table_ptr)->fast_skip = nullptr;
    (*table_ptr)->skip_bits = FAST_BITS;
    (*table_ptr)->fast_pair = nullptr;
    (*table_ptr)->wide = nullptr;
  }
  huff_decode_table* table = *table_ptr;
  table->source_table = source;

  huff_code_list list;
  if (!generate_huff_codes(source, &list)) {
    raise_error(obj, msg::bad_huff_table);
    return;
  }
  const uint32_t* codes = list.codes;
  const int32_t count = list.count;

  for (int32_t p = 0, l = 1; l <= 16; ++l) {
    int32_t n = source->bits[l];
    if (n != 0) {
      table->value_index_delta[l] = p - static_cast<int32_t>(codes[p]);
      p += n;
      table->last_code_of_length[l] = static_cast<int32_t>(codes[p - 1]);
    } else {
      table->value_index_delta[l] = 0;
      table->last_code_of_length[l] = -1;
    }
  }
  table->last_code_of_length[0] = -1;
  table->value_index_delta[0] = 0;
  table->last_code_of_length[17] = 0xFFFFF;  // ends the slow loop after 16 bits

  for (int32_t i = 0; i < 256; ++i) {
    table->lookahead_length[i] = 0;
    table->lookahead_symbol[i] = 0;
  }
  for (int32_t p = 0, l = 1; l <= LOOKAHEAD_BITS; ++l) {
    for (int32_t i = 0; i < source->bits[l]; ++i, ++p) {
      uint32_t look = codes[p] << (LOOKAHEAD_BITS - l);
      for (uint32_t j = 0; j < (1u << (LOOKAHEAD_BITS - l)); ++j) {
        table->lookahead_length[look + j] = l;
        table->lookahead_symbol[look + j] = source->values[p];
      }
    }
  }

  // DC symbols are bit counts of a difference.
  if (is_dc) {
    for (int32_t i = 0; i < count; ++i) {
      if (source->values[i] > max_dc_symbol) {
        raise_error(obj, msg::bad_huff_table);
        return;
      }
    }
  }
  build_fast_tables(table, codes, is_dc);
}

void release_buffered_bytes(jpeg_decompressor* obj, uint64_t bit_buffer, int32_t bit_count) {
  // After a premature end the buffer holds the zero bits supplied in place
  // of the missing data, not bytes of the datastream: counting them would
  // add to the next count of extraneous bytes (or make a count of its own
  // where the marker reader meets the next marker).
  if (obj->entropy->data_exhausted) return;
  const uint32_t bytes = static_cast<uint32_t>(bit_count / 8);
  marker_reader* mr = obj->marker_reader;
  // The whole bytes follow the partial one at the top of the buffer.
  const uint64_t whole = bit_buffer << (bit_count & 7);
  mr->after_entropy_data = 1;
  for (uint32_t i = 0; i < bytes; ++i) {
    if (((whole >> (BIT_BUFFER_BITS - 8 - 8 * i)) & 0xFF) == 0xFF) {
      mr->padding_bytes++;
    } else {
      mr->skipped_bytes += mr->padding_bytes + 1;
      mr->padding_bytes = 0;
    }
  }
  if (obj->pending_marker != 0) {
    // The marker follows right after these bytes: no more padding to come.
    mr->padding_bytes = 0;
    mr->after_entropy_data = 0;
    if (bytes != 0 && mr->skipped_bytes != 0) {
      warn(obj, msg::extraneous_bytes, mr->skipped_bytes, obj->pending_marker);
      mr->skipped_bytes = 0;
    }
  }
}

bool refill_bit_buffer(bit_reader* reader, uint64_t bit_buffer, int32_t bit_count,
                       int32_t min_bits) {
  jpeg_decompressor* obj = reader->decompressor;
  const uint8_t* next = reader->next_byte;
  size_t left = reader->bytes_left;

  auto next_byte = [&](int32_t& byte) -> bool {
    if (left == 0) {
      if (!obj->source->fill_buffer(obj)) return false;
      next = obj->source->next_byte;
      left = obj->source->bytes_left;
    }
    --left;
    byte = *next++;
    return true;
  };

  // Callers may hand over a bit count below what the buffer held.
  bit_buffer = bit_count > 0 ? bit_buffer & ~(~uint64_t{0} >> bit_count) : 0;
  if (obj->pending_marker == 0) {
    while (bit_count < REFILL_TARGET) {
      int32_t byte;
      if (!next_byte(byte)) return false;
      if (byte == 0xFF) {
        // Fill bytes 0xFF may repeat; 0xFF 0x00 is a stuffed data byte and
        // anything else is a marker, which ends the segment.
        do {
          if (!next_byte(byte)) return false;
        } while (byte == 0xFF);
        if (byte != 0) {
          obj->pending_marker = byte;
          break;
        }
        byte = 0xFF;
      }
      bit_buffer |= static_cast<uint64_t>(byte) << (BIT_BUFFER_BITS - 8 - bit_count);
      bit_count += 8;
    }
  }
  if (obj->pending_marker != 0 && min_bits > bit_count) {
    // Out of data inside the segment: warn once and go on with zero bits.
    if (!obj->entropy->data_exhausted) {
      warn(obj, msg::premature_segment_end);
      obj->entropy->data_exhausted = true;
    }
    bit_count = ZERO_FILL_BITS;  // the bits below the unread ones are zero
  }

  reader->next_byte = next;
  reader->bytes_left = left;
  reader->bit_buffer = bit_buffer;
  reader->bit_count = bit_count;
  return true;
}

int32_t decode_symbol_slow(bit_reader* reader, uint64_t bit_buffer, int32_t bit_count,
                           const huff_decode_table* table, int32_t min_length) {
  int32_t l = min_length;
  if (bit_count < l) {
    if (!refill_bit_buffer(reader, bit_buffer, bit_count, l)) return -1;
    bit_buffer = reader->bit_buffer;
    bit_count = reader->bit_count;
  }
  int32_t code = static_cast<int32_t>(bit_buffer >> (BIT_BUFFER_BITS - l));
  bit_buffer <<= l;
  bit_count -= l;
  while (code > table->last_code_of_length[l]) {
    code <<= 1;
    if (bit_count < 1) {
      if (!refill_bit_buffer(reader, bit_buffer, bit_count, 1)) return -1;
      bit_buffer = reader->bit_buffer;
      bit_count = reader->bit_count;
    }
    code |= static_cast<int32_t>(bit_buffer >> (BIT_BUFFER_BITS - 1));
    bit_buffer <<= 1;
    --bit_count;
    ++l;
  }
  reader->bit_buffer = bit_buffer;
  reader->bit_count = bit_count;

  if (l > 16) {
    warn(reader->decompressor, msg::bad_huff_code);
    return 0;
  }
  return table->source_table->values[code + table->value_index_delta[l]];
}

}  // namespace tessera
