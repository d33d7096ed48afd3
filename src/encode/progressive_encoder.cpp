// Progressive Huffman entropy encoder: DC/AC first and refinement scans of a
// spectral-selection / successive-approximation progression. Each scan kind
// is instantiated once for the output pass (symbol_writer) and once for the
// statistics pass (symbol_counter), chosen when the pass starts.
#include "encode/progressive_encoder.h"

#include <bit>
#include <type_traits>

#include "dsp/cpu.h"
#include "encode/block_coding.h"
#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/utils.h"

namespace tessera {
namespace {

// A run is forced out before the buffer could overflow with the next block's
// up to 63 correction bits.
constexpr uint32_t kMaxPendingBits = kCorrectionBitsCapacity - BLOCK_AREA + 1;
constexpr uint32_t kMaxEobRun = 0x7FFF;

progressive_encoder* encoder_of(jpeg_compressor* obj) {
  return static_cast<progressive_encoder*>(obj->entropy);
}

// The policy of a pass for the table in `slot`.
template <class Symbols>
Symbols symbols_for(progressive_encoder* enc, int32_t slot);
template <>
symbol_writer symbols_for<symbol_writer>(progressive_encoder* enc, int32_t slot) {
  return symbol_writer{&enc->writer, enc->code_tables[slot]};
}
template <>
symbol_counter symbols_for<symbol_counter>(progressive_encoder* enc, int32_t slot) {
  return symbol_counter{enc->symbol_counts[slot]};
}
// A part's encoder is the first member of the part (see progressive_part).
template <>
stretch_symbol_writer symbols_for<stretch_symbol_writer>(progressive_encoder* enc, int32_t slot) {
  return stretch_symbol_writer{&reinterpret_cast<progressive_part*>(enc)->bits,
                               enc->code_tables[slot], enc->output.obj};
}

// Whether a pass writes through the sink (a part's stretch is not one).
template <class Symbols>
constexpr bool kToSink = std::is_same_v<Symbols, symbol_writer>;

// Up to 64 bits, written as two fields when they do not fit in one.
template <class Symbols>
inline void put_long_bits(const Symbols& out, uint64_t bits, int32_t count) {
  if (count > 32) {
    out.bits(static_cast<uint32_t>(bits >> 32), count - 32);
    count = 32;
    bits &= 0xFFFFFFFFu;
  }
  out.bits(static_cast<uint32_t>(bits), count);
}

// Eight entries of the correction-bit buffer (0 or 1 each) as one byte, the
// first entry in the top bit: each byte's bit moves to its place in the top
// byte of the product, and the cross terms fall outside it.
inline uint32_t pack_eight_bits(const uint8_t* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
  x &= 0x0101010101010101u;
  return static_cast<uint32_t>((x * 0x8040201008040201u) >> 56);
}

// Writes `count` buffered correction bits, 32 at a time.
template <class Symbols>
void put_correction_bits(const Symbols& w, const uint8_t* start, uint32_t count) {
  uint32_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const uint32_t word = pack_eight_bits(start + i) << 24 | pack_eight_bits(start + i + 8) << 16 |
                          pack_eight_bits(start + i + 16) << 8 | pack_eight_bits(start + i + 24);
    w.bits(word, 32);
  }
  for (; i + 8 <= count; i += 8) w.bits(pack_eight_bits(start + i), 8);
  if (i < count) {
    const auto rest = static_cast<int32_t>(count - i);
    w.bits(pack_eight_bits(start + i) >> (8 - rest), rest);
  }
}

template <class Symbols>
void flush_eob_run(progressive_encoder* enc) {
  if (enc->eob_run == 0) return;
  const auto n = static_cast<int32_t>(std::bit_width(enc->eob_run)) - 1;
  if (n > 14) {
    raise_error(enc->output.obj, msg::huff_missing_code);
    return;
  }
  // EOBn and the low n bits of the run, as one field.
  const Symbols out = symbols_for<Symbols>(enc, enc->band_table);
  out.symbol(n << 4, enc->eob_run & ((1u << n) - 1), n);
  enc->eob_run = 0;
  if constexpr (Symbols::kWrites) put_correction_bits(out, enc->correction_bits, enc->pending_bits);
  enc->pending_bits = 0;
}

template <class Symbols>
void write_restart(jpeg_compressor* obj, progressive_encoder* enc, int32_t index) {
  flush_eob_run<Symbols>(enc);
  if constexpr (kToSink<Symbols>) {
    pad_to_byte(enc->writer);
    put_marker_byte(enc->writer, 0xFF);
    put_marker_byte(enc->writer, static_cast<uint8_t>(0xD0 + index));
  } else if constexpr (Symbols::kWrites) {
    note_stretch_marker(&reinterpret_cast<progressive_part*>(enc)->bits, index);
  }
  if (obj->Ss == 0) {
    for (int32_t ci = 0; ci < obj->scan_component_count; ci++) enc->dc_pred[ci] = 0;
  } else {
    enc->eob_run = 0;
    enc->pending_bits = 0;
  }
}

// The frame shared by the scan kinds: sink copy-in, restart, the MCU, its
// whole bytes into the sink, sink copy-out (output passes only), restart
// bookkeeping. The writer's sink refusals are fatal, so this encoder never
// suspends.
template <class Symbols,
          void (*code_mcu)(jpeg_compressor*, progressive_encoder*, coef_block* const*)>
bool encode_mcu(jpeg_compressor* obj, coef_block* const* blocks) {
  progressive_encoder* enc = encoder_of(obj);
  if constexpr (kToSink<Symbols>) {
    open_output(enc->output, obj, true);
    resync_writer(enc->writer);
  }
  if (obj->restart_interval != 0 && enc->mcus_to_restart == 0)
    write_restart<Symbols>(obj, enc, enc->restart_index);
  code_mcu(obj, enc, blocks);
  if constexpr (kToSink<Symbols>) {
    flush_whole_bytes(enc->writer);
    sync_output(enc->writer);
    commit_sink(enc->output);
  }
  if (obj->restart_interval != 0) {
    if (enc->mcus_to_restart == 0) {
      enc->mcus_to_restart = obj->restart_interval;
      enc->restart_index = (enc->restart_index + 1) & 7;
    }
    enc->mcus_to_restart--;
  }
  return true;
}

template <class Symbols>
void code_dc_first(jpeg_compressor* obj, progressive_encoder* enc, coef_block* const* blocks) {
  const int32_t al = obj->Al;
  for (int32_t b = 0; b < obj->blocks_per_mcu; b++) {
    const int32_t ci = obj->mcu_block_component[b];
    const int32_t v = static_cast<int32_t>((*blocks[b])[0]) >> al;
    const int32_t diff = v - enc->dc_pred[ci];
    enc->dc_pred[ci] = v;
    if (!code_dc_difference(symbols_for<Symbols>(enc, obj->scan_components[ci]->dc_slot), obj,
                            diff))
      return;
  }
}

// The same walk as a sequential block's AC part, on the band and with the
// point transform; a band ending in zeros joins the end-of-band run.
template <class Symbols>
void code_ac_first(jpeg_compressor* obj, progressive_encoder* enc, coef_block* const* blocks) {
  const coef_t* block = *blocks[0];
  const int32_t al = obj->Al, ss = obj->Ss, se = obj->Se;
  const uint64_t coded = enc->kernels.zigzag_nonzero(block, al) & bit_range(ss, se);
  int32_t last = ss - 1;
  if (coded != 0) {
    if (enc->eob_run > 0) flush_eob_run<Symbols>(enc);
    if (!code_ac_values(symbols_for<Symbols>(enc, enc->band_table), obj, block, coded, ss, al,
                        last))
      return;
  }
  if (last < se) {
    enc->eob_run++;
    if (enc->eob_run == kMaxEobRun) flush_eob_run<Symbols>(enc);
  }
}

template <class Symbols>
void code_dc_refine(jpeg_compressor* obj, progressive_encoder* enc, coef_block* const* blocks) {
  const int32_t al = obj->Al;
  // One bit per block (bit al of the DC in two's complement), the MCU's
  // bits (at most 10) as one field.
  uint32_t bits = 0;
  for (int32_t b = 0; b < obj->blocks_per_mcu; b++)
    bits = bits << 1 | (static_cast<uint32_t>(static_cast<int32_t>((*blocks[b])[0]) >> al) & 1);
  symbols_for<Symbols>(enc, 0).bits(bits, obj->blocks_per_mcu);
}

// Number of set bits, without a library call on machines where the
// compiler may not assume a population-count instruction.
inline int32_t bit_count(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555u);
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<int32_t>((x * 0x0101010101010101u) >> 56);
}

