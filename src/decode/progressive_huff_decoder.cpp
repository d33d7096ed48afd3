// Progressive Huffman entropy decoder: DC first/refinement and AC first/refinement
// scans, each adding its bits to the coefficients already held in the whole-image arrays.
#include "decode/progressive_huff_decoder.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "decode/huff_decoder.h"
#include "decode/marker_reader.h"
#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/utils.h"

struct prog_huff_decoder {
  entropy_decoder pub;
  uint64_t bit_buffer;
  int32_t bit_count;
  uint32_t eob_run;
  int32_t dc_predictor[MAX_SCAN_COMPONENTS];
  uint32_t restarts_left;
  uint64_t mcus_left;  // in the scan
  huff_decode_table* tables[HUFF_SLOTS];
  huff_decode_table* ac_table;
  uint8_t zigzag_of[BLOCK_AREA];  // inverse of natural_order
  // Where the nonzero AC coefficients are, per component (null before its
  // first AC scan): a zigzag mask per block (width_blocks per block row),
  // never missing a nonzero position, and the OR of each 64 blocks of a row.
  // An AC refinement's end-of-band run passes over blocks whose masks hold
  // nothing in the band without looking at them.
  uint64_t* block_masks[MAX_COMPONENTS];
  uint64_t* group_masks[MAX_COMPONENTS];
  uint64_t band;  // zigzag positions of the current AC scan
  // The masks of the block about to be decoded, as pass_blocks announced
  // it; null when it was not announced.
  uint64_t* block_mask;
  uint64_t* group_mask;
  // False once an AC value was stored in an unannounced block: the masks
  // may then miss it, and refinement runs no longer pass over blocks.
  bool masks_complete;
};

