// Sequential Huffman entropy encoder: writes MCUs with byte stuffing and
// restart markers into the sink, or gathers symbol statistics and builds
// optimal tables from them.
#include "encode/huff_encoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "dsp/cpu.h"
#include "encode/bit_writer.h"
#include "encode/block_coding.h"
#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/huff_codes.h"
#include "frame/utils.h"

namespace tessera {
namespace {

// After an MCU: one fewer left in the restart interval, and where the
// interval just ended (its marker was written before the MCU) the next one
// starts with the next marker number.
void count_down_restart(const jpeg_compressor* obj, huff_encoder* enc) {
  if (obj->restart_interval == 0) return;
  // With an interval of 3 the count goes 3, 2, 1, 0. The fourth MCU finds 0 and is coded after a
  // marker, then this resets the count to 3, advances the number and leaves 2. The mask wraps the
  // number from 7 to 0, as there are eight restart markers.
  if (enc->restarts_left == 0) {
    enc->restarts_left = obj->restart_interval;
    enc->restart_number = (enc->restart_number + 1) & 7;
  }
  enc->restarts_left--;
}

huff_encoder* encoder_of(jpeg_compressor* obj) { return static_cast<huff_encoder*>(obj->entropy); }

// Padding comes first because a marker must start on a byte boundary. n must be 0..7, giving
// 0xD0..0xD7. The predictors reset are those of the caller's array, so encode_mcu_emit can still
// drop the reset if the MCU does not fit.
bool write_restart_marker(bit_writer& w, int32_t n, int32_t* dc_predictor) {
  if (!pad_to_byte(w)) return false;
  if (!put_marker_byte(w, 0xFF)) return false;
  if (!put_marker_byte(w, static_cast<uint8_t>(0xD0 + n))) return false;
  for (int32_t ci = 0; ci < w.out->obj->scan_component_count; ci++) dc_predictor[ci] = 0;
  return true;
}

// The MCU is coded into a working copy of the output state (writer and
// predictors), committed only when the whole MCU is in the sink's buffer, so
// a suspension leaves no trace. Whole bytes go out with their MCU; at most
// seven bits wait for the next one.
bool encode_mcu_emit(jpeg_compressor* obj, coef_block* const* blocks) {
  huff_encoder* enc = encoder_of(obj);
  byte_output out;
  open_output(out, obj, false);
  bit_writer w;
  begin_bits(w, &out, enc->bit_word, enc->bit_word_count);
  int32_t dc_predictor[MAX_SCAN_COMPONENTS];
  for (int32_t ci = 0; ci < MAX_SCAN_COMPONENTS; ci++) dc_predictor[ci] = enc->dc_predictor[ci];
  // The marker is written ahead of the MCU that needs it, not after the one that ended the
  // interval, so a scan that stops exactly at an interval's end gets no trailing marker.
  if (obj->restart_interval != 0 && enc->restarts_left == 0)
    if (!write_restart_marker(w, enc->restart_number, dc_predictor)) return false;
  for (int32_t b = 0; b < obj->blocks_per_mcu; b++) {
    const int32_t ci = obj->mcu_block_component[b];
    const jpeg_component* comp = obj->scan_components[ci];
    const coef_t* block = *blocks[b];
    const symbol_writer dc{&w, enc->dc_encode_tables[comp->dc_slot]};
    const symbol_writer ac{&w, enc->ac_encode_tables[comp->ac_slot]};
    if (!code_sequential_block(dc, ac, obj, block, enc->kernels.zigzag_nonzero(block, 0),
                               dc_predictor[ci]))
      return false;
    dc_predictor[ci] = block[0];
  }
  if (!flush_whole_bytes(w)) return false;

  sync_output(w);
  commit_sink(out);
  // Only the low pending bits of the accumulator are still owed to the sink; the mask clears
  // whatever lies above them. With 5 bits pending the mask is 0x1F.
  enc->bit_word = w.acc & ((uint64_t{1} << pending_bit_count(w)) - 1);
  enc->bit_word_count = pending_bit_count(w);
  for (int32_t ci = 0; ci < MAX_SCAN_COMPONENTS; ci++) enc->dc_predictor[ci] = dc_predictor[ci];
  // Counting down only after the commit matters for a retry: an MCU that failed to fit finds
  // restarts_left still at 0 and writes its marker again.
  count_down_restart(obj, enc);
  return true;
}

// Bits held so far: whole words plus the used part of the accumulator. With 2 words and 50 free
// bits this is 128 + 14 = 142.
uint64_t stretch_bit_position(const bit_stretch* st) {
  return uint64_t{st->word_count} * 64 + static_cast<uint64_t>(64 - st->free_bits);
}

// Codes an MCU into the stretch's memory instead of the sink. The cast needs obj->entropy to point
// at the encoder inside a huff_stretch, as its first member. There is no suspension to undo, so
// the predictors are updated directly.
bool encode_mcu_stretch(jpeg_compressor* obj, coef_block* const* blocks) {
  auto* st = reinterpret_cast<huff_stretch*>(encoder_of(obj));
  huff_encoder* enc = &st->encoder;
  if (obj->restart_interval != 0 && enc->restarts_left == 0) {
    // Only the marker's bit position and number are noted. The padding before it depends on how
    // many bits precede the stretch, which is known only when the stretch is joined to the output.
    note_stretch_marker(&st->bits, enc->restart_number);
    for (int32_t ci = 0; ci < obj->scan_component_count; ci++) enc->dc_predictor[ci] = 0;
  }
  for (int32_t b = 0; b < obj->blocks_per_mcu; b++) {
    const int32_t ci = obj->mcu_block_component[b];
    const jpeg_component* comp = obj->scan_components[ci];
    const coef_t* block = *blocks[b];
    const stretch_symbol_writer dc{&st->bits, enc->dc_encode_tables[comp->dc_slot], obj};
    const stretch_symbol_writer ac{&st->bits, enc->ac_encode_tables[comp->ac_slot], obj};
    code_sequential_block(dc, ac, obj, block, enc->kernels.zigzag_nonzero(block, 0),
                          enc->dc_predictor[ci]);
    enc->dc_predictor[ci] = block[0];
  }
  count_down_restart(obj, enc);
  return true;
}

void close_pass_emit(jpeg_compressor* obj) {
  huff_encoder* enc = encoder_of(obj);
  byte_output out;
  open_output(out, obj, false);
  bit_writer w;
  begin_bits(w, &out, enc->bit_word, enc->bit_word_count);
  // At the end of the pass there is no later MCU to carry the pending bits, and no retry, so a
  // sink that cannot take the last byte is an error rather than a suspension.
  if (!pad_to_byte(w)) {
    raise_error(obj, msg::cannot_suspend);
    return;
  }
  sync_output(w);
  commit_sink(out);
  enc->bit_word = 0;
  enc->bit_word_count = 0;
}

// The statistics pass walks each block exactly as the output pass does,
// with a counter in place of the code table. Counting apart also notes
// each component's first block before a restart (see huff_counts_apart),
// and recording notes every symbol besides.
template <bool kApart, bool kRecord = false>
bool count_mcu(jpeg_compressor* obj, coef_block* const* blocks) {
  huff_encoder* enc = encoder_of(obj);
  // The cast relies on the encoder being the first member of huff_counts_apart and is made only
  // for the instantiations that are installed in such a part.
  huff_counts_apart* part = kApart ? reinterpret_cast<huff_counts_apart*>(enc) : nullptr;
  if (obj->restart_interval != 0) {
    // The restart is handled before the MCU, as in the output pass, but restart_number is not
    // advanced: a recorded marker carries no number and code_recorded assigns it later.
    if (enc->restarts_left == 0) {
      for (int32_t ci = 0; ci < obj->scan_component_count; ci++) enc->dc_predictor[ci] = 0;
      enc->restarts_left = obj->restart_interval;
      // After a restart the predictor really is 0, so the following blocks are counted correctly.
      // Marking the components as seen keeps merge_counts_apart from correcting them.
      if constexpr (kApart)
        for (int32_t ci = 0; ci < obj->scan_component_count; ci++) part->block_seen[ci] = true;
      if constexpr (kRecord) *part->next++ = kRecordedMarker;
    }
    enc->restarts_left--;
  }
  for (int32_t b = 0; b < obj->blocks_per_mcu; b++) {
    const int32_t ci = obj->mcu_block_component[b];
    const jpeg_component* comp = obj->scan_components[ci];
    const coef_t* block = *blocks[b];
    if constexpr (kApart) {
      // The part starts without knowing the DC value before it, so this block is counted against a
      // predictor of 0. Its DC value, and when recording the index its difference is about to
      // take, are kept so that the merge can correct it.
      if (!part->block_seen[ci]) {
        part->block_seen[ci] = true;
        part->first_counted_from_zero[ci] = true;
        part->first_dc[ci] = block[0];
        if constexpr (kRecord)
          part->first_symbol[ci] = static_cast<uint32_t>(part->next - part->symbols);
      }
    }
    const uint64_t nonzero = enc->kernels.zigzag_nonzero(block, 0);
    if constexpr (kRecord) {
      // The last argument is the table number stored in each record: DC tables come first and AC
      // tables start at kRecordedAcTables. code_recorded uses it to find the code.
      const symbol_recorder dc{enc->dc_frequencies[comp->dc_slot], &part->next,
                               static_cast<uint32_t>(comp->dc_slot)};
      const symbol_recorder ac{enc->ac_frequencies[comp->ac_slot], &part->next,
                               kRecordedAcTables + static_cast<uint32_t>(comp->ac_slot)};
      code_sequential_block(dc, ac, obj, block, nonzero, enc->dc_predictor[ci]);
    } else {
      const symbol_counter dc{enc->dc_frequencies[comp->dc_slot]};
      const symbol_counter ac{enc->ac_frequencies[comp->ac_slot]};
      code_sequential_block(dc, ac, obj, block, nonzero, enc->dc_predictor[ci]);
    }
    enc->dc_predictor[ci] = block[0];
  }
  return true;
}

bool encode_mcu_count(jpeg_compressor* obj, coef_block* const* blocks) {
  return count_mcu<false>(obj, blocks);
}

bool encode_mcu_count_apart(jpeg_compressor* obj, coef_block* const* blocks) {
  return count_mcu<true>(obj, blocks);
}

bool encode_mcu_record_apart(jpeg_compressor* obj, coef_block* const* blocks) {
  return count_mcu<true, true>(obj, blocks);
}

// The magnitude class a DC difference is counted under.
int32_t dc_class(jpeg_compressor* obj, int32_t diff) {
  const uint32_t magnitude = abs_value(diff);
  if (magnitude >> kMaxDcClass != 0 && !wide_class_fits(obj, magnitude, kMaxDcClass))
    raise_error(obj, msg::coef_out_of_range);
  // The class is the bit length of the magnitude, whatever the sign: 0 gives 0, and both 5 and -5
  // give 3.
  return static_cast<int32_t>(std::bit_width(magnitude));
}

void close_pass_count(jpeg_compressor* obj) {
  huff_encoder* enc = encoder_of(obj);
  bool dc_done[HUFF_SLOTS] = {}, ac_done[HUFF_SLOTS] = {};
  for (int32_t ci = 0; ci < obj->scan_component_count; ci++) {
    const jpeg_component* comp = obj->scan_components[ci];
    const int32_t d = comp->dc_slot, a = comp->ac_slot;
    // Components may share a slot, and the counts of a shared slot are already summed in one
    // array, so one build per slot is enough.
    if (!dc_done[d]) {
      store_optimal_huff_table(obj, true, d, enc->dc_frequencies[d]);
      dc_done[d] = true;
    }
    if (!ac_done[a]) {
      store_optimal_huff_table(obj, false, a, enc->ac_frequencies[a]);
      ac_done[a] = true;
    }
  }
}

// Starts a scan in one of two modes. Gathering counts symbols, and closing the pass turns the
// counts into tables; otherwise the encode tables are built from the existing Huffman tables and
// MCUs go to the sink. Resetting a shared slot twice is harmless because no MCU has been counted
// yet.
void setup_pass(jpeg_compressor* obj, bool gather_statistics) {
  huff_encoder* enc = encoder_of(obj);
  init_entropy_prep_kernels(&enc->kernels, cpu_flags());
  if (gather_statistics) {
    enc->encode_mcu_blocks = encode_mcu_count;
    enc->close_pass = close_pass_count;
  } else {
    enc->encode_mcu_blocks = encode_mcu_emit;
    enc->close_pass = close_pass_emit;
  }
  for (int32_t ci = 0; ci < obj->scan_component_count; ci++) {
    const jpeg_component* comp = obj->scan_components[ci];
    const int32_t d = comp->dc_slot, a = comp->ac_slot;
    if (gather_statistics) {
      if (d < 0 || d >= HUFF_SLOTS) raise_error(obj, msg::huff_table_undefined, d);
      if (a < 0 || a >= HUFF_SLOTS) raise_error(obj, msg::huff_table_undefined, a);
      reset_symbol_counts(obj, enc->dc_frequencies[d]);
      reset_symbol_counts(obj, enc->ac_frequencies[a]);
    } else {
      build_huff_encode_table(obj, true, d, &enc->dc_encode_tables[d]);
      build_huff_encode_table(obj, false, a, &enc->ac_encode_tables[a]);
    }
    enc->dc_predictor[ci] = 0;
  }
  enc->bit_word = 0;
  enc->bit_word_count = 0;
  // Starting with a full interval means that the first MCU of the scan gets no marker.
  enc->restarts_left = obj->restart_interval;
  enc->restart_number = 0;
}

}  // namespace

// Recognizes the plain counting mode by its installed function, so this is true only between a
// gathering setup_pass and the next change of mode.
bool counts_apart_possible(jpeg_compressor* obj) {
  return obj->entropy->encode_mcu_blocks == encode_mcu_count;
}

// The restart state `mcus` MCUs further on: the countdown is a function of
// the MCUs coded (at 0 the next MCU restarts and it starts again from the
// interval), and every restart advances the marker number.
void skip_restart_state(uint32_t interval, uint32_t& left, int32_t& number, uint64_t mcus) {
  if (interval == 0) return;
  // When the MCUs just use up the interval, left becomes 0 but the number stays: the marker
  // belongs to the next MCU, which may not come.
  if (mcus <= left) {
    left -= static_cast<uint32_t>(mcus);
    return;
  }
  // Example with interval 4, left 4 and 10 MCUs: 6 remain after the first interval, so restarts =
  // 5 / 4 + 1 = 2, after = 2 and left = 2. With 8 MCUs after is 0, and the outer modulo turns 4
  // into 0, since the next marker is still due.
  const uint64_t restarts = (mcus - left - 1) / interval + 1;
  const uint64_t after = (mcus - left) % interval;
  left = static_cast<uint32_t>((interval - after) % interval);
  number = static_cast<int32_t>((uint64_t(number) + restarts) & 7);
}

// Prepares a part that counts on its own from mcus_before MCUs further on. The encoder is copied,
// then its count pointers are moved to the part's arrays so that parts do not write to shared
// counters. Slots unused in this pass stay null.
void begin_counts_apart(jpeg_compressor* obj, huff_counts_apart* part, uint64_t mcus_before,
                        bool counted_elsewhere) {
  const huff_encoder* enc = encoder_of(obj);
  part->encoder = *enc;
  part->encoder.encode_mcu_blocks = encode_mcu_count_apart;
  skip_restart_state(obj->restart_interval, part->encoder.restarts_left,
                     part->encoder.restart_number, mcus_before);
  for (int32_t ci = 0; ci < MAX_SCAN_COMPONENTS; ci++) {
    part->encoder.dc_predictor[ci] = 0;
    part->first_dc[ci] = 0;
    part->first_counted_from_zero[ci] = false;
    part->block_seen[ci] = false;
  }
  for (int32_t slot = 0; slot < HUFF_SLOTS; slot++) {
    part->encoder.dc_frequencies[slot] = enc->dc_frequencies[slot] ? part->counts[slot] : nullptr;
    part->encoder.ac_frequencies[slot] =
        enc->ac_frequencies[slot] ? part->counts[HUFF_SLOTS + slot] : nullptr;
  }
  // When the counts go elsewhere the part's own arrays are neither cleared here nor added in
  // merge_counts_apart; count_apart_into must redirect the pointers before counting starts.
  part->counted_elsewhere = counted_elsewhere;
  if (!counted_elsewhere)
    for (auto& table : part->counts)
      for (int32_t& count : table) count = 0;
  part->symbols = nullptr;
  part->next = nullptr;
}

// Redirects counting to the caller's rows, DC slots first and AC slots from HUFF_SLOTS on. Nothing
// is cleared here, so the rows must start at zero; add_counts later brings them into the totals.
void count_apart_into(huff_counts_apart* part, int32_t (*counts)[257]) {
  for (int32_t slot = 0; slot < HUFF_SLOTS; slot++) {
    if (part->encoder.dc_frequencies[slot] != nullptr)
      part->encoder.dc_frequencies[slot] = counts[slot];
    if (part->encoder.ac_frequencies[slot] != nullptr)
      part->encoder.ac_frequencies[slot] = counts[HUFF_SLOTS + slot];
  }
}

void add_counts(jpeg_compressor* obj, int32_t (*counts)[257]) {
  huff_encoder* enc = encoder_of(obj);
  for (int32_t slot = 0; slot < HUFF_SLOTS; slot++) {
    int32_t* totals[2] = {enc->dc_frequencies[slot], enc->ac_frequencies[slot]};
    int32_t* own[2] = {counts[slot], counts[HUFF_SLOTS + slot]};
    for (int32_t k = 0; k < 2; k++) {
      if (totals[k] == nullptr) continue;
      for (int32_t i = 0; i < 257; i++) {
        totals[k][i] += own[k][i];
        // Clearing each count as it is added lets the array be used again, and a repeated call
        // adds nothing twice.
        own[k][i] = 0;
      }
    }
  }
}

// Must follow begin_counts_apart, which installs the counting function without recording and
// clears these pointers. The array needs room for one entry per symbol and one per restart in the
// part.
void record_counts_apart(huff_counts_apart* part, uint32_t* symbols) {
  part->encoder.encode_mcu_blocks = encode_mcu_record_apart;
  part->symbols = symbols;
  part->next = symbols;
}

// Parts must be merged in scan order: the correction uses the encoder's predictors as the previous
// part left them, and this call then moves them to the end of this part.
void merge_counts_apart(jpeg_compressor* obj, huff_counts_apart* part) {
  huff_encoder* enc = encoder_of(obj);
  for (int32_t ci = 0; ci < obj->scan_component_count; ci++) {
    if (!part->first_counted_from_zero[ci]) continue;
    int32_t* counts = part->encoder.dc_frequencies[obj->scan_components[ci]->dc_slot];
    const int32_t diff = part->first_dc[ci] - enc->dc_predictor[ci];
    // Takes back the class counted against 0 before the true one is counted. For a first DC of 100
    // after a predictor of 90, class 7 loses one and class 4, for the difference of 10, gains one.
    counts[dc_class(obj, part->first_dc[ci])]--;
    if (part->symbols != nullptr) {
      // The recorded difference written again, and counted as it is.
      uint32_t* at = part->symbols + part->first_symbol[ci];
      // The table number is read from the top bits of the old record before that record is
      // overwritten. The recorder also raises the count, so this branch needs no increment of its
      // own.
      code_dc_difference(symbol_recorder{counts, &at, *at >> 28}, obj, diff);
    } else {
      counts[dc_class(obj, diff)]++;
    }
  }
  for (int32_t slot = 0; slot < HUFF_SLOTS && !part->counted_elsewhere; slot++) {
    if (enc->dc_frequencies[slot] != nullptr)
      for (int32_t i = 0; i < 257; i++) enc->dc_frequencies[slot][i] += part->counts[slot][i];
    if (enc->ac_frequencies[slot] != nullptr)
      for (int32_t i = 0; i < 257; i++)
        enc->ac_frequencies[slot][i] += part->counts[HUFF_SLOTS + slot][i];
  }
  // A component with no block and no restart in this part keeps its earlier predictor; the part's
  // own would still be the initial 0.
  for (int32_t ci = 0; ci < obj->scan_component_count; ci++)
    if (part->block_seen[ci]) enc->dc_predictor[ci] = part->encoder.dc_predictor[ci];
  enc->restarts_left = part->encoder.restarts_left;
}

bool stretches_possible(jpeg_compressor* obj) {
  return obj->entropy->encode_mcu_blocks == encode_mcu_emit;
}

// Prepares a stretch that starts mcus_before MCUs further on, sharing the code tables of the
// copied encoder. predictors are the DC values just before the stretch; with null the copied ones
// stay. Storage for the words must already be set up, since only the fill state is reset.
void begin_stretch(jpeg_compressor* obj, huff_stretch* part, uint64_t mcus_before,
                   const int32_t* predictors) {
  part->encoder = *encoder_of(obj);
  part->encoder.encode_mcu_blocks = encode_mcu_stretch;
  skip_restart_state(obj->restart_interval, part->encoder.restarts_left,
                     part->encoder.restart_number, mcus_before);
  if (predictors != nullptr)
    for (int32_t ci = 0; ci < obj->scan_component_count; ci++)
      part->encoder.dc_predictor[ci] = predictors[ci];
  reset_bit_stretch(&part->bits);
}

namespace {

// Codes `count` recorded symbols through the tables of `enc`: `put(bits,
// length)` takes each code with its extra bits, `marker(number)` each
// restart marker, numbered on from the encoder's.
template <class Put, class Marker>
void code_recorded(jpeg_compressor* obj, const huff_encoder* enc, const uint32_t* symbols,
                   uint64_t count, Put put, Marker marker) {
  // Every table's codes in one array indexed by the record's table and
  // symbol (bits 20..30): the code above its length, a length of 0 where
  // the symbol has no code (or the table does not exist).
  uint32_t codes[2 * HUFF_SLOTS * 256];
  // Row t holds 256 entries, so table and symbol together form the index. A code of binary 101
  // with length 3 is stored as 5 << 5 | 3 = 163; five bits are enough for lengths up to 16.
  for (int32_t t = 0; t < 2 * HUFF_SLOTS; t++) {
    const huff_encode_table* table =
        t < HUFF_SLOTS ? enc->dc_encode_tables[t] : enc->ac_encode_tables[t - HUFF_SLOTS];
    uint32_t* row = codes + t * 256;
    if (table == nullptr) {
      std::memset(row, 0, 256 * sizeof(uint32_t));
      continue;
    }
    for (int32_t symbol = 0; symbol < 256; symbol++)
      row[symbol] = table->code_of[symbol] << 5 | static_cast<uint32_t>(table->length_of[symbol]);
  }
  int32_t number = enc->restart_number;
  for (uint64_t i = 0; i < count; i++) {
    const uint32_t s = symbols[i];
    // Markers are tested first because the flag is not part of the table index, and a marker
    // record would otherwise be looked up as a symbol.
    if ((s & kRecordedMarker) != 0) [[unlikely]] {
      marker(number);
      number = (number + 1) & 7;
      continue;
    }
    const uint32_t code = codes[(s >> 20) & 0x7FF];
    const auto length = static_cast<int32_t>(code & 31);
    if (length == 0) [[unlikely]]
      raise_error(obj, msg::huff_missing_code);
    const auto extra_count = static_cast<int32_t>((s >> 16) & 0xF);
    // The extra bits follow the code directly. Code 101 with two extra bits 01 becomes 5 << 2 | 1
    // = 21, put with a length of 5, so each symbol costs one store.
    put((uint64_t{code >> 5} << extra_count) | (s & 0xFFFF), length + extra_count);
  }
}

// The encoder after `mcus` MCUs whose last blocks had the DC values `last_dc`.
void skip_recorded_mcus(jpeg_compressor* obj, huff_encoder* enc, uint64_t mcus,
                        const int32_t* last_dc) {
  // This runs after code_recorded, which numbers its markers from the state before the MCUs. The
  // records already hold differences, so the predictors matter only for what is coded next.
  skip_restart_state(obj->restart_interval, enc->restarts_left, enc->restart_number, mcus);
  for (int32_t ci = 0; ci < obj->scan_component_count; ci++) enc->dc_predictor[ci] = last_dc[ci];
}

}  // namespace

// Turns recorded symbols into bits in the stretch's memory. The writer gets a null table because
// code_recorded has already looked up the codes; only its raw bit output is used.
void put_recorded_symbols(jpeg_compressor* obj, huff_stretch* part, const uint32_t* symbols,
                          uint64_t count, uint64_t mcus, const int32_t* last_dc) {
  huff_encoder* enc = &part->encoder;
  const stretch_symbol_writer out{&part->bits, nullptr, obj};
  code_recorded(
      obj, enc, symbols, count, [&](uint64_t bits, int32_t length) { out.bits(bits, length); },
      [&](int32_t number) { note_stretch_marker(&part->bits, number); });
  skip_recorded_mcus(obj, enc, mcus, last_dc);
}

// Codes recorded symbols straight into the sink, continuing from the encoder's pending bits, so
// calls must come in scan order. As in encode_mcu_emit, the bits short of a whole byte stay with
// the encoder.
void put_recorded_in_order(jpeg_compressor* obj, const uint32_t* symbols, uint64_t count,
                           uint64_t mcus, const int32_t* last_dc) {
  huff_encoder* enc = encoder_of(obj);
  byte_output out;
  open_output(out, obj, true);
  bit_writer w;
  begin_bits(w, &out, enc->bit_word, enc->bit_word_count);
  // The sink cannot suspend here (a refusal is an error), so the stores
  // cannot fail.
  code_recorded(
      obj, enc, symbols, count, [&](uint64_t bits, int32_t length) { put_bits(w, bits, length); },
      [&](int32_t number) {
        pad_to_byte(w);
        put_marker_byte(w, 0xFF);
        put_marker_byte(w, static_cast<uint8_t>(0xD0 + number));
      });
  flush_whole_bytes(w);
  sync_output(w);
  commit_sink(out);
  enc->bit_word = w.acc & ((uint64_t{1} << pending_bit_count(w)) - 1);
  enc->bit_word_count = pending_bit_count(w);
  skip_recorded_mcus(obj, enc, mcus, last_dc);
}

void reset_bit_stretch(bit_stretch* st) {
  st->word_count = 0;
  st->acc = 0;
  // 64 free bits mean an empty accumulator, and a null stuffed pointer means that no stuffed copy
  // exists yet.
  st->free_bits = 64;
  st->marker_count = 0;
  st->stuffed = nullptr;
  st->stuffed_size = 0;
}

void note_stretch_marker(bit_stretch* st, int32_t number) {
  // Position and number share one word, the number in the low three bits: marker 5 at bit 142 is
  // stored as 142 * 8 + 5 = 1141.
  st->markers[st->marker_count++] = stretch_bit_position(st) << 3 | static_cast<uint64_t>(number);
}

namespace {

// `count` (1..32) bits of the stretch from bit `at` on.
uint64_t stretch_bits(const bit_stretch* st, uint64_t at, int32_t count) {
  const uint64_t* word = st->words + (at >> 6);
  const auto offset = static_cast<int32_t>(at & 63);
  uint64_t bits = word[0] << offset;
  // The second word is read only when the range crosses into it, which also keeps the shift below
  // 64. For 8 bits from bit 60, the first word gives the upper four and the second the lower four.
  // A count of 0 is not allowed, as the last shift would then be 64.
  if (offset + count > 64) bits |= word[1] >> (64 - offset);
  return bits >> (64 - count);
}

// For bits 50 to 300 this puts 14 bits to reach bit 64, three whole words up to 256, then 32 and
// 12 bits. A range without a whole aligned word is finished in the first loop.
bool put_stretch_bits(bit_writer& w, const bit_stretch* st, uint64_t from, uint64_t to) {
  // Up to a word boundary, then whole words, then the rest.
  for (;;) {
    const uint64_t left = to - from;
    if (left == 0) return true;
    if ((from & 63) == 0 && left >= 64) break;
    const uint64_t to_boundary = 64 - (from & 63);
    const auto count = static_cast<int32_t>(std::min<uint64_t>({left, to_boundary, 32}));
    if (!put_bits(w, stretch_bits(st, from, count), count)) return false;
    from += static_cast<uint64_t>(count);
  }
  for (; to - from >= 64; from += 64)
    if (!put_word(w, st->words[from >> 6])) return false;
  while (from < to) {
    const auto count = static_cast<int32_t>(std::min<uint64_t>(to - from, 32));
    if (!put_bits(w, stretch_bits(st, from, count), count)) return false;
    from += static_cast<uint64_t>(count);
  }
  return true;
}

}  // namespace

bool put_bit_stretch(bit_writer& w, bit_stretch* st) {
  // The unfinished word goes in left-aligned after the whole ones.
  const uint64_t total = stretch_bit_position(st);
  // This needs one spare word after the whole ones. word_count stays as it is, so storing the word
  // again gives the same result.
  if (st->free_bits < 64) st->words[st->word_count] = st->acc << st->free_bits;
  uint64_t at = 0;
  for (uint32_t m = 0; m < st->marker_count; m++) {
    const uint64_t marker_at = st->markers[m] >> 3;
    if (!put_stretch_bits(w, st, at, marker_at) || !pad_to_byte(w) || !put_marker_byte(w, 0xFF) ||
        !put_marker_byte(w, static_cast<uint8_t>(0xD0 + (st->markers[m] & 7))))
      return false;
    // Positions count only the stretch's own bits, not padding or markers, so the next section
    // starts exactly where the last one ended.
    at = marker_at;
  }
  return put_stretch_bits(w, st, at, total);
}

namespace {

// The bits that stay pending after the stretch when `before` bits of a
// byte were pending ahead of it (`carry`, right-aligned): the stretch's
// last bits past a whole byte, counted from its last marker when it has one.
int32_t carry_after(const bit_stretch* st, uint64_t& carry, int32_t before) {
  const uint64_t total = stretch_bit_position(st);
  const uint64_t from = st->marker_count > 0 ? st->markers[st->marker_count - 1] >> 3 : 0;
  const uint64_t ahead = st->marker_count > 0 ? 0 : static_cast<uint64_t>(before);
  // With 3 bits pending and 18 in the stretch, 21 % 8 = 5 bits stay pending, all from the stretch.
  // With only 2 in the stretch 5 stay as well, but own is 2 and the 3 earlier bits move up in
  // front. After a marker the count starts at 0, since the marker ends on a byte.
  const auto count = static_cast<int32_t>((ahead + total - from) % 8);
  const uint64_t own = std::min<uint64_t>(static_cast<uint64_t>(count), total - from);
  uint64_t bits = own > 0 ? stretch_bits(st, total - own, static_cast<int32_t>(own)) : 0;
  // A stretch shorter than the byte it ends keeps the bits before it too.
  if (own < static_cast<uint64_t>(count)) bits |= carry << own;
  carry = bits & ((uint64_t{1} << count) - 1);
  return count;
}

}  // namespace

// Appends the stretch to the writer, either bit by bit or by copying the bytes prepared by
// stuff_stretch. Those bytes already contain the bits that were pending, so the writer's pending
// bits must equal the planned carry.
bool write_stretch(bit_writer& w, bit_stretch* st) {
  if (st->stuffed == nullptr) return put_bit_stretch(w, st);
  // Stuffed apart after the pending bits, which it leaves as planned.
  sync_output(w);
  const bool stored = store_raw_bytes(*w.out, st->stuffed, st->stuffed_size);
  resync_writer(w);
  uint64_t carry = st->carry;
  const int32_t count = carry_after(st, carry, st->carry_count);
  // The writer's old pending bits went out inside the copied bytes, so they are replaced by the
  // bits left over at the stretch's end.
  w.acc = carry;
  w.free_bits = 64 - count;
  st->stuffed = nullptr;
  return stored;
}

// Stretches must be joined in scan order, because each starts from the bits the one before left
// pending. The encoder then takes over the part's predictors and restart state, as if it had coded
// the MCUs itself.
void join_stretch(jpeg_compressor* obj, huff_stretch* part) {
  huff_encoder* enc = encoder_of(obj);
  byte_output out;
  open_output(out, obj, true);
  bit_writer w;
  begin_bits(w, &out, enc->bit_word, enc->bit_word_count);
  write_stretch(w, &part->bits);
  flush_whole_bytes(w);
  sync_output(w);
  commit_sink(out);
  enc->bit_word = w.acc & ((uint64_t{1} << pending_bit_count(w)) - 1);
  enc->bit_word_count = pending_bit_count(w);
  for (int32_t ci = 0; ci < MAX_SCAN_COMPONENTS; ci++)
    enc->dc_predictor[ci] = part->encoder.dc_predictor[ci];
  enc->restarts_left = part->encoder.restarts_left;
  enc->restart_number = part->encoder.restart_number;
}

// Gives each stretch its address in the sink's buffer, back to back, so that the copies do not
// depend on each other. It succeeds only if all the stretches are stuffed and fit together. The
// sink is not advanced here, so on false the stretches can still be joined one by one.
bool place_stuffed(jpeg_compressor* obj, const huff_stretch* parts, uint32_t count,
                   uint8_t** places) {
  size_t total = 0;
  for (uint32_t i = 0; i < count; i++) {
    if (parts[i].bits.stuffed == nullptr) return false;
    total += parts[i].bits.stuffed_size;
  }
  if (obj->sink->space_left < total) return false;
  uint8_t* at = obj->sink->next_byte;
  for (uint32_t i = 0; i < count; i++) {
    places[i] = at;
    at += parts[i].bits.stuffed_size;
  }
  return true;
}

void copy_stuffed(const bit_stretch* st, uint8_t* place) {
  std::memcpy(place, st->stuffed, st->stuffed_size);
}

// Call this once all the copies are made: it moves the sink past them and brings the encoder to
// the state after the last stretch. count must be at least 1.
void take_placed(jpeg_compressor* obj, huff_stretch* parts, uint32_t count) {
  size_t total = 0;
  for (uint32_t i = 0; i < count; i++) {
    total += parts[i].bits.stuffed_size;
    parts[i].bits.stuffed = nullptr;
  }
  obj->sink->next_byte += total;
  obj->sink->space_left -= total;
  // The bits the last stretch leaves pending, as write_stretch leaves them.
  const huff_stretch* last = &parts[count - 1];
  huff_encoder* enc = encoder_of(obj);
  uint64_t carry = last->bits.carry;
  enc->bit_word_count = carry_after(&last->bits, carry, last->bits.carry_count);
  enc->bit_word = carry;
  for (int32_t ci = 0; ci < MAX_SCAN_COMPONENTS; ci++)
    enc->dc_predictor[ci] = last->encoder.dc_predictor[ci];
  enc->restarts_left = last->encoder.restarts_left;
  enc->restart_number = last->encoder.restart_number;
}

void plan_stuffing(bit_stretch* st, uint64_t& carry, int32_t& carry_count) {
  // The unfinished word left-aligned after the whole ones, as
  // put_bit_stretch reads it.
  if (st->free_bits < 64) st->words[st->word_count] = st->acc << st->free_bits;
  st->carry = carry;
  st->carry_count = carry_count;
  // Each byte in (the bits, a padding byte and two marker bytes per
  // marker) takes at most two out; the word stores write up to a word
  // past the end.
  const uint64_t bytes_in = (stretch_bit_position(st) + 7) / 8 + 1 + 3 * uint64_t{st->marker_count};
  // The free space starts after the whole words and the one reserved for the unfinished word. The
  // test keeps the unsigned subtraction from wrapping when the array is full.
  const uint64_t room = st->word_count + 1 < st->word_capacity
                            ? (st->word_capacity - st->word_count - 1) * sizeof(uint64_t)
                            : 0;
  // For 100 bits and one marker bytes_in is 13 + 1 + 3 = 17, so 34 bytes plus the store margin
  // must fit. Otherwise stuffed stays null and write_stretch puts the bits itself.
  st->stuffed = 2 * bytes_in + 2 * kWordStoreRoom <= room
                    ? reinterpret_cast<uint8_t*>(st->words + st->word_count + 1)
                    : nullptr;
  st->stuffed_size = 0;
  carry_count = carry_after(st, carry, carry_count);
}

void plan_stuffing(jpeg_compressor* obj, huff_stretch* parts, uint32_t count) {
  const huff_encoder* enc = encoder_of(obj);
  uint64_t carry = enc->bit_word;
  int32_t carry_count = enc->bit_word_count;
  // Each stretch's carry comes from the lengths and last bits alone, so the whole chain is known
  // before anything is stuffed. After this, stuff_stretch can handle the stretches in any order.
  for (uint32_t i = 0; i < count; i++) plan_stuffing(&parts[i].bits, carry, carry_count);
}

void stuff_stretch(jpeg_compressor* view, bit_stretch* st) {
  if (st->stuffed == nullptr) return;
  // Room enough that the sink is never reached (see plan_stuffing).
  byte_output out{st->stuffed, (st->word_capacity - st->word_count - 1) * sizeof(uint64_t), view,
                  true};
  bit_writer w;
  // Starting from the planned carry puts every byte on its final boundary, which is what makes the
  // result a plain copy later.
  begin_bits(w, &out, st->carry, st->carry_count);
  put_bit_stretch(w, st);
  flush_whole_bytes(w);
  sync_output(w);
  st->stuffed_size = static_cast<size_t>(out.next - st->stuffed);
  // What stays pending is what the plan carried on to the next stretch.
}

// Output to the sink is the initial mode, but setup_pass must run before any MCU, as it builds the
// code tables. The null pointers set here make the later helpers allocate on first use.
void create_huffman_encoder(jpeg_compressor* obj) {
  huff_encoder* enc = alloc_small<huff_encoder>(obj, POOL_PER_IMAGE);
  obj->entropy = enc;
  enc->setup_pass = setup_pass;
  enc->encode_mcu_blocks = encode_mcu_emit;
  enc->close_pass = close_pass_emit;
  enc->bit_word = 0;
  enc->bit_word_count = 0;
  for (int32_t i = 0; i < MAX_SCAN_COMPONENTS; i++) enc->dc_predictor[i] = 0;
  init_entropy_prep_kernels(&enc->kernels, cpu_flags());
  enc->restarts_left = 0;
  enc->restart_number = 0;
  for (int32_t i = 0; i < HUFF_SLOTS; i++) {
    enc->dc_encode_tables[i] = nullptr;
    enc->ac_encode_tables[i] = nullptr;
    enc->dc_frequencies[i] = nullptr;
    enc->ac_frequencies[i] = nullptr;
  }
}

void build_huff_encode_table(jpeg_compressor* obj, bool is_dc, int32_t slot,
                             huff_encode_table** table, int32_t max_dc_symbol) {
  if (slot < 0 || slot >= HUFF_SLOTS) {
    raise_error(obj, msg::huff_table_undefined, slot);
    return;
  }
  const jpeg_huff_table* source = is_dc ? obj->dc_huff_tables[slot] : obj->ac_huff_tables[slot];
  if (source == nullptr) {
    raise_error(obj, msg::huff_table_undefined, slot);
    return;
  }
  if (*table == nullptr) *table = alloc_small<huff_encode_table>(obj, POOL_PER_IMAGE);
  huff_encode_table* out = *table;

  huff_code_list list;
  if (!generate_huff_codes(source, &list)) {
    raise_error(obj, msg::bad_huff_table);
    return;
  }

  // Length 0 marks a symbol without a code. It also has to be cleared before the loop below, which
  // takes a nonzero length as a sign that the table lists a symbol twice.
  for (int32_t s = 0; s < 256; s++) out->length_of[s] = 0;
  const int32_t max_symbol = is_dc ? max_dc_symbol : 255;
  for (int32_t p = 0; p < list.count; p++) {
    const int32_t symbol = source->values[p];
    if (symbol > max_symbol || out->length_of[symbol] != 0) {
      raise_error(obj, msg::bad_huff_table);
      return;
    }
    out->code_of[symbol] = list.codes[p];
    out->length_of[symbol] = static_cast<int8_t>(list.sizes[p]);
  }
}

void reset_symbol_counts(jpeg_compressor* obj, int32_t*& counts) {
  // Entry 256 is reserved for the pseudo-symbol of build_optimal_huff_table. The array is
  // allocated once per image and only cleared for later scans.
  if (counts == nullptr) counts = alloc_small<int32_t>(obj, POOL_PER_IMAGE, 257);
  for (int32_t i = 0; i < 257; i++) counts[i] = 0;
}

// The table is held by reference, so a newly allocated one is stored in the object; an existing
// one is overwritten in place.
void store_optimal_huff_table(jpeg_compressor* obj, bool is_dc, int32_t slot, int32_t* freq) {
  jpeg_huff_table*& table = is_dc ? obj->dc_huff_tables[slot] : obj->ac_huff_tables[slot];
  if (table == nullptr) table = jpeg_alloc_huff_table(header_of(obj));
  build_optimal_huff_table(obj, table, freq);
}

void build_optimal_huff_table(jpeg_compressor* obj, jpeg_huff_table* dest, int32_t* freq) {
  // Merged frequencies are summed in 64 bits: the counts of a huge image may
  // together exceed the range of one count.
  int64_t weight[257];
  for (int32_t i = 0; i < 256; i++) weight[i] = freq[i];
  // A pseudo-symbol of least weight keeps every real symbol off the all-ones
  // code of its length.
  weight[256] = 1;
  freq[256] = 1;

  int32_t bits[MAX_CODE_LENGTH_WORK + 1] = {};
  int32_t tree_depth[257] = {};
  // Symbols of one tree form a linked list, with -1 at its end. That is enough to deepen them all
  // on a merge without storing the tree itself.
  int32_t chain_next[257];
  for (int32_t i = 0; i < 257; i++) chain_next[i] = -1;

  for (;;) {
    // Smallest nonzero weight; among equals the highest symbol wins.
    int32_t c1 = -1, c2 = -1;
    int64_t best = INT64_MAX;
    for (int32_t i = 0; i <= 256; i++)
      if (weight[i] != 0 && weight[i] <= best) {
        best = weight[i];
        c1 = i;
      }
    best = INT64_MAX;
    for (int32_t i = 0; i <= 256; i++)
      if (weight[i] != 0 && weight[i] <= best && i != c1) {
        best = weight[i];
        c2 = i;
      }
    // One tree is left, so the lengths are final. With nothing counted this happens at once, all
    // depths stay 0 and the table comes out empty.
    if (c2 < 0) break;

    // The tree of c2 is merged into that of c1, and every symbol in both gets one bit longer. With
    // counts A = 5 and B = 2, the pseudo-symbol joins B first and then A, giving lengths of 1 for
    // A and 2 for B and the pseudo-symbol.
    weight[c1] += weight[c2];
    weight[c2] = 0;
    int32_t s = c1;
    tree_depth[s]++;
    while (chain_next[s] >= 0) {
      s = chain_next[s];
      tree_depth[s]++;
    }
    chain_next[s] = c2;
    s = c2;
    tree_depth[s]++;
    while (chain_next[s] >= 0) {
      s = chain_next[s];
      tree_depth[s]++;
    }
  }

  for (int32_t i = 0; i <= 256; i++) {
    if (tree_depth[i] == 0) continue;
    // The test has to come before the increment, because bits has entries only up to this length.
    if (tree_depth[i] > MAX_CODE_LENGTH_WORK) {
      raise_error(obj, msg::huff_code_size_overflow);
      return;
    }
    bits[tree_depth[i]]++;
  }

  // Limit lengths to 16: move pairs of the longest codes up, splitting a
  // shorter code to make room.
  for (int32_t i = MAX_CODE_LENGTH_WORK; i > 16; i--) {
    while (bits[i] > 0) {
      int32_t j = i - 2;
      while (j > 1 && bits[j] == 0) j--;
      // Two codes of length i go: one takes their shared prefix at i - 1, the other joins a code
      // moved down from j to j + 1. The number of codes and the code space used stay the same. For
      // i = 17 and j = 15, length 16 gains three codes and 15 loses one.
      bits[i] -= 2;
      bits[i - 1] += 1;
      bits[j + 1] += 2;
      bits[j] -= 1;
    }
  }

  // Remove the pseudo-symbol's code, the longest one.
  for (int32_t i = 16; i > 0; i--)
    if (bits[i] > 0) {
      bits[i]--;
      break;
    }

  for (int32_t i = 0; i <= 16; i++) dest->bits[i] = static_cast<uint8_t>(bits[i]);
  int32_t p = 0;
  // Symbols are listed by their original depth, which may exceed 16; only the order matters, since
  // bits now gives the lengths. Stopping at 255 leaves out the pseudo-symbol, in step with the
  // code removed above.
  for (int32_t length = 1; length <= MAX_CODE_LENGTH_WORK; length++)
    for (int32_t s = 0; s < 256; s++)
      if (tree_depth[s] == length) dest->values[p++] = static_cast<uint8_t>(s);
  // The contents have changed, so the table counts as not yet sent.
  dest->sent = 0;
}

}  // namespace tessera
