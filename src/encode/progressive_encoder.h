// Progressive Huffman entropy encoder: DC and AC first and refinement scans
// with end-of-band runs and buffered correction bits.
#pragma once

#include <cstdint>

#include "encode/bit_writer.h"
#include "encode/huff_encoder.h"
#include "tessera/tessera.h"

namespace tessera {
// Correction bits buffered for a run: one per byte, and bytes past the
// capacity that the word-wise reader of the buffer may touch.
inline constexpr uint32_t kCorrectionBitsCapacity = 1000;
inline constexpr uint32_t kCorrectionBitsSlack = 8;
}  // namespace tessera

struct progressive_encoder : entropy_encoder {
  bool stats_only;
  // Output position (the sink's fields, copied in and out by every call)
  // and the pending bits (at most 7 between calls); writer.out is &output.
  tessera::byte_output output;
  tessera::bit_writer writer;
  int32_t dc_pred[MAX_SCAN_COMPONENTS];
  int32_t band_table;
  uint32_t eob_run;
  uint32_t pending_bits;
  uint8_t* correction_bits;  // one bit (0 or 1) per byte, 1000 and 8 spare zeros
  uint32_t mcus_to_restart;
  int32_t restart_index;
  huff_encode_table* code_tables[HUFF_SLOTS];
  int32_t* symbol_counts[HUFF_SLOTS];     // 257 counts each
  tessera::entropy_prep_kernels kernels;  // chosen for this machine at setup_pass
};

// Coding (or counting) a stretch of MCUs of a scan apart from the others,
// so that stretches can be coded at once, the bytes those of coding every
// MCU in order. A DC scan's state at the stretch's first MCU is known from
// the blocks before it (predictors, restart state). An AC scan's end-of-band
// run and buffered correction bits are not, but they are flushed, and from
// then on the coding no longer depends on them, at the first MCU that
// restarts or codes a symbol: the part skips the MCUs before that one, which
// only join the run, and codes the rest from an empty run. Joining, the
// object's encoder codes the skipped MCUs itself with the true run, flushes
// it, appends the part's bits or adds its counts, and takes its state.
struct progressive_part {
  progressive_encoder encoder;  // first: the copy is the object's entropy encoder
  bit_stretch bits;             // output passes
  bool (*code_mcu)(jpeg_compressor* obj, coef_block* const* blocks);
  uint64_t mcus_skipped;            // MCUs from the first for the object's encoder to code
  bool seeking;                     // still skipping MCUs that only join the run
  int32_t counts[HUFF_SLOTS][257];  // statistics passes
  uint8_t correction_bits[tessera::kCorrectionBitsCapacity + tessera::kCorrectionBitsSlack];
};

namespace tessera {

void create_progressive_encoder(jpeg_compressor* obj);

// Whether the object's entropy encoder is a progressive Huffman encoder in
// a pass whose stretches can be coded or counted apart.
bool progressive_parts_possible(jpeg_compressor* obj);
// Whether the parts of the current pass write bits (else they count).
bool progressive_part_writes(jpeg_compressor* obj);
// Prepares `part` (its bits' words and markers allocated for its MCUs) to
// code the stretch that starts `mcus_before` MCUs after the encoder's
// position; `predictors` are the DC values of each scan component's block
// before it (the encoder's own predictors when null). A part that starts
// at the encoder's position (mcus_before 0) takes the encoder's end-of-band
// run over and skips no MCU. Caller's thread.
void begin_progressive_part(jpeg_compressor* obj, progressive_part* part, uint64_t mcus_before,
                            const int32_t* predictors);
// After the object's encoder coded the part's first mcus_skipped MCUs:
// the rest of the part after what came before; parts in coding order.
void join_progressive_part(jpeg_compressor* obj, progressive_part* part);

// Output passes with the parts' bits stuffed apart (see plan_stuffing): the
// MCUs a part skipped continue the run of the latest part before it with
// bits, the carrier, which codes them after its own (carry_part_mcu, on the
// caller's thread, in order) and flushes the run where the next part's bits
// begin (flush_part_run); the encoder then takes the state the carrier of
// the last part ended in (take_part_state). carry_part_mcu is false, the
// MCU not coded, when the carrier has no room left for one more.
bool carry_part_mcu(jpeg_compressor* obj, progressive_part* carrier, coef_block* const* blocks);
void flush_part_run(jpeg_compressor* obj, progressive_part* carrier);
void take_part_state(jpeg_compressor* obj, const progressive_part* part);

}  // namespace tessera