namespace tessera {
namespace {

// The reader state of one MCU lives in a local bit_reader; these helpers
// return false (or -1) when the source suspends.
inline bool ensure_bits(bit_reader& br, int32_t n) { return need_bits(br, n); }

// Next symbol: the wide lookup while SAFE_BITS are buffered, otherwise the
// path whose refills and zero fill match the sequential decoder's.
// (A successful refill short of SAFE_BITS means a marker is pending, so the
// slow path's own refills read nothing.)
inline int32_t next_symbol(bit_reader& br, const huff_decode_table* table) {
  if (br.bit_count < SAFE_BITS && !fill_bits(br, 0)) return -1;
  if (br.bit_count >= SAFE_BITS) return decode_symbol_buffered(br, table);
  return decode_symbol(br, table);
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
  release_buffered_bytes(obj, dec->bit_buffer, dec->bit_count);
  dec->bit_buffer = 0;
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

// Every routine ends here: `count` MCUs fewer to the next restart and to the
// end of the scan, where the bytes left in the buffer are handed back.
inline void end_mcu(jpeg_decompressor* obj, prog_huff_decoder* dec, uint32_t count = 1) {
  dec->restarts_left -= count;
  dec->mcus_left -= count;
  if (dec->mcus_left == 0) {
    release_buffered_bytes(obj, dec->bit_buffer, dec->bit_count);
    dec->bit_buffer &= ~(~uint64_t{0} >> (dec->bit_count & 7));
    dec->bit_count &= 7;
  }
}

inline bool restart_if_due(jpeg_decompressor* obj, prog_huff_decoder* dec) {
  if (obj->restart_interval != 0 && dec->restarts_left == 0) return process_restart(obj, dec);
  return true;
}

// The zigzag position of a stored value as a mask bit (position 64, where
// corrupt data can land through natural_order's guard, is coefficient 63).
inline uint64_t position_bit(int32_t k) {
  return uint64_t{1} << (k < BLOCK_AREA ? k : BLOCK_AREA - 1);
}

inline uint32_t groups_per_row(uint32_t width_blocks) { return (width_blocks + 63) / 64; }

// Adds the positions an AC routine stored to the masks of the block that
// pass_blocks announced; the announcement is used up either way.
inline void note_stored(prog_huff_decoder* dec, uint64_t stored) {
  if (dec->block_mask != nullptr) {
    *dec->block_mask |= stored;
    *dec->group_mask |= stored;
  } else if (stored != 0) {
    dec->masks_complete = false;
  }
  dec->block_mask = nullptr;
  dec->group_mask = nullptr;
}

// A scout stores nothing: the announcement is used up all the same.
inline void forget_announcement(prog_huff_decoder* dec) {
  dec->block_mask = nullptr;
  dec->group_mask = nullptr;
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
      const huff_decode_table* table = dec->tables[obj->scan_components[ci]->dc_slot];
      int32_t diff = 0;
      const int32_t entry =
          br.bit_count >= SAFE_BITS ? table->fast_value[peek_bits(br, FAST_BITS)] : 0;
      if (entry != 0) {
        drop_bits(br, entry & 0xFF);
        diff = entry >> 16;
      } else {
        const int32_t s = next_symbol(br, table);
        if (s < 0) return false;
        if (s != 0) {
          if (!ensure_bits(br, s)) return false;
          diff = extend(take_bits(br, s), s);
        }
      }
      // Corrupt data can drive the predictor anywhere: wrap instead of overflowing.
      predictor[ci] =
          static_cast<int32_t>(static_cast<uint32_t>(predictor[ci]) + static_cast<uint32_t>(diff));
      (*blocks[b])[0] = static_cast<coef_t>(static_cast<uint32_t>(predictor[ci]) << al);
    }
    commit_reader(obj, dec, br);
    for (int32_t ci = 0; ci < MAX_SCAN_COMPONENTS; ci++) dec->dc_predictor[ci] = predictor[ci];
  }
  end_mcu(obj, dec);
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
  end_mcu(obj, dec);
  return true;
}

// With kStore false the scan is only read: the same bits are taken, in the
// same steps, and nothing is stored (a scout that finds where parts of the
// scan start).
template <bool kStore>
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
      uint64_t stored = 0;  // zigzag positions given a value
      const huff_decode_table* table = dec->ac_table;
      for (int32_t k = obj->Ss; k <= se; k++) {
        if (br.bit_count < SAFE_BITS && !fill_bits(br, 0)) return false;
        if (br.bit_count >= SAFE_BITS) {
          const int32_t entry = table->fast_value[peek_bits(br, FAST_BITS)];
          if (entry != 0) {
            drop_bits(br, entry & 0xFF);
            const int32_t r = (entry >> 8) & 15;
            if (entry & FAST_END_OF_BAND) {
              // Up to 14 run-length bits: still buffered.
              eob_run = (1u << r) + static_cast<uint32_t>(r != 0 ? take_bits(br, r) : 0) - 1;
              break;
            }
            k += r;
            if (kStore && !(entry & FAST_ZERO_RUN)) {
              block[natural_order[k]] =
                  static_cast<coef_t>(static_cast<uint32_t>(entry >> 16) << al);
              stored |= position_bit(k);
            }
            continue;
          }
        }
        const int32_t rs = next_symbol(br, table);
        if (rs < 0) return false;
        const int32_t r = rs >> 4;
        const int32_t s = rs & 15;
        if (s != 0) {
          k += r;
          if (!ensure_bits(br, s)) return false;
          const int32_t value = extend(take_bits(br, s), s);
          if (kStore) {
            block[natural_order[k]] = static_cast<coef_t>(static_cast<uint32_t>(value) << al);
            stored |= position_bit(k);
          }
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
      if (kStore) note_stored(dec, stored);
    }
  }
  if (!kStore) forget_announcement(dec);
  end_mcu(obj, dec);
  return true;
}

// One correction bit for each nonzero coefficient at the zigzag positions
// set in passed, lowest first: a 1 refines the magnitude by p1 away from
// zero unless that bit is already present, which makes a retried MCU
// harmless. The bits are read from the buffer as it stands and consumed
// together; it is refilled only when empty, where reading bit by bit
// refills it too. False when the source suspended.
inline bool refine_nonzero(bit_reader& br, coef_t* block, uint64_t passed, int32_t p1, int32_t m1) {
  while (passed != 0) {
    if (!ensure_bits(br, 1)) return false;
    uint64_t bits = br.bit_buffer;
    int32_t used = 0;
    for (; passed != 0 && used < br.bit_count; used++, bits <<= 1) {
      const int32_t k = std::countr_zero(passed);
      passed &= passed - 1;
      if (bits >> (BIT_BUFFER_BITS - 1)) {
        coef_t& coef = block[natural_order[k]];
        if ((coef & p1) == 0) coef = static_cast<coef_t>(coef >= 0 ? coef + p1 : coef + m1);
      }
    }
    drop_bits(br, used);
  }
  return true;
}