// The correction bit of an already nonzero coefficient: the bit of its
// magnitude that this scan sends.
inline uint32_t correction_bit(const coef_t* block, int32_t k, int32_t al) {
  return (abs_value(block[natural_order[k]]) >> al) & 1;
}

// The newly nonzero coefficient at `k` after the positions `older` (already
// nonzero, each carrying a correction bit) of its segment from `pos`, when
// the zeros before it reach 16: sixteen zeros go out as 0xF0 at the first
// nonzero position that completes them, followed by the correction bits
// gathered before that position. The pending run has been written.
template <class Symbols>
void code_long_segment(const Symbols& out, const coef_t* block, int32_t al, uint64_t older,
                       int32_t pos, int32_t k, uint32_t sign_bit) {
  int32_t run = 0;
  int32_t prev = pos - 1;
  uint64_t pending = 0;
  int32_t pending_count = 0;
  uint64_t positions = older | uint64_t{1} << k;
  while (positions != 0) {
    const auto j = static_cast<int32_t>(std::countr_zero(positions));
    positions &= positions - 1;
    run += j - prev - 1;
    prev = j;
    while (run > 15) {
      out.symbol(0xF0, 0, 0);
      run -= 16;
      if constexpr (Symbols::kWrites) put_long_bits(out, pending, pending_count);
      pending = 0;
      pending_count = 0;
    }
    if (j != k) {
      pending = pending << 1 | correction_bit(block, j, al);
      pending_count++;
    }
  }
  out.symbol((run << 4) + 1, sign_bit, 1);
  if constexpr (Symbols::kWrites) put_long_bits(out, pending, pending_count);
}

