// Progressive Huffman entropy encoder: DC/AC first and refinement scans of a
// spectral-selection / successive-approximation progression.
#include "encode/progressive_encoder.h"

#include <bit>

#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/utils.h"

namespace tessera {
namespace {

constexpr uint32_t kCorrectionBitsCapacity = 1000;
// A run is forced out before the buffer could overflow with the next block's
// up to 63 correction bits.
constexpr uint32_t kMaxPendingBits = kCorrectionBitsCapacity - BLOCK_AREA + 1;
constexpr uint32_t kMaxEobRun = 0x7FFF;
constexpr int32_t kMaxDcClass = 11;
constexpr int32_t kMaxAcClass = 10;

progressive_encoder* encoder_of(jpeg_compressor* obj) {
  return static_cast<progressive_encoder*>(obj->entropy);
}

inline int32_t bit_length(uint32_t v) { return static_cast<int32_t>(std::bit_width(v)); }

void write_byte(progressive_encoder* enc, uint8_t byte) {
  *enc->out_next++ = byte;
  if (--enc->out_left == 0) {
    jpeg_compressor* obj = enc->owner;
    if (!obj->sink->flush_buffer(obj)) raise_error(obj, msg::cannot_suspend);
    enc->out_next = obj->sink->next_byte;
    enc->out_left = obj->sink->space_left;
  }
}

void put_bits(progressive_encoder* enc, uint32_t code, int32_t size) {
  if (size == 0) raise_error(enc->owner, msg::huff_missing_code);
  if (enc->stats_only) return;
  auto acc = static_cast<uint32_t>(enc->bit_acc);
  enc->bit_count += size;
  acc |= (code & ((1u << size) - 1)) << (24 - enc->bit_count);
  while (enc->bit_count >= 8) {
    const auto byte = static_cast<uint8_t>(acc >> 16);
    write_byte(enc, byte);
    if (byte == 0xFF) write_byte(enc, 0);
    acc = (acc << 8) & 0xFFFFFFu;
    enc->bit_count -= 8;
  }
  enc->bit_acc = static_cast<int32_t>(acc);
}

void align_to_byte(progressive_encoder* enc) {
  put_bits(enc, 0x7F, 7);
  enc->bit_acc = 0;
  enc->bit_count = 0;
}

inline void put_symbol(progressive_encoder* enc, int32_t slot, int32_t symbol) {
  if (enc->stats_only) {
    enc->symbol_counts[slot][symbol]++;
  } else {
    const huff_encode_table* table = enc->code_tables[slot];
    put_bits(enc, table->code_of[symbol], table->length_of[symbol]);
  }
}

void put_correction_bits(progressive_encoder* enc, const uint8_t* start, uint32_t count) {
  if (enc->stats_only) return;
  for (uint32_t i = 0; i < count; i++) put_bits(enc, start[i], 1);
}

void flush_eob_run(progressive_encoder* enc) {
  if (enc->eob_run == 0) return;
  const int32_t n = bit_length(enc->eob_run) - 1;
  if (n > 14) raise_error(enc->owner, msg::huff_missing_code);
  put_symbol(enc, enc->band_table, n << 4);
  if (n > 0) put_bits(enc, enc->eob_run, n);
  enc->eob_run = 0;
  put_correction_bits(enc, enc->correction_bits, enc->pending_bits);
  enc->pending_bits = 0;
}

void write_restart(progressive_encoder* enc, int32_t index) {
  jpeg_compressor* obj = enc->owner;
  flush_eob_run(enc);
  if (!enc->stats_only) {
    align_to_byte(enc);
    write_byte(enc, 0xFF);
    write_byte(enc, static_cast<uint8_t>(0xD0 + index));
  }
  if (obj->Ss == 0) {
    for (int32_t ci = 0; ci < obj->scan_component_count; ci++) enc->dc_pred[ci] = 0;
  } else {
    enc->eob_run = 0;
    enc->pending_bits = 0;
  }
}

// The frame shared by the four scan kinds: sink copy-in, restart, the MCU,
// sink copy-out, restart bookkeeping.
template <void (*code_mcu)(jpeg_compressor*, progressive_encoder*, coef_block* const*)>
bool encode_mcu(jpeg_compressor* obj, coef_block* const* blocks) {
  progressive_encoder* enc = encoder_of(obj);
  enc->out_next = obj->sink->next_byte;
  enc->out_left = obj->sink->space_left;
  if (obj->restart_interval != 0 && enc->mcus_to_restart == 0)
    write_restart(enc, enc->restart_index);
  code_mcu(obj, enc, blocks);
  obj->sink->next_byte = enc->out_next;
  obj->sink->space_left = enc->out_left;
  if (obj->restart_interval != 0) {
    if (enc->mcus_to_restart == 0) {
      enc->mcus_to_restart = obj->restart_interval;
      enc->restart_index = (enc->restart_index + 1) & 7;
    }
    enc->mcus_to_restart--;
  }
  return true;
}

void code_dc_first(jpeg_compressor* obj, progressive_encoder* enc, coef_block* const* blocks) {
  const int32_t al = obj->Al;
  for (int32_t b = 0; b < obj->blocks_per_mcu; b++) {
    const int32_t ci = obj->mcu_block_component[b];
    const int32_t v = static_cast<int32_t>((*blocks[b])[0]) >> al;
    const int32_t diff = v - enc->dc_pred[ci];
    enc->dc_pred[ci] = v;
    const auto magnitude = static_cast<uint32_t>(diff < 0 ? -diff : diff);
    const int32_t nbits = bit_length(magnitude);
    if (nbits > kMaxDcClass) {
      raise_error(obj, msg::coef_out_of_range);
      return;
    }
    put_symbol(enc, obj->scan_components[ci]->dc_slot, nbits);
    if (nbits > 0) put_bits(enc, static_cast<uint32_t>(diff < 0 ? diff - 1 : diff), nbits);
  }
}

// Both AC scans visit only the coefficients that matter, found through a
// mask of their zigzag positions; the zeros between them are counted from
// the positions, which is what the runs of the band are made of.
void code_ac_first(jpeg_compressor* obj, progressive_encoder* enc, coef_block* const* blocks) {
  const coef_t* block = *blocks[0];
  const int32_t al = obj->Al, ss = obj->Ss, se = obj->Se;
  uint64_t coded = 0;
  uint32_t magnitude[BLOCK_AREA];
  for (int32_t k = ss; k <= se; k++) {
    const int32_t c = block[natural_order[k]];
    // The point transform divides the magnitude, rounding toward zero.
    magnitude[k] = static_cast<uint32_t>(c < 0 ? -c : c) >> al;
    if (magnitude[k] != 0) coded |= uint64_t{1} << k;
  }

  int32_t last = ss - 1;
  while (coded != 0) {
    const auto k = static_cast<int32_t>(std::countr_zero(coded));
    coded &= coded - 1;
    int32_t run = k - last - 1;
    last = k;
    const uint32_t m = magnitude[k];
    const uint32_t bits = block[natural_order[k]] > 0 ? m : ~m;
    if (enc->eob_run > 0) flush_eob_run(enc);
    while (run > 15) {
      put_symbol(enc, enc->band_table, 0xF0);
      run -= 16;
    }
    const int32_t nbits = bit_length(m);
    if (nbits > kMaxAcClass) {
      raise_error(obj, msg::coef_out_of_range);
      return;
    }
    put_symbol(enc, enc->band_table, (run << 4) + nbits);
    put_bits(enc, bits, nbits);
  }
  if (last < se) {  // the band ends in zeros
    enc->eob_run++;
    if (enc->eob_run == kMaxEobRun) flush_eob_run(enc);
  }
}

void code_dc_refine(jpeg_compressor* obj, progressive_encoder* enc, coef_block* const* blocks) {
  const int32_t al = obj->Al;
  for (int32_t b = 0; b < obj->blocks_per_mcu; b++)
    put_bits(enc, static_cast<uint32_t>(static_cast<int32_t>((*blocks[b])[0]) >> al), 1);
}

void code_ac_refine(jpeg_compressor* obj, progressive_encoder* enc, coef_block* const* blocks) {
  const coef_t* block = *blocks[0];
  const int32_t al = obj->Al, ss = obj->Ss, se = obj->Se;
  // Magnitudes after the point transform; 1 marks a coefficient that becomes
  // nonzero in this scan, larger values one that already was.
  uint32_t absolute[BLOCK_AREA];
  uint64_t nonzero = 0;
  int32_t eob = 0;
  for (int32_t k = ss; k <= se; k++) {
    const int32_t c = block[natural_order[k]];
    absolute[k] = static_cast<uint32_t>(c < 0 ? -c : c) >> al;
    if (absolute[k] != 0) nonzero |= uint64_t{1} << k;
    if (absolute[k] == 1) eob = k;
  }

  // Zeros seen since the last symbol; coefficients that were already nonzero
  // neither count nor end the run.
  int32_t run = 0;
  int32_t last = ss - 1;
  uint32_t br = 0;  // correction bits of this block, buffered after the pending run's
  uint8_t* block_bits = enc->correction_bits + enc->pending_bits;
  while (nonzero != 0) {
    const auto k = static_cast<int32_t>(std::countr_zero(nonzero));
    nonzero &= nonzero - 1;
    run += k - last - 1;
    last = k;
    while (run > 15 && k <= eob) {
      flush_eob_run(enc);
      put_symbol(enc, enc->band_table, 0xF0);
      run -= 16;
      put_correction_bits(enc, block_bits, br);
      block_bits = enc->correction_bits;
      br = 0;
    }
    if (absolute[k] > 1) {
      block_bits[br++] = static_cast<uint8_t>(absolute[k] & 1);
      continue;
    }
    flush_eob_run(enc);
    put_symbol(enc, enc->band_table, (run << 4) + 1);
    put_bits(enc, block[natural_order[k]] >= 0 ? 1u : 0u, 1);
    put_correction_bits(enc, block_bits, br);
    block_bits = enc->correction_bits;
    br = 0;
    run = 0;
  }
  run += se - last;  // trailing zeros of the band
  if (run > 0 || br > 0) {
    enc->eob_run++;
    enc->pending_bits += br;
    if (enc->eob_run == kMaxEobRun || enc->pending_bits > kMaxPendingBits) flush_eob_run(enc);
  }
}

void close_pass_output(jpeg_compressor* obj) {
  progressive_encoder* enc = encoder_of(obj);
  enc->out_next = obj->sink->next_byte;
  enc->out_left = obj->sink->space_left;
  flush_eob_run(enc);
  align_to_byte(enc);
  obj->sink->next_byte = enc->out_next;
  obj->sink->space_left = enc->out_left;
}

void close_pass_statistics(jpeg_compressor* obj) {
  progressive_encoder* enc = encoder_of(obj);
  flush_eob_run(enc);
  bool done[HUFF_SLOTS] = {};
  for (int32_t ci = 0; ci < obj->scan_component_count; ci++) {
    if (obj->Ss == 0 && obj->Ah != 0) break;
    const jpeg_component* comp = obj->scan_components[ci];
    const int32_t slot = obj->Ss == 0 ? comp->dc_slot : comp->ac_slot;
    if (done[slot]) continue;
    store_optimal_huff_table(obj, obj->Ss == 0, slot, enc->symbol_counts[slot]);
    done[slot] = true;
  }
}

void setup_pass(jpeg_compressor* obj, bool stats_only) {
  progressive_encoder* enc = encoder_of(obj);
  enc->owner = obj;
  enc->stats_only = stats_only;
  const bool dc_scan = obj->Ss == 0;
  if (obj->Ah == 0) {
    enc->encode_mcu_blocks = dc_scan ? encode_mcu<code_dc_first> : encode_mcu<code_ac_first>;
  } else if (dc_scan) {
    enc->encode_mcu_blocks = encode_mcu<code_dc_refine>;
  } else {
    enc->encode_mcu_blocks = encode_mcu<code_ac_refine>;
    if (enc->correction_bits == nullptr)
      enc->correction_bits = alloc_small<uint8_t>(obj, POOL_PER_IMAGE, kCorrectionBitsCapacity);
  }
  enc->close_pass = stats_only ? close_pass_statistics : close_pass_output;

  for (int32_t ci = 0; ci < obj->scan_component_count; ci++) {
    enc->dc_pred[ci] = 0;
    const jpeg_component* comp = obj->scan_components[ci];
    if (!dc_scan) enc->band_table = comp->ac_slot;
    if (dc_scan && obj->Ah != 0) continue;  // DC refinement bits need no table
    const int32_t slot = dc_scan ? comp->dc_slot : comp->ac_slot;
    if (stats_only) {
      if (slot < 0 || slot >= HUFF_SLOTS) {
        raise_error(obj, msg::huff_table_undefined, slot);
        return;
      }
      reset_symbol_counts(obj, enc->symbol_counts[slot]);
    } else {
      build_huff_encode_table(obj, dc_scan, slot, &enc->code_tables[slot]);
    }
  }
  enc->eob_run = 0;
  enc->pending_bits = 0;
  enc->bit_acc = 0;
  enc->bit_count = 0;
  enc->mcus_to_restart = obj->restart_interval;
  enc->restart_index = 0;
}

}  // namespace

void create_progressive_encoder(jpeg_compressor* obj) {
  progressive_encoder* enc = alloc_small<progressive_encoder>(obj, POOL_PER_IMAGE);
  obj->entropy = enc;
  enc->setup_pass = setup_pass;
  enc->encode_mcu_blocks = encode_mcu<code_dc_first>;
  enc->close_pass = close_pass_output;
  enc->stats_only = false;
  enc->out_next = nullptr;
  enc->out_left = 0;
  enc->bit_acc = 0;
  enc->bit_count = 0;
  enc->owner = obj;
  for (int32_t i = 0; i < MAX_SCAN_COMPONENTS; i++) enc->dc_pred[i] = 0;
  enc->band_table = 0;
  enc->eob_run = 0;
  enc->pending_bits = 0;
  enc->correction_bits = nullptr;
  enc->mcus_to_restart = 0;
  enc->restart_index = 0;
  for (int32_t i = 0; i < HUFF_SLOTS; i++) {
    enc->code_tables[i] = nullptr;
    enc->symbol_counts[i] = nullptr;
  }
}

}  // namespace tessera