// The set bits of x, counted in the register (the portable build has no
// population count instruction, and the library call would cost more).
inline int32_t count_set_bits(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555u;
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<int32_t>((x * 0x0101010101010101u) >> 56);
}

// refine_nonzero for a scout: the same bits taken in the same steps, nothing
// stored.
inline bool skip_nonzero(bit_reader& br, uint64_t passed) {
  for (int32_t left = count_set_bits(passed); left > 0;) {
    if (!ensure_bits(br, 1)) return false;
    const int32_t used = left < br.bit_count ? left : br.bit_count;
    drop_bits(br, used);
    left -= used;
  }
  return true;
}

template <bool kStore>
inline bool refine_or_skip(bit_reader& br, coef_t* block, uint64_t passed, int32_t p1, int32_t m1) {
  if constexpr (kStore)
    return refine_nonzero(br, block, passed, p1, m1);
  else
    return skip_nonzero(br, passed);
}

// The block's nonzero coefficients as a mask of zigzag positions. The flags
// are gathered a row of eight at a time (a multiply moves byte j's low bit
// to bit 56 + j without carries) and then moved to their zigzag positions.
inline uint64_t zigzag_nonzero(const coef_t* block, const uint8_t* zigzag_of) {
  uint8_t flags[BLOCK_AREA];
  for (int32_t i = 0; i < BLOCK_AREA; i++) flags[i] = block[i] != 0;
  uint64_t natural = 0;
  for (int32_t row = 0; row < 8; row++) {
    uint64_t bytes;
    std::memcpy(&bytes, flags + 8 * row, sizeof bytes);
    if constexpr (std::endian::native == std::endian::big) bytes = __builtin_bswap64(bytes);
    natural |= (bytes * 0x0102040810204080u) >> 56 << (8 * row);
  }
  uint64_t zigzag = 0;
  while (natural != 0) {
    zigzag |= uint64_t{1} << zigzag_of[std::countr_zero(natural)];
    natural &= natural - 1;
  }
  return zigzag;
}

// The nonzero coefficients among the zigzag positions in candidates.
inline uint64_t nonzero_among(const coef_t* block, uint64_t candidates) {
  uint64_t nonzero = 0;
  for (; candidates != 0; candidates &= candidates - 1) {
    const int32_t k = std::countr_zero(candidates);
    if (block[natural_order[k]] != 0) nonzero |= uint64_t{1} << k;
  }
  return nonzero;
}

// Zigzag positions k and above (none for k = 64 or more).
inline uint64_t from_position(int32_t k) { return k < BLOCK_AREA ? ~uint64_t{0} << k : 0; }

