// Sequential Huffman entropy encoder (baseline and extended scans), with the
// encoding-table builder and the optimal-table generator shared with the
// progressive encoder.
#pragma once

#include <cstdint>

#include "dsp/entropy_prep.h"
#include "encode/bit_writer.h"
#include "tessera/tessera.h"

// The entropy encoder interface seen by the master and the coefficient
// buffer; both the sequential and the progressive encoder begin with it.
struct entropy_encoder {
  void (*setup_pass)(jpeg_compressor* obj, bool gather_statistics);
  // `blocks` holds the blocks_per_mcu blocks of one MCU in MCU order.
  // False means the sink suspended and the MCU must be offered again.
  bool (*encode_mcu_blocks)(jpeg_compressor* obj, coef_block* const* blocks);
  void (*close_pass)(jpeg_compressor* obj);
};

// Symbol-indexed code table derived from a jpeg_huff_table.
struct huff_encode_table {
  uint32_t code_of[256];  // right-aligned code bits
  int8_t length_of[256];  // 0 = the symbol has no code
};

struct huff_encoder : entropy_encoder {
  uint64_t bit_word;  // pending bits (0..7 between MCUs), right-aligned
  int32_t bit_word_count;
  int32_t dc_predictor[MAX_SCAN_COMPONENTS];
  uint32_t restarts_left;
  int32_t restart_number;
  huff_encode_table* dc_encode_tables[HUFF_SLOTS];
  huff_encode_table* ac_encode_tables[HUFF_SLOTS];
  int32_t* dc_frequencies[HUFF_SLOTS];  // 257 counts each
  int32_t* ac_frequencies[HUFF_SLOTS];
  tessera::entropy_prep_kernels kernels;  // chosen for this machine at setup_pass
};

// Gathering statistics for a stretch of MCUs apart from the others (so that
// stretches can be counted at once): a counting copy of the encoder with
// its own counts and zero predictors. It notes the DC of each component's
// first block coded before any restart, whose difference it counted from
// zero; merging the stretches in order corrects those with the true
// predictor, so the sums equal counting everything in order.
struct huff_counts_apart {
  huff_encoder encoder;  // first: the copy is the object's entropy encoder
  int32_t first_dc[MAX_SCAN_COMPONENTS];
  bool first_counted_from_zero[MAX_SCAN_COMPONENTS];
  bool block_seen[MAX_SCAN_COMPONENTS];
  int32_t counts[2 * HUFF_SLOTS][257];
  // Where the stretch's symbols are recorded while they are counted (null
  // when they are only counted): `next` is where the next one goes, and
  // first_symbol the place of each first_dc's difference, which merging
  // corrects as it corrects the counts.
  uint32_t* symbols;
  uint32_t* next;
  uint32_t first_symbol[MAX_SCAN_COMPONENTS];
  // Whether the stretch counts into tables other than `counts` (see
  // count_apart_into), which merging then leaves to the caller.
  bool counted_elsewhere;
};

// A recorded symbol in one word: its extra bits (0..15), how many (16..19),
// the symbol (20..27) and its table (28..30: DC tables 0-3, AC tables 4-7);
// or, with bit 31, a restart marker where the scan puts one.
inline constexpr uint32_t kRecordedMarker = 0x80000000u;
inline constexpr uint32_t recorded_symbol(uint32_t table, int32_t symbol, uint32_t extra,
                                          int32_t extra_count) {
  return extra | static_cast<uint32_t>(extra_count) << 16 | static_cast<uint32_t>(symbol) << 20 |
         table << 28;
}
inline constexpr uint32_t kRecordedAcTables = HUFF_SLOTS;
// The most words one block records: a DC difference and 63 values, or
// fewer values with zero runs and an end of block.
inline constexpr uint64_t kMaxBlockSymbols = 65;

// Unstuffed bits of a stretch of MCUs coded apart from the others, with the
// places where restart markers go; put_bit_stretch writes them through a
// writer after what came before, stuffing the bytes and padding before each
// marker where the whole stream puts them.
struct bit_stretch {
  uint64_t* words;  // left-aligned, most significant bit first
  size_t word_capacity;
  size_t word_count;
  uint64_t acc;  // the bits not yet in a word: the low 64 - free_bits
  int32_t free_bits;
  uint64_t* markers;  // bit position << 3 | restart number
  uint32_t marker_capacity;
  uint32_t marker_count;
  // Stuffed apart (plan_stuffing): the bits before the stretch that do not
  // fill a byte, and its bytes, in the words' unused room (null where they
  // might not fit).
  uint64_t carry;
  int32_t carry_count;
  uint8_t* stuffed;
  size_t stuffed_size;
};

// Coding a stretch of MCUs apart from the others (so that stretches can be
// coded at once): a copy of the encoder, started with the predictors and
// restart state of the stretch's first MCU, that writes its bits into a
// bit stretch. Joining the stretches in order gives the bytes of coding
// every MCU in order.
struct huff_stretch {
  huff_encoder encoder;  // first: the copy is the object's entropy encoder
  bit_stretch bits;
};

