// Parallel entropy decoding of a sequential Huffman scan whose data the
// source's buffer holds up to the marker that ends them: the scan is cut at
// proven MCU starts (restart markers, or chunks whose decoders from guessed
// starts were shown to meet the true decode) and runs of MCUs between them
// are decoded as jobs on the object's workers, straight into a caller's
// rows of coefficients. Anything unusual is left to the sequential decoder,
// which then decodes exactly what one thread would.
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

namespace tessera {

struct parallel_huff;

// Whether the image is single-pass with one scan of sequential Huffman data
// that `threads` threads can decode faster in parallel.
bool parallel_huff_applies(const jpeg_decompressor* obj, int32_t threads);

// The record of such an image, from the per-image pool; the caller decodes
// `band_rows` iMCU rows at a time.
parallel_huff* create_parallel_huff(jpeg_decompressor* obj, uint32_t band_rows);

// Entropy-decodes the input iMCU rows from obj->input_imcu_row through
// `last` into the rows of `ring` (per component index, the block rows of
// iMCU row `ring_first` first), leaving input at the first row it did not
// decode; the scan's last row is always left to the sequential decoder.
// Does nothing where the data, the decoder's state or the memory limit do
// not allow it, or once it has met anything unusual in the scan.
void parallel_absorb(jpeg_decompressor* obj, parallel_huff* self, uint32_t last,
                     const block_rows* ring, uint32_t ring_first);

// parallel_absorb in three steps, so that its jobs can run beside others:
// the plan gives the number of jobs, the jobs are run (on any views, in
// any order), then the result is taken into the decoder's state (or left,
// after anything unusual, to the sequential decoder). With probe_ahead the
// jobs also prepare the data of the band after. Where the plan decodes no
// rows (parallel_absorb_planned is false) the caller may decode the scan
// meanwhile; otherwise it must not.
uint32_t plan_parallel_absorb(jpeg_decompressor* obj, parallel_huff* self, uint32_t last,
                              const block_rows* ring, uint32_t ring_first, bool probe_ahead);
bool parallel_absorb_planned(const parallel_huff* self);
void run_absorb_job(jpeg_object_header* view, parallel_huff* self, uint32_t index);
void finish_parallel_absorb(jpeg_decompressor* obj, parallel_huff* self);

}  // namespace tessera