template <bool kStore>
bool decode_ac_refine(jpeg_decompressor* obj, coef_block** blocks) {
  prog_huff_decoder* dec = decoder_of(obj);
  if (!restart_if_due(obj, dec)) return false;
  if (!dec->pub.data_exhausted) {
    bit_reader br = open_reader(obj, dec);
    coef_t* block = *blocks[0];
    const huff_decode_table* table = dec->ac_table;
    const int32_t se = obj->Se;
    const int32_t p1 = 1 << obj->Al;
    const int32_t m1 = -p1;
    uint32_t eob_run = dec->eob_run;
    // The band's nonzero coefficients by zigzag position. Corrections never
    // make a coefficient zero, and new values land only behind the current
    // position, so the mask stays true for everything still ahead.
    const uint64_t band = from_position(obj->Ss) & (~uint64_t{0} >> (BLOCK_AREA - 1 - se));
    // The block's mask, when announced and complete, holds every nonzero
    // position: only those are looked at (corrupt data may have stored a
    // zero there, so each is still checked).
    // (A scout takes the masks for the truth and leaves the coefficients
    // alone: where corrupt data stored a zero, it may read differently,
    // which the parts it cuts the scan into find out.)
    const bool masked = dec->block_mask != nullptr && dec->masks_complete;
    const uint64_t nonzero = !masked  ? zigzag_nonzero(block, dec->zigzag_of) & band
                             : kStore ? nonzero_among(block, *dec->block_mask & band)
                                      : *dec->block_mask & band;
    // Zigzag positions this call made nonzero, to be cleared again on
    // suspension so that the retried MCU finds the block as it was.
    uint64_t added = 0;
    int32_t k = obj->Ss;
    bool suspended = false;

    if (eob_run == 0) {
      for (; k <= se; k++) {
        if (br.bit_count < SAFE_BITS && !fill_bits(br, 0)) {
          suspended = true;
          break;
        }
        const int32_t entry =
            br.bit_count >= SAFE_BITS ? table->fast_value[peek_bits(br, FAST_BITS)] : 0;
        int32_t r;
        int32_t value = 0;
        if (entry != 0 && ((entry & (FAST_END_OF_BAND | FAST_ZERO_RUN)) != 0 || entry >> 16 == 1 ||
                           entry >> 16 == -1)) {
          // The symbol and its sign bit (a new coefficient's size is 1) from
          // one lookup; an end-of-band run's length bits are still buffered.
          drop_bits(br, entry & 0xFF);
          r = (entry >> 8) & 15;
          if (entry & FAST_END_OF_BAND) {
            eob_run = (1u << r) + static_cast<uint32_t>(r != 0 ? take_bits(br, r) : 0);
            break;  // the rest of the band belongs to the EOB run
          }
          if ((entry & FAST_ZERO_RUN) == 0) value = entry > 0 ? p1 : m1;
        } else {
          const int32_t rs = br.bit_count >= SAFE_BITS ? decode_symbol_buffered(br, table)
                                                       : decode_symbol(br, table);
          if (rs < 0) {
            suspended = true;
            break;
          }
          r = rs >> 4;
          const int32_t s = rs & 15;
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
        }
        // Skip r zero coefficients: the target is the zero after them (the
        // new value's place), or one past the band when corrupt data runs
        // off its end. Every nonzero coefficient passed gets its correction.
        if (k + r <= se && ((nonzero >> k) & ((uint64_t{2} << r) - 1)) == 0) {
          k += r;  // the common case: no nonzero coefficient in the way
        } else {
          uint64_t zeros = ~nonzero & band & from_position(k);
          for (int32_t i = 0; i < r; i++) zeros &= zeros - 1;
          const int32_t target = zeros != 0 ? std::countr_zero(zeros) : se + 1;
          if (!refine_or_skip<kStore>(
                  br, block, nonzero & from_position(k) & ~from_position(target), p1, m1)) {
            suspended = true;
            break;
          }
          k = target;
        }
        if (kStore && value != 0) {
          // Only corrupt data runs off the band; natural_order's guard
          // entries keep k = 64 inside the block.
          // (Position 64 is coefficient 63 again.)
          block[natural_order[k]] = static_cast<coef_t>(value);
          added |= position_bit(k);
        }
      }
    }

    if (!suspended && eob_run > 0) {
      // The rest of the band is inside the EOB run: only corrections.
      if (refine_or_skip<kStore>(br, block, nonzero & from_position(k), p1, m1))
        eob_run--;
      else
        suspended = true;
    }

    if (suspended) {
      for (; added != 0; added &= added - 1) block[natural_order[std::countr_zero(added)]] = 0;
      return false;
    }
    commit_reader(obj, dec, br);
    dec->eob_run = eob_run;
    if (kStore) note_stored(dec, added);
  }
  if (!kStore) forget_announcement(dec);
  end_mcu(obj, dec);
  return true;
}

