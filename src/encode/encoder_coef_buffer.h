// Encoder coefficient buffer: runs the forward DCT over each iMCU row,
// assembles MCUs (with dummy edge blocks) and feeds the entropy encoder.
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

struct encoder_coef_buffer {
  void (*setup_pass)(jpeg_compressor* obj, buffer_mode mode);
  // True when the iMCU row is complete; false when the sink suspended.
  bool (*compress_rows)(jpeg_compressor* obj, sample_planes input);
  // The main pass of a whole-image compression in three steps, so that the
  // middle one can run for several iMCU rows at once: the arrays' rows of
  // an iMCU row (caller's thread), the transform into them (any thread,
  // writing only those rows), and the entropy pass of the next `count`
  // iMCU rows, given by their block rows (rows[i][component]; the arrays'
  // or a band's own), on the caller's thread; false when the sink
  // suspended.
  void (*access_imcu_row)(jpeg_compressor* obj, uint32_t imcu_row, block_rows rows[]);
  void (*transform_imcu_row)(jpeg_compressor* obj, sample_planes input, uint32_t imcu_row,
                             block_rows rows[]);
  bool (*encode_transformed_rows)(jpeg_compressor* obj, uint32_t count,
                                  const block_rows* const* rows);
  // Or the entropy pass of each of those rows in the job that transformed
  // it, where the pass takes rows apart without knowing the rows before:
  // begin_rows_apart says whether it does (caller's thread, before the
  // jobs; `rows` stays valid until end_rows_apart), entropy_row_apart is
  // the pass over row `index` of them (in that row's job, on its view),
  // and end_rows_apart joins them in order (caller's thread, after).
  bool (*begin_rows_apart)(jpeg_compressor* obj, uint32_t count, const block_rows* const* rows);
  void (*entropy_row_apart)(jpeg_compressor* view, uint32_t index);
  bool (*end_rows_apart)(jpeg_compressor* obj, uint32_t count);
  const block_rows* const* rows_apart;
  // The passes over saved coefficients after the main pass: how many iMCU
  // rows to hand over at once, and the pass over that many (false when the
  // sink suspended).
  uint32_t (*saved_rows_at_once)(jpeg_compressor* obj);
  bool (*compress_saved_rows)(jpeg_compressor* obj, uint32_t count);

  uint32_t imcu_row_index;
  uint32_t resume_mcu_column;
  int32_t resume_mcu_row;
  int32_t mcu_rows_in_imcu;
  coef_block* mcu_block_ptrs[MAX_MCU_BLOCKS];
  virt_block_array block_arrays[MAX_COMPONENTS];
  // Over the caller's arrays (transcoding), whose blocks outside the image
  // are not ours to read: dummies the MCUs take there (null otherwise).
  coef_block* edge_blocks;
  // Statistics of several iMCU rows counted at once (encode_transformed_rows).
  struct huff_counts_apart* parts;
  uint32_t parts_allocated;
  // Output of several iMCU rows coded at once (compress_saved_rows).
  struct huff_stretch* stretches;
  uint32_t stretch_count;
  uint64_t stretch_words;
  uint64_t stretch_markers;
  // Symbols recorded while the main pass counts them, for the output pass
  // that follows it (null without); whether this pass records them, and
  // whether it codes from them.
  struct recorded_rows* recorded;
  // Whether the main pass keeps those records and no whole-image arrays.
  bool records_only;
  bool record_symbols;
  bool code_recorded;
  // Progressive scans' stretches coded or counted at once, each sized for
  // an iMCU row of any scan.
  struct progressive_part* progressive_parts;
  uint32_t progressive_part_count;
};

namespace tessera {

void create_encoder_coef_buffer(jpeg_compressor* obj, bool whole_image_needed);
// Once the main buffer is made: a whole-image buffer that could keep only
// the rows' records (a single scan counted before it is coded, on several
// threads) does so where its rows go through bands (`banded`) and the
// records fit; it requests the whole-image arrays otherwise.
void settle_coefficient_storage(jpeg_compressor* obj, bool banded);

// The buffer over a whole image of coefficients the caller holds (laid out
// as the compressor's frame), for the passes of jpeg_write_coefficients:
// the same parallel passes as over the buffer's own arrays.
void create_encoder_coef_buffer_over(jpeg_compressor* obj, virt_block_array* arrays);

// The most an iMCU row taken apart costs the entropy pass: its records
// (statistics), and where it `writes`, its output buffer.
uint64_t entropy_row_bytes(jpeg_compressor* obj, bool writes);

}  // namespace tessera