namespace tessera {

inline constexpr int32_t MAX_CODE_LENGTH_WORK = 32;

// The most bits one block can cost: a DC code with 15 extra bits, 63 AC
// codes with 14 each (12-bit data), an end of block.
inline constexpr uint64_t kMaxBlockBits = 31 + 63 * 30 + 16;

// Empties a bit stretch (its words and markers stay).
void reset_bit_stretch(bit_stretch* st);
// Notes a restart marker with `number` at the stretch's position.
void note_stretch_marker(bit_stretch* st, int32_t number);
// Writes the stretch's bits and markers through `w`; false when the sink
// suspended.
bool put_bit_stretch(bit_writer& w, bit_stretch* st);

// The restart countdown `left` and marker number `number` of a scan with
// restart interval `interval`, `mcus` MCUs further on.
void skip_restart_state(uint32_t interval, uint32_t& left, int32_t& number, uint64_t mcus);

// Whether the object's entropy encoder is writing a sequential scan, whose
// stretches can be coded apart.
bool stretches_possible(jpeg_compressor* obj);
// Prepares `part` (words and markers allocated for its MCUs) to code a
// stretch that starts `mcus_before` MCUs after the encoder's position, with
// the DC predictors `predictors` (the encoder's own when null).
void begin_stretch(jpeg_compressor* obj, huff_stretch* part, uint64_t mcus_before,
                   const int32_t* predictors);
// Writes the stretch through the sink after what came before; in order.
void join_stretch(jpeg_compressor* obj, huff_stretch* part);

// Stuffing stretches apart: the bits of a stretch become bytes by
// themselves once the bits before it that do not fill a byte are known,
// and those follow from the lengths of the stretches before. So
// plan_stuffing notes them for coded stretches in order (caller's thread;
// `carry` and `carry_count` are the pending bits before the stretch, and
// after it on return), stuff_stretch makes one stretch's bytes (any
// thread), and write_stretch then only copies them after the writer's
// pending bits (those planned): the bytes of writing the bits in order,
// without one thread reading every bit. A stretch whose bytes might not
// fit in its words' unused room is written bit by bit as before.
void plan_stuffing(bit_stretch* st, uint64_t& carry, int32_t& carry_count);
void stuff_stretch(jpeg_compressor* view, bit_stretch* st);
bool write_stretch(bit_writer& w, bit_stretch* st);
// The same for the sequential encoder's `count` stretches after its
// pending bits.
void plan_stuffing(jpeg_compressor* obj, huff_stretch* parts, uint32_t count);

// Or, where every one of the `count` stretches was stuffed apart and their
// bytes fit in the sink's room together: place_stuffed says where each
// one's bytes go (`places`, one after the other from the sink's position;
// false when they cannot), they are copied there on any thread
// (copy_stuffed), and take_placed moves the sink and the encoder after the
// last, as joining them in order would.
bool place_stuffed(jpeg_compressor* obj, const huff_stretch* parts, uint32_t count,
                   uint8_t** places);
void copy_stuffed(const bit_stretch* st, uint8_t* place);
void take_placed(jpeg_compressor* obj, huff_stretch* parts, uint32_t count);

// Whether the object's entropy encoder is gathering sequential statistics,
// which can be counted apart.
bool counts_apart_possible(jpeg_compressor* obj);
// Prepares `part` to count a stretch that starts after `mcus_before` more
// MCUs than the encoder has seen so far. Caller's thread.
// `counted_elsewhere` when the counts will go elsewhere (count_apart_into):
// `counts` are then not cleared.
void begin_counts_apart(jpeg_compressor* obj, huff_counts_apart* part, uint64_t mcus_before,
                        bool counted_elsewhere = false);
// Makes `part` count into `counts` (2 * HUFF_SLOTS tables, DC ones first),
// where stretches counted on one thread add up: merging the stretches then
// corrects the first DC differences there, and add_counts adds them to the
// encoder's statistics once, after every merge (and clears them).
void count_apart_into(huff_counts_apart* part, int32_t (*counts)[257]);
void add_counts(jpeg_compressor* obj, int32_t (*counts)[257]);
// Makes `part` record its symbols from `symbols` on (room for all of its
// MCUs), as well as count them.
void record_counts_apart(huff_counts_apart* part, uint32_t* symbols);
// Adds the stretch to the encoder's statistics; stretches in coding order.
// Its recorded symbols (part->symbols, where they went; null when there are
// none) get the true first DC differences.
void merge_counts_apart(jpeg_compressor* obj, huff_counts_apart* part);
// Codes `count` recorded symbols into the stretch `part` (begun as for its
// MCUs) through the output pass's tables; `mcus` is how many MCUs they
// stand for, and `last_dc` the predictors after them.
void put_recorded_symbols(jpeg_compressor* obj, huff_stretch* part, const uint32_t* symbols,
                          uint64_t count, uint64_t mcus, const int32_t* last_dc);
// The same through the object's encoder, into the sink after what came
// before (in order; a sink that suspends is an error here).
void put_recorded_in_order(jpeg_compressor* obj, const uint32_t* symbols, uint64_t count,
                           uint64_t mcus, const int32_t* last_dc);

void create_huffman_encoder(jpeg_compressor* obj);

// Builds (allocating when *table is null) the encoding form of the
// compressor's DC or AC table in `slot`.
// DC symbols go up to max_dc_symbol: 15 for DCT data, 16 for lossless
// differences.
void build_huff_encode_table(jpeg_compressor* obj, bool is_dc, int32_t slot,
                             huff_encode_table** table, int32_t max_dc_symbol = 15);

// Fills dest->bits and dest->values with a length-limited optimal code for
// the counts freq[0..255] (freq[256] is used as scratch; all are consumed),
// and clears dest->sent.
void build_optimal_huff_table(jpeg_compressor* obj, jpeg_huff_table* dest, int32_t* freq);

// Zeroes the 257 symbol counts at `counts`, allocating them in the per-image
// pool on first use.
void reset_symbol_counts(jpeg_compressor* obj, int32_t*& counts);

// Replaces the compressor's DC or AC table in `slot` (allocating it when
// missing) by the optimal code for the counts `freq`, which it consumes.
void store_optimal_huff_table(jpeg_compressor* obj, bool is_dc, int32_t slot, int32_t* freq);

}  // namespace tessera