// An AC scan's pass_blocks. Every block passed over is one the scan's
// routine would leave as it is without reading a bit: after the data ran
// out, inside an AC first scan's end-of-band run, and inside a refinement
// run for blocks with no nonzero coefficient in the band (which would get
// no correction bit). It stops where a restart is due, so that the next
// block starts with it.
uint32_t pass_blocks(jpeg_decompressor* obj, uint32_t row, uint32_t col, uint32_t count) {
  prog_huff_decoder* dec = decoder_of(obj);
  const int32_t c = obj->scan_components[0]->index;
  const uint32_t width = obj->scan_components[0]->width_blocks;
  uint32_t limit = count;
  if (obj->restart_interval != 0 && dec->restarts_left < limit) limit = dec->restarts_left;
  if (dec->mcus_left < limit) limit = static_cast<uint32_t>(dec->mcus_left);

  uint32_t passed = 0;
  const bool data_left = !dec->pub.data_exhausted;
  if (!data_left) {
    passed = limit;
  } else if (dec->eob_run > 0) {
    if (dec->eob_run < limit) limit = dec->eob_run;
    if (obj->Ah == 0) {
      passed = limit;
    } else if (dec->masks_complete) {
      const uint64_t* masks = dec->block_masks[c] + size_t{row} * width;
      const uint64_t* groups = dec->group_masks[c] + size_t{row} * groups_per_row(width);
      while (passed < limit) {
        const uint32_t at = col + passed;
        uint32_t group_end = (at / 64 + 1) * 64 - col;
        if (group_end > limit) group_end = limit;
        if ((groups[at / 64] & dec->band) == 0) {
          passed = group_end;
          continue;
        }
        while (passed < group_end && (masks[col + passed] & dec->band) == 0) ++passed;
        if (passed < group_end) break;  // this block has coefficients to refine
      }
    }
  }

  dec->block_mask = nullptr;
  dec->group_mask = nullptr;
  if (passed < count) {
    dec->block_mask = dec->block_masks[c] + size_t{row} * width + col + passed;
    dec->group_mask =
        dec->group_masks[c] + size_t{row} * groups_per_row(width) + (col + passed) / 64;
  }
  if (passed != 0) {
    if (data_left) dec->eob_run -= passed;
    end_mcu(obj, dec, passed);
  }
  return passed;
}

// A refinement scout inside an end-of-band run, from block `col` of the
// row on: every block of the run takes one correction bit per nonzero
// coefficient its mask holds in the band and nothing else, so the blocks
// cost a mask count each, read from one reader kept across them. The bits
// are dropped as the block routine drops them (refilled only when the
// buffer is empty), which leaves the reader in the same state. Returns the
// blocks done; it stops at the run's end, before a block that would
// suspend, and after the block whose refill ran out of data.
uint32_t scout_refine_run(jpeg_decompressor* obj, prog_huff_decoder* dec, uint32_t row,
                          uint32_t col, uint32_t count) {
  uint32_t limit = count;
  if (dec->eob_run < limit) limit = dec->eob_run;
  if (dec->mcus_left < limit) limit = static_cast<uint32_t>(dec->mcus_left);
  const int32_t c = obj->scan_components[0]->index;
  const uint32_t width = obj->scan_components[0]->width_blocks;
  const uint64_t* masks = dec->block_masks[c] + size_t{row} * width + col;
  const uint64_t* groups = dec->group_masks[c] + size_t{row} * groups_per_row(width);
  const uint64_t band = dec->band;
  bit_reader br = open_reader(obj, dec);
  uint32_t done = 0;
  while (done < limit) {
    const uint32_t at = col + done;
    if ((groups[at / 64] & band) == 0) {  // no block of the group has anything to refine
      const uint32_t group_end = (at / 64 + 1) * 64 - col;
      done = group_end < limit ? group_end : limit;
      continue;
    }
    const uint64_t passed = masks[done] & band;
    if (passed != 0) {
      const int32_t n = count_set_bits(passed);
      if (n <= br.bit_count) {
        drop_bits(br, n);
      } else {
        if (!skip_nonzero(br, passed)) break;  // the block routine retries it
        if (dec->pub.data_exhausted) {
          done++;
          break;
        }
      }
    }
    done++;
  }
  commit_reader(obj, dec, br);
  if (done != 0) {
    dec->eob_run -= done;
    end_mcu(obj, dec, done);
  }
  return done;
}

template <bool kRefine>
bool scout_row_of(jpeg_decompressor* obj, uint32_t row, uint32_t count) {
  prog_huff_decoder* dec = decoder_of(obj);
  // The block routines of a scout with complete masks only take the
  // block's address.
  coef_block unread;
  coef_block* blocks[1] = {&unread};
  for (uint32_t x = 0; x < count; x++) {
    if (kRefine && dec->eob_run > 0 && !dec->pub.data_exhausted) {
      x += scout_refine_run(obj, dec, row, x, count - x);
      if (x == count) break;
    }
    x += pass_blocks(obj, row, x, count - x);
    if (x == count) break;
    if (!(kRefine ? decode_ac_refine<false>(obj, blocks) : decode_ac_first<false>(obj, blocks)))
      return false;
  }
  return true;
}

