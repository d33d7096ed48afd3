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
// about `band_rows` iMCU rows at a time, in fused bands of up to
// `fused_runs` runs (none: it makes no fused bands).
parallel_huff* create_parallel_huff(jpeg_decompressor* obj, uint32_t band_rows,
                                    uint32_t fused_runs);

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

// A fused band: the caller's jobs entropy-decode the rows they reconstruct
// while the rows' coefficients are in cache, each run from the last proven
// state before its first row. Run j reconstructs from iMCU row
// own_rows[j] up to the next run's (the last up to end_row), after a row of
// context from first_rows[j] (own_rows[j] or the row before); input stands
// at own_rows[0], and end_row (which a run may decode for context below)
// comes before the scan's last row. The plan gives the number of probe jobs
// to run after the runs' jobs in the same batch (-1: no fused band here,
// nothing planned); run_absorb_job runs a probe job by its batch index.
int32_t plan_fused_band(jpeg_decompressor* obj, parallel_huff* self, const uint32_t* first_rows,
                        const uint32_t* own_rows, uint32_t runs, uint32_t end_row);

// Run `index` entropy-decodes iMCU row `row` into `rows` (per component
// index, the row's first block row); rows come in order. False once the run
// has met anything unusual: its rows are then of no use, and the band must
// be made again from its coefficients decoded in order.
bool fused_decode_row(jpeg_object_header* view, parallel_huff* self, uint32_t index, uint32_t row,
                      const block_rows* rows);

// After the band's batch: true when every run decoded its rows as the
// sequential decoder would, which then goes on at end_row; otherwise
// parallel decoding of the scan ends, and input stays at the band's start.
bool finish_fused_band(jpeg_decompressor* obj, parallel_huff* self);

}  // namespace tessera
