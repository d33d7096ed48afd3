// Progressive Huffman entropy decoder: DC first/refinement and AC first/refinement
// scans, each adding its bits to the coefficients already held in the whole-image arrays.
#pragma once

#include "tessera/tessera.h"

struct entropy_decoder;
struct huff_decode_table;

namespace tessera {

// Creates the decoder in the per-image pool, stores it in obj->entropy and
// allocates obj->coef_progress (component_count x 64 entries, all -1).
void create_prog_huff_decoder(jpeg_decompressor* obj);

// Scans decoded apart from the object's own decoder (several at once, on
// the object's workers). A scan decoder is a record of its own from the
// per-image pool; it shares the masks of the object's decoder.
entropy_decoder* create_prog_scan_decoder(jpeg_decompressor* obj);

// Sets `decoder` up as the object's decoder would be at the scan that the
// scan fields of `scan` describe (components laid out, Ss/Se/Ah/Al, restart
// interval), taking the decoding tables from `tables` by slot. Nothing is
// checked or recorded about the progression (the object's own setup does
// that when it reaches the scan). Room for the masks of an AC scan's
// component is made in the object's decoder, from the object's pool.
void prepare_prog_scan_decoder(jpeg_decompressor* obj, const jpeg_decompressor* scan,
                               entropy_decoder* decoder, huff_decode_table* const* tables);

// Makes a scan decoder prepared for an AC scan a scout: it reads the scan's
// data as it would decode them, taking the same bits in the same steps, but
// stores nothing (neither coefficients nor masks). A refinement scout takes
// the masks the scans before it left for the nonzero coefficients, without
// reading the coefficients: only corrupt data make the two differ, so its
// states are a sure guess, not a proof.
void make_prog_scan_scout(entropy_decoder* decoder);

// One MCU row of a scout's scan (the object's current scan, the scout its
// entropy decoder), read exactly as passing and decoding its blocks one by
// one would read it, in one loop. Only for a first scan, or a refinement
// whose masks are complete (prog_masks_complete): a scout then reads no
// coefficient. False when the decoder stopped.
bool scout_prog_row(jpeg_decompressor* obj, uint32_t row);

// Where a scan decoder of a scan without restart intervals stands between
// two MCUs, apart from the source's position: what a decoder resumed there
// needs to go on exactly as this one would.
struct prog_scan_state {
  uint64_t bit_buffer;
  int32_t bit_count;
  uint32_t eob_run;
  uint64_t mcus_left;
  bool data_exhausted;
  bool operator==(const prog_scan_state&) const = default;
};
prog_scan_state prog_scan_state_of(const entropy_decoder* decoder);
void resume_prog_scan(entropy_decoder* decoder, const prog_scan_state& state);

// False once a scan decoder stored a value its masks may miss.
bool prog_masks_complete(const entropy_decoder* decoder);

// Zeroes the masks of the object's decoder again.
void clear_prog_masks(jpeg_decompressor* obj);

// Shared with the arithmetic decoder: allocates obj->coef_progress, all -1.
void allocate_coef_progress(jpeg_decompressor* obj);

// Shared with the arithmetic decoder: checks the progressive parameters of
// the scan just read (fatal when they are impossible) and records in
// coef_progress which bits it carries, warning when they do not follow on
// from the earlier scans. False only when a caller's on_fatal returned.
bool start_progressive_scan(jpeg_decompressor* obj);

}  // namespace tessera