// Makes room for the masks of a component's AC scans: zeroed memory, so a
// component whose blocks hold nothing costs no more than its page tables.
void ensure_masks(jpeg_decompressor* obj, prog_huff_decoder* dec, const jpeg_component* comp) {
  const int32_t c = comp->index;
  if (dec->block_masks[c] != nullptr) return;
  const size_t rows = comp->height_blocks;
  dec->block_masks[c] = static_cast<uint64_t*>(get_large_zeroed(
      header_of(obj), POOL_PER_IMAGE, rows * comp->width_blocks * sizeof(uint64_t)));
  dec->group_masks[c] = static_cast<uint64_t*>(
      get_large_zeroed(header_of(obj), POOL_PER_IMAGE,
                       rows * groups_per_row(comp->width_blocks) * sizeof(uint64_t)));
}

// The reader, run and count state every scan starts from.
void start_scan_state(prog_huff_decoder* dec, const jpeg_decompressor* scan) {
  if (scan->Ss != 0)
    dec->band = from_position(scan->Ss) & (~uint64_t{0} >> (BLOCK_AREA - 1 - scan->Se));
  dec->block_mask = nullptr;
  dec->group_mask = nullptr;
  dec->bit_buffer = 0;
  dec->bit_count = 0;
  dec->eob_run = 0;
  dec->pub.data_exhausted = false;
  dec->restarts_left = scan->restart_interval;
  dec->mcus_left = mcus_in_scan(scan);
}

bool slot_in_range(int32_t slot) { return slot >= 0 && slot < HUFF_SLOTS; }

void setup_pass(jpeg_decompressor* obj) {
  prog_huff_decoder* dec = decoder_of(obj);
  const bool is_dc = obj->Ss == 0;
  const bool refining = obj->Ah != 0;
  if (!start_progressive_scan(obj)) return;

  if (is_dc)
    dec->pub.decode_mcu_blocks = refining ? decode_dc_refine : decode_dc_first;
  else
    dec->pub.decode_mcu_blocks = refining ? decode_ac_refine<true> : decode_ac_first<true>;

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
      ensure_masks(obj, dec, comp);
    }
    dec->dc_predictor[ci] = 0;
  }
  if (!is_dc) dec->pub.pass_blocks = pass_blocks;
  start_scan_state(dec, obj);
}

}  // namespace

bool start_progressive_scan(jpeg_decompressor* obj) {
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
  if (bad) {
    raise_error(obj, msg::bad_progression, obj->Ss, obj->Se, obj->Ah, obj->Al);
    return false;
  }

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
  return true;
}

namespace {

prog_huff_decoder* new_decoder(jpeg_decompressor* obj) {
  auto* dec = alloc_small<prog_huff_decoder>(obj, POOL_PER_IMAGE);
  dec->pub.setup_pass = setup_pass;
  dec->pub.decode_mcu_blocks = decode_dc_first;
  dec->pub.data_exhausted = false;
  dec->bit_buffer = 0;
  dec->bit_count = 0;
  dec->eob_run = 0;
  for (int32_t& p : dec->dc_predictor) p = 0;
  dec->restarts_left = 0;
  dec->mcus_left = 0;
  for (huff_decode_table*& t : dec->tables) t = nullptr;
  dec->ac_table = nullptr;
  dec->pub.pass_blocks = nullptr;
  for (int32_t c = 0; c < MAX_COMPONENTS; c++) {
    dec->block_masks[c] = nullptr;
    dec->group_masks[c] = nullptr;
  }
  dec->band = 0;
  dec->block_mask = nullptr;
  dec->group_mask = nullptr;
  dec->masks_complete = true;
  for (int32_t k = 0; k < BLOCK_AREA; k++)
    dec->zigzag_of[natural_order[k]] = static_cast<uint8_t>(k);
  return dec;
}

}  // namespace