// A refinement band is split at its newly nonzero coefficients (magnitude 1
// after the point transform): each one ends a segment of zeros and of
// already nonzero coefficients, whose correction bits follow its symbol.
// With the masks of the block, a segment of fewer than 16 zeros costs one
// symbol and one field of correction bits.
template <class Symbols>
void code_ac_refine(jpeg_compressor* obj, progressive_encoder* enc, coef_block* const* blocks) {
  const coef_t* block = *blocks[0];
  const int32_t al = obj->Al, ss = obj->Ss, se = obj->Se;
  uint64_t masks[2];
  enc->kernels.zigzag_refine_masks(block, al, masks);
  const uint64_t band = bit_range(ss, se);
  uint64_t fresh = masks[1] & band;
  const uint64_t older = masks[0] & ~masks[1] & band;
  const uint64_t zeros = band & ~masks[0];
  const Symbols out = symbols_for<Symbols>(enc, enc->band_table);

  // The run of the blocks before ends before this block's first symbol;
  // a block without newly nonzero coefficients has no symbol at all.
  if (fresh != 0 && enc->eob_run > 0) flush_eob_run<Symbols>(enc);
  int32_t pos = ss;  // first position after the last symbol
  while (fresh != 0) {
    const auto k = static_cast<int32_t>(std::countr_zero(fresh));
    fresh &= fresh - 1;
    const uint64_t corrections = older & bit_range(pos, k - 1);
    uint64_t bits = 0;
    int32_t count = 0;
    if constexpr (Symbols::kWrites) {
      for (uint64_t m = corrections; m != 0; m &= m - 1, count++)
        bits = bits << 1 | correction_bit(block, static_cast<int32_t>(std::countr_zero(m)), al);
    } else {
      count = bit_count(corrections);
    }
    const int32_t run = k - pos - count;
    const uint32_t sign_bit = block[natural_order[k]] >= 0 ? 1u : 0u;
    if (run > 15) [[unlikely]] {
      code_long_segment(out, block, al, corrections, pos, k, sign_bit);
    } else {
      out.symbol((run << 4) + 1, sign_bit, 1);
      if constexpr (Symbols::kWrites)
        if (count != 0) put_long_bits(out, bits, count);
    }
    pos = k + 1;
  }

  // After the last newly nonzero coefficient: the block joins the run, its
  // correction bits buffered after those of the blocks before it.
  const uint64_t tail = bit_range(pos, se);
  uint64_t corrections = older & tail;
  if ((zeros & tail) != 0 || corrections != 0) {
    uint8_t* buffered = enc->correction_bits + enc->pending_bits;
    uint32_t count = 0;
    for (; corrections != 0; corrections &= corrections - 1)
      buffered[count++] = static_cast<uint8_t>(
          correction_bit(block, static_cast<int32_t>(std::countr_zero(corrections)), al));
    enc->eob_run++;
    enc->pending_bits += count;
    if (enc->eob_run == kMaxEobRun || enc->pending_bits > kMaxPendingBits)
      flush_eob_run<Symbols>(enc);
  }
}

