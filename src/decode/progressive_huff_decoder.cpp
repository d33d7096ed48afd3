// Progressive Huffman entropy decoder: DC first/refinement and AC first/refinement
// scans, each adding its bits to the coefficients already held in the whole-image arrays.
#include "decode/progressive_huff_decoder.h"

#include <cstdint>

#include "decode/huff_decoder.h"
#include "decode/marker_reader.h"
#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/utils.h"

struct prog_huff_decoder {
  entropy_decoder pub;
  int32_t bit_buffer;
  int32_t bit_count;
  uint32_t eob_run;
  int32_t dc_predictor[MAX_SCAN_COMPONENTS];
  uint32_t restarts_left;
  huff_decode_table* tables[HUFF_SLOTS];
  huff_decode_table* ac_table;
};

namespace tessera {
namespace {

// The reader state of one MCU lives in a local bit_reader; these helpers
// return false (or -1) when the source suspends.
inline bool ensure_bits(bit_reader& br, int32_t n) {
  if (br.bit_count >= n) return true;
  return refill_bit_buffer(&br, br.bit_buffer, br.bit_count, n);
}

inline int32_t decode_symbol(bit_reader& br, const huff_decode_table* table) {
  if (br.bit_count < LOOKAHEAD_BITS) {
    if (!refill_bit_buffer(&br, br.bit_buffer, br.bit_count, 0)) return -1;
    if (br.bit_count < LOOKAHEAD_BITS)
      return decode_symbol_slow(&br, br.bit_buffer, br.bit_count, table, 1);
  }
  const int32_t look = (br.bit_buffer >> (br.bit_count - LOOKAHEAD_BITS)) & 0xFF;
  const int32_t length = table->lookahead_length[look];
  if (length != 0) {
    br.bit_count -= length;
    return table->lookahead_symbol[look];
  }
  return decode_symbol_slow(&br, br.bit_buffer, br.bit_count, table, LOOKAHEAD_BITS + 1);
}

prog_huff_decoder* decoder_of(jpeg_decompressor* obj) {
  return reinterpret_cast<prog_huff_decoder*>(obj->entropy);
}

bit_reader open_reader(jpeg_decompressor* obj, const prog_huff_decoder* dec) {
  bit_reader br;
  br.next_byte = obj->source->next_byte;
  br.bytes_left = obj->source->bytes_left;
  br.bit_buffer = dec->bit_buffer;
  br.bit_count = dec->bit_count;
  br.decompressor = obj;
  return br;
}

void commit_reader(jpeg_decompressor* obj, prog_huff_decoder* dec, const bit_reader& br) {
  obj->source->next_byte = br.next_byte;
  obj->source->bytes_left = br.bytes_left;
  dec->bit_buffer = br.bit_buffer;
  dec->bit_count = br.bit_count;
}

// At the end of a restart interval: drop the buffered bits, take the RSTn
// marker and start the next interval with fresh predictors and no EOB run.
bool process_restart(jpeg_decompressor* obj, prog_huff_decoder* dec) {
  obj->marker_reader->skipped_bytes += static_cast<uint32_t>(dec->bit_count / 8);
  dec->bit_count = 0;
  if (!obj->marker_reader->take_restart_marker(obj)) return false;
  for (int32_t ci = 0; ci < obj->scan_component_count; ci++) dec->dc_predictor[ci] = 0;
  dec->eob_run = 0;
  dec->restarts_left = obj->restart_interval;
  // A marker right after the RSTn means the next segment is empty: keep
  // supplying zero bits rather than decoding garbage.
  if (obj->pending_marker == 0) dec->pub.data_exhausted = false;
  return true;
}

inline bool restart_if_due(jpeg_decompressor* obj, prog_huff_decoder* dec) {
  if (obj->restart_interval != 0 && dec->restarts_left == 0) return process_restart(obj, dec);
  return true;
}

bool decode_dc_first(jpeg_decompressor* obj, coef_block** blocks) {
  prog_huff_decoder* dec = decoder_of(obj);
  if (!restart_if_due(obj, dec)) return false;
  if (!dec->pub.data_exhausted) {
    bit_reader br = open_reader(obj, dec);
    int32_t predictor[MAX_SCAN_COMPONENTS];
    for (int32_t ci = 0; ci < MAX_SCAN_COMPONENTS; ci++) predictor[ci] = dec->dc_predictor[ci];
    const int32_t al = obj->Al;
    for (int32_t b = 0; b < obj->blocks_per_mcu; b++) {
      const int32_t ci = obj->mcu_block_component[b];
      const int32_t s = decode_symbol(br, dec->tables[obj->scan_components[ci]->dc_slot]);
      if (s < 0) return false;
      int32_t diff = 0;
      if (s != 0) {
        if (!ensure_bits(br, s)) return false;
        diff = extend(take_bits(br, s), s);
      }
      // Corrupt data can drive the predictor anywhere: wrap instead of overflowing.
      predictor[ci] =
          static_cast<int32_t>(static_cast<uint32_t>(predictor[ci]) + static_cast<uint32_t>(diff));
      (*blocks[b])[0] = static_cast<coef_t>(static_cast<uint32_t>(predictor[ci]) << al);
    }
    commit_reader(obj, dec, br);
    for (int32_t ci = 0; ci < MAX_SCAN_COMPONENTS; ci++) dec->dc_predictor[ci] = predictor[ci];
  }
  dec->restarts_left--;
  return true;
}

// Reading zero bits after the end of data ORs in nothing, and OR is
// idempotent, so neither data_exhausted nor a retried MCU needs care here.
bool decode_dc_refine(jpeg_decompressor* obj, coef_block** blocks) {
  prog_huff_decoder* dec = decoder_of(obj);
  if (!restart_if_due(obj, dec)) return false;
  bit_reader br = open_reader(obj, dec);
  const coef_t p1 = static_cast<coef_t>(1 << obj->Al);
  for (int32_t b = 0; b < obj->blocks_per_mcu; b++) {
    if (!ensure_bits(br, 1)) return false;
    if (take_bits(br, 1)) (*blocks[b])[0] = static_cast<coef_t>((*blocks[b])[0] | p1);
  }
  commit_reader(obj, dec, br);
  dec->restarts_left--;
  return true;
}

bool decode_ac_first(jpeg_decompressor* obj, coef_block** blocks) {
  prog_huff_decoder* dec = decoder_of(obj);
  if (!restart_if_due(obj, dec)) return false;
  if (!dec->pub.data_exhausted) {
    if (dec->eob_run > 0) {
      dec->eob_run--;
    } else {
      bit_reader br = open_reader(obj, dec);
      coef_t* block = *blocks[0];
      const int32_t se = obj->Se;
      const int32_t al = obj->Al;
      uint32_t eob_run = 0;
      for (int32_t k = obj->Ss; k <= se; k++) {
        const int32_t rs = decode_symbol(br, dec->ac_table);
        if (rs < 0) return false;
        const int32_t r = rs >> 4;
        const int32_t s = rs & 15;
        if (s != 0) {
          k += r;
          if (!ensure_bits(br, s)) return false;
          const int32_t value = extend(take_bits(br, s), s);
          block[natural_order[k]] = static_cast<coef_t>(static_cast<uint32_t>(value) << al);
        } else if (r == 15) {
          k += 15;
        } else {
          eob_run = 1u << r;
          if (r != 0) {
            if (!ensure_bits(br, r)) return false;
            eob_run += static_cast<uint32_t>(take_bits(br, r));
          }
          eob_run--;  // this block is the first of the run
          break;
        }
      }
      commit_reader(obj, dec, br);
      dec->eob_run = eob_run;
    }
  }
  dec->restarts_left--;
  return true;
}

// One correction bit for an already nonzero coefficient: it refines the
// magnitude by p1 away from zero unless that bit is already present, which
// makes a retried MCU harmless.
inline bool refine_nonzero(bit_reader& br, coef_t& coef, int32_t p1, int32_t m1) {
  if (!ensure_bits(br, 1)) return false;
  if (take_bits(br, 1) && (coef & p1) == 0)
    coef = static_cast<coef_t>(coef >= 0 ? coef + p1 : coef + m1);
  return true;
}

// Zigzag positions k .. k + 3 of the block all hold zero.
inline bool four_zeros(const coef_t* block, int32_t k) {
  return (block[natural_order[k]] | block[natural_order[k + 1]] | block[natural_order[k + 2]] |
          block[natural_order[k + 3]]) == 0;
}

bool decode_ac_refine(jpeg_decompressor* obj, coef_block** blocks) {
  prog_huff_decoder* dec = decoder_of(obj);
  if (!restart_if_due(obj, dec)) return false;
  if (!dec->pub.data_exhausted) {
    bit_reader br = open_reader(obj, dec);
    coef_t* block = *blocks[0];
    const int32_t se = obj->Se;
    const int32_t p1 = 1 << obj->Al;
    const int32_t m1 = -p1;
    uint32_t eob_run = dec->eob_run;
    // Positions this call made nonzero, to be cleared again on suspension so
    // that the retried MCU finds the block as it was.
    int32_t new_nonzero[BLOCK_AREA];
    int32_t new_count = 0;
    int32_t k = obj->Ss;
    bool suspended = false;

    if (eob_run == 0) {
      for (; k <= se; k++) {
        const int32_t rs = decode_symbol(br, dec->ac_table);
        if (rs < 0) {
          suspended = true;
          break;
        }
        int32_t r = rs >> 4;
        const int32_t s = rs & 15;
        int32_t value = 0;
        if (s != 0) {
          if (s != 1) warn(obj, msg::bad_huff_code);  // a new coefficient always has size 1
          if (!ensure_bits(br, 1)) {
            suspended = true;
            break;
          }
          value = take_bits(br, 1) ? p1 : m1;
        } else if (r != 15) {
          eob_run = 1u << r;
          if (r != 0) {
            if (!ensure_bits(br, r)) {
              suspended = true;
              break;
            }
            eob_run += static_cast<uint32_t>(take_bits(br, r));
          }
          break;  // the rest of the band belongs to the EOB run
        }
        // Skip r zero coefficients (the new value takes the next zero),
        // refining every nonzero one passed on the way.
        do {
          while (r >= 4 && k + 3 <= se && four_zeros(block, k)) {
            k += 4;
            r -= 4;
          }
          if (k > se) break;
          coef_t& coef = block[natural_order[k]];
          if (coef != 0) {
            if (!refine_nonzero(br, coef, p1, m1)) {
              suspended = true;
              break;
            }
          } else if (--r < 0) {
            break;
          }
          k++;
        } while (k <= se);
        if (suspended) break;
        if (value != 0) {
          // Only corrupt data runs off the band; natural_order's guard
          // entries keep k = 64 inside the block.
          const int32_t pos = natural_order[k];
          block[pos] = static_cast<coef_t>(value);
          new_nonzero[new_count++] = pos;
        }
      }
    }

    if (!suspended && eob_run > 0) {
      for (; k <= se; k++) {
        // Most of a band inside an EOB run is zero: pass four zeros at a time.
        while (k + 3 <= se && four_zeros(block, k)) k += 4;
        if (k > se) break;
        coef_t& coef = block[natural_order[k]];
        if (coef != 0 && !refine_nonzero(br, coef, p1, m1)) {
          suspended = true;
          break;
        }
      }
      if (!suspended) eob_run--;
    }

    if (suspended) {
      while (new_count > 0) block[new_nonzero[--new_count]] = 0;
      return false;
    }
    commit_reader(obj, dec, br);
    dec->eob_run = eob_run;
  }
  dec->restarts_left--;
  return true;
}

bool slot_in_range(int32_t slot) { return slot >= 0 && slot < HUFF_SLOTS; }

void setup_pass(jpeg_decompressor* obj) {
  prog_huff_decoder* dec = decoder_of(obj);
  const bool is_dc = obj->Ss == 0;
  const bool refining = obj->Ah != 0;

  bool bad = false;
  if (is_dc) {
    if (obj->Se != 0) bad = true;
  } else if (obj->Ss > obj->Se || obj->Se >= BLOCK_AREA || obj->scan_component_count != 1) {
    bad = true;
  }
  if (refining && obj->Al != obj->Ah - 1) bad = true;
  if (obj->Al > 13) bad = true;
  // (The returns keep a caller's returning on_fatal from indexing with bad values.)
  if (bad) return raise_error(obj, msg::bad_progression, obj->Ss, obj->Se, obj->Ah, obj->Al);

  // Track, per component and zigzag position, the Al of the last scan that
  // carried it; inconsistencies are reported but decoding goes on.
  for (int32_t ci = 0; ci < obj->scan_component_count; ci++) {
    const int32_t c = obj->scan_components[ci]->index;
    int32_t* progress = obj->coef_progress[c];
    if (!is_dc && progress[0] < 0) warn(obj, msg::inconsistent_progression, c, 0);
    for (int32_t k = obj->Ss; k <= obj->Se; k++) {
      const int32_t expected = progress[k] < 0 ? 0 : progress[k];
      if (obj->Ah != expected) warn(obj, msg::inconsistent_progression, c, k);
      progress[k] = obj->Al;
    }
  }

  if (is_dc)
    dec->pub.decode_mcu_blocks = refining ? decode_dc_refine : decode_dc_first;
  else
    dec->pub.decode_mcu_blocks = refining ? decode_ac_refine : decode_ac_first;

  for (int32_t ci = 0; ci < obj->scan_component_count; ci++) {
    const jpeg_component* comp = obj->scan_components[ci];
    if (is_dc) {
      if (!refining) {
        if (!slot_in_range(comp->dc_slot))
          return raise_error(obj, msg::huff_table_undefined, comp->dc_slot);
        build_huff_decode_table(obj, true, comp->dc_slot, &dec->tables[comp->dc_slot]);
      }
    } else {
      if (!slot_in_range(comp->ac_slot))
        return raise_error(obj, msg::huff_table_undefined, comp->ac_slot);
      build_huff_decode_table(obj, false, comp->ac_slot, &dec->tables[comp->ac_slot]);
      dec->ac_table = dec->tables[comp->ac_slot];
    }
    dec->dc_predictor[ci] = 0;
  }

  dec->bit_buffer = 0;
  dec->bit_count = 0;
  dec->eob_run = 0;
  dec->pub.data_exhausted = false;
  dec->restarts_left = obj->restart_interval;
}

}  // namespace

void create_prog_huff_decoder(jpeg_decompressor* obj) {
  auto* dec = alloc_small<prog_huff_decoder>(obj, POOL_PER_IMAGE);
  obj->entropy = &dec->pub;
  dec->pub.setup_pass = setup_pass;
  dec->pub.decode_mcu_blocks = decode_dc_first;
  dec->pub.data_exhausted = false;
  dec->bit_buffer = 0;
  dec->bit_count = 0;
  dec->eob_run = 0;
  for (int32_t& p : dec->dc_predictor) p = 0;
  dec->restarts_left = 0;
  for (huff_decode_table*& t : dec->tables) t = nullptr;
  dec->ac_table = nullptr;

  auto* progress = alloc_small<int32_t[BLOCK_AREA]>(obj, POOL_PER_IMAGE,
                                                    static_cast<size_t>(obj->component_count));
  for (int32_t c = 0; c < obj->component_count; c++)
    for (int32_t k = 0; k < BLOCK_AREA; k++) progress[c][k] = -1;
  obj->coef_progress = progress;
}

}  // namespace tessera