void create_prog_huff_decoder(jpeg_decompressor* obj) {
  obj->entropy = &new_decoder(obj)->pub;
  allocate_coef_progress(obj);
}

entropy_decoder* create_prog_scan_decoder(jpeg_decompressor* obj) { return &new_decoder(obj)->pub; }

void prepare_prog_scan_decoder(jpeg_decompressor* obj, const jpeg_decompressor* scan,
                               entropy_decoder* decoder, huff_decode_table* const* tables) {
  prog_huff_decoder* own = decoder_of(obj);
  auto* dec = reinterpret_cast<prog_huff_decoder*>(decoder);
  const bool is_dc = scan->Ss == 0;
  const bool refining = scan->Ah != 0;
  if (is_dc)
    dec->pub.decode_mcu_blocks = refining ? decode_dc_refine : decode_dc_first;
  else
    dec->pub.decode_mcu_blocks = refining ? decode_ac_refine<true> : decode_ac_first<true>;
  dec->pub.pass_blocks = is_dc ? nullptr : pass_blocks;
  for (int32_t ci = 0; ci < scan->scan_component_count; ci++) {
    const jpeg_component* comp = scan->scan_components[ci];
    if (is_dc) {
      dec->tables[comp->dc_slot] = tables[comp->dc_slot];
    } else {
      dec->ac_table = tables[comp->ac_slot];
      ensure_masks(obj, own, comp);
      dec->block_masks[comp->index] = own->block_masks[comp->index];
      dec->group_masks[comp->index] = own->group_masks[comp->index];
    }
    dec->dc_predictor[ci] = 0;
  }
  dec->masks_complete = own->masks_complete;
  start_scan_state(dec, scan);
}

void make_prog_scan_scout(entropy_decoder* decoder) {
  if (decoder->decode_mcu_blocks == decode_ac_first<true>)
    decoder->decode_mcu_blocks = decode_ac_first<false>;
  else if (decoder->decode_mcu_blocks == decode_ac_refine<true>)
    decoder->decode_mcu_blocks = decode_ac_refine<false>;
}

bool scout_prog_row(jpeg_decompressor* obj, uint32_t row) {
  const uint32_t count = obj->mcus_per_row;
  return obj->Ah != 0 ? scout_row_of<true>(obj, row, count) : scout_row_of<false>(obj, row, count);
}

prog_scan_state prog_scan_state_of(const entropy_decoder* decoder) {
  const auto* dec = reinterpret_cast<const prog_huff_decoder*>(decoder);
  return {dec->bit_buffer, dec->bit_count, dec->eob_run, dec->mcus_left,
          dec->pub.data_exhausted != 0};
}

void resume_prog_scan(entropy_decoder* decoder, const prog_scan_state& state) {
  auto* dec = reinterpret_cast<prog_huff_decoder*>(decoder);
  dec->bit_buffer = state.bit_buffer;
  dec->bit_count = state.bit_count;
  dec->eob_run = state.eob_run;
  dec->mcus_left = state.mcus_left;
  dec->pub.data_exhausted = state.data_exhausted;
  forget_announcement(dec);
}

bool prog_masks_complete(const entropy_decoder* decoder) {
  return reinterpret_cast<const prog_huff_decoder*>(decoder)->masks_complete;
}

void clear_prog_masks(jpeg_decompressor* obj) {
  prog_huff_decoder* dec = decoder_of(obj);
  for (int32_t c = 0; c < obj->component_count; c++) {
    if (dec->block_masks[c] == nullptr) continue;
    const jpeg_component* comp = &obj->components[c];
    const size_t rows = comp->height_blocks;
    zero_fill(dec->block_masks[c], rows * comp->width_blocks * sizeof(uint64_t));
    zero_fill(dec->group_masks[c], rows * groups_per_row(comp->width_blocks) * sizeof(uint64_t));
  }
}

void allocate_coef_progress(jpeg_decompressor* obj) {
  auto* progress = alloc_small<int32_t[BLOCK_AREA]>(obj, POOL_PER_IMAGE,
                                                    static_cast<size_t>(obj->component_count));
  for (int32_t c = 0; c < obj->component_count; c++)
    for (int32_t k = 0; k < BLOCK_AREA; k++) progress[c][k] = -1;
  obj->coef_progress = progress;
}

}  // namespace tessera