void close_pass_output(jpeg_compressor* obj) {
  progressive_encoder* enc = encoder_of(obj);
  open_output(enc->output, obj, true);
  resync_writer(enc->writer);
  flush_eob_run<symbol_writer>(enc);
  pad_to_byte(enc->writer);
  sync_output(enc->writer);
  commit_sink(enc->output);
}

void close_pass_statistics(jpeg_compressor* obj) {
  progressive_encoder* enc = encoder_of(obj);
  flush_eob_run<symbol_counter>(enc);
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

using mcu_coder_fn = bool (*)(jpeg_compressor*, coef_block* const*);

template <class Symbols>
mcu_coder_fn mcu_coder(bool dc_scan, bool refine) {
  if (!refine)
    return dc_scan ? encode_mcu<Symbols, code_dc_first<Symbols>>
                   : encode_mcu<Symbols, code_ac_first<Symbols>>;
  return dc_scan ? encode_mcu<Symbols, code_dc_refine<Symbols>>
                 : encode_mcu<Symbols, code_ac_refine<Symbols>>;
}

void setup_pass(jpeg_compressor* obj, bool stats_only) {
  progressive_encoder* enc = encoder_of(obj);
  init_entropy_prep_kernels(&enc->kernels, cpu_flags());
  enc->stats_only = stats_only;
  const bool dc_scan = obj->Ss == 0;
  const bool refine = obj->Ah != 0;
  enc->encode_mcu_blocks = stats_only ? mcu_coder<symbol_counter>(dc_scan, refine)
                                      : mcu_coder<symbol_writer>(dc_scan, refine);
  if (refine && !dc_scan && enc->correction_bits == nullptr) {
    const uint32_t size = kCorrectionBitsCapacity + kCorrectionBitsSlack;
    enc->correction_bits = alloc_small<uint8_t>(obj, POOL_PER_IMAGE, size);
    for (uint32_t i = 0; i < size; i++) enc->correction_bits[i] = 0;
  }
  enc->close_pass = stats_only ? close_pass_statistics : close_pass_output;

  for (int32_t ci = 0; ci < obj->scan_component_count; ci++) {
    enc->dc_pred[ci] = 0;
    const jpeg_component* comp = obj->scan_components[ci];
    if (!dc_scan) enc->band_table = comp->ac_slot;
    if (dc_scan && refine) continue;  // DC refinement bits need no table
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
  open_output(enc->output, obj, true);
  begin_bits(enc->writer, &enc->output, 0, 0);
  enc->mcus_to_restart = obj->restart_interval;
  enc->restart_index = 0;
}

}  // namespace

void create_progressive_encoder(jpeg_compressor* obj) {
  progressive_encoder* enc = alloc_small<progressive_encoder>(obj, POOL_PER_IMAGE);
  obj->entropy = enc;
  enc->setup_pass = setup_pass;
  enc->encode_mcu_blocks = encode_mcu<symbol_writer, code_dc_first<symbol_writer>>;
  enc->close_pass = close_pass_output;
  enc->stats_only = false;
  enc->output = byte_output{nullptr, 0, obj, true};
  enc->writer = bit_writer{0, 64, nullptr, 0, &enc->output};
  for (int32_t i = 0; i < MAX_SCAN_COMPONENTS; i++) enc->dc_pred[i] = 0;
  enc->band_table = 0;
  enc->eob_run = 0;
  enc->pending_bits = 0;
  enc->correction_bits = nullptr;
  init_entropy_prep_kernels(&enc->kernels, cpu_flags());
  enc->mcus_to_restart = 0;
  enc->restart_index = 0;
  for (int32_t i = 0; i < HUFF_SLOTS; i++) {
    enc->code_tables[i] = nullptr;
    enc->symbol_counts[i] = nullptr;
  }
}

namespace {

// Whether coding the MCU starts by flushing the run before it: it restarts,
// or it codes a symbol (a band value, or a newly nonzero coefficient).
bool flushes_run(jpeg_compressor* obj, progressive_encoder* enc, coef_block* const* blocks) {
  if (obj->restart_interval != 0 && enc->mcus_to_restart == 0) return true;
  const uint64_t band = bit_range(obj->Ss, obj->Se);
  if (obj->Ah == 0) return (enc->kernels.zigzag_nonzero(*blocks[0], obj->Al) & band) != 0;
  uint64_t masks[2];
  enc->kernels.zigzag_refine_masks(*blocks[0], obj->Al, masks);
  return (masks[1] & band) != 0;
}

bool code_part_mcu(jpeg_compressor* obj, coef_block* const* blocks) {
  auto* part = reinterpret_cast<progressive_part*>(encoder_of(obj));
  progressive_encoder* enc = &part->encoder;
  enc->output.obj = obj;  // errors go to the object the part runs on
  if (part->seeking) {
    if (!flushes_run(obj, enc, blocks)) {
      part->mcus_skipped++;
      if (obj->restart_interval != 0) enc->mcus_to_restart--;
      return true;
    }
    part->seeking = false;
  }
  return part->code_mcu(obj, blocks);
}

}  // namespace

bool progressive_parts_possible(jpeg_compressor* obj) {
  return obj->entropy->setup_pass == setup_pass;
}

bool progressive_part_writes(jpeg_compressor* obj) { return !encoder_of(obj)->stats_only; }

void begin_progressive_part(jpeg_compressor* obj, progressive_part* part, uint64_t mcus_before,
                            const int32_t* predictors) {
  progressive_encoder* enc = encoder_of(obj);
  progressive_encoder& own = part->encoder;
  own = *enc;
  own.encode_mcu_blocks = code_part_mcu;
  const bool dc_scan = obj->Ss == 0, refine = obj->Ah != 0;
  part->code_mcu =
      enc->stats_only ? enc->encode_mcu_blocks : mcu_coder<stretch_symbol_writer>(dc_scan, refine);
  skip_restart_state(obj->restart_interval, own.mcus_to_restart, own.restart_index, mcus_before);
  if (predictors != nullptr)
    for (int32_t ci = 0; ci < obj->scan_component_count; ci++)
      own.dc_pred[ci] = predictors[ci] >> obj->Al;
  own.eob_run = 0;
  own.pending_bits = 0;
  own.correction_bits = part->correction_bits;
  for (uint8_t& bit : part->correction_bits) bit = 0;
  // A part that starts where the encoder stands knows the run it continues:
  // it takes the run and its correction bits over and skips nothing.
  const bool continues = mcus_before == 0;
  if (continues && !dc_scan) {
    own.eob_run = enc->eob_run;
    own.pending_bits = enc->pending_bits;
    for (uint32_t i = 0; i < enc->pending_bits; i++)
      own.correction_bits[i] = enc->correction_bits[i];
    enc->eob_run = 0;
    enc->pending_bits = 0;
  }
  for (int32_t slot = 0; slot < HUFF_SLOTS; slot++) {
    own.symbol_counts[slot] = enc->symbol_counts[slot] != nullptr ? part->counts[slot] : nullptr;
    if (enc->stats_only && enc->symbol_counts[slot] != nullptr)
      for (int32_t& count : part->counts[slot]) count = 0;
  }
  part->mcus_skipped = 0;
  part->seeking = !dc_scan && !continues;
  reset_bit_stretch(&part->bits);
}

void join_progressive_part(jpeg_compressor* obj, progressive_part* part) {
  progressive_encoder* enc = encoder_of(obj);
  // A part that never stopped seeking left every MCU to the object's encoder.
  if (part->seeking) return;
  if (enc->stats_only) {
    flush_eob_run<symbol_counter>(enc);
    for (int32_t slot = 0; slot < HUFF_SLOTS; slot++)
      if (enc->symbol_counts[slot] != nullptr)
        for (int32_t i = 0; i < 257; i++) enc->symbol_counts[slot][i] += part->counts[slot][i];
  } else {
    open_output(enc->output, obj, true);
    resync_writer(enc->writer);
    flush_eob_run<symbol_writer>(enc);
    put_bit_stretch(enc->writer, &part->bits);
    flush_whole_bytes(enc->writer);
    sync_output(enc->writer);
    commit_sink(enc->output);
  }
  take_part_state(obj, part);
}

void take_part_state(jpeg_compressor* obj, const progressive_part* part) {
  progressive_encoder* enc = encoder_of(obj);
  const progressive_encoder& own = part->encoder;
  for (int32_t ci = 0; ci < MAX_SCAN_COMPONENTS; ci++) enc->dc_pred[ci] = own.dc_pred[ci];
  enc->eob_run = own.eob_run;
  enc->pending_bits = own.pending_bits;
  for (uint32_t i = 0; i < own.pending_bits; i++) enc->correction_bits[i] = own.correction_bits[i];
  enc->mcus_to_restart = own.mcus_to_restart;
  enc->restart_index = own.restart_index;
}

namespace {

// What flushing a run can add: its symbol and the correction bits it holds.
constexpr uint64_t kRunFlushBits = 32 + kCorrectionBitsCapacity + 64;

}  // namespace

bool carry_part_mcu(jpeg_compressor* obj, progressive_part* carrier, coef_block* const* blocks) {
  const bit_stretch& bits = carrier->bits;
  const uint64_t room = (bits.word_capacity - bits.word_count - 2) * 64;
  if (bits.word_count + 2 > bits.word_capacity ||
      room < uint64_t(obj->blocks_per_mcu) * kMaxBlockBits + kRunFlushBits)
    return false;
  entropy_encoder* own = obj->entropy;
  obj->entropy = &carrier->encoder;
  carrier->encoder.output.obj = obj;
  carrier->code_mcu(obj, blocks);
  obj->entropy = own;
  return true;
}

void flush_part_run(jpeg_compressor* obj, progressive_part* carrier) {
  carrier->encoder.output.obj = obj;
  flush_eob_run<stretch_symbol_writer>(&carrier->encoder);
}

}  // namespace tessera
