// Progressive scans entropy-decoded ahead, several at once, on the object's
// workers: where the rest of a progressive Huffman datastream is already in
// the source's buffer, every scan's data is decoded into the whole-image
// arrays when the first scan starts (a large scan with restart intervals in
// several jobs, cut at its restart markers; on many workers a large AC scan
// without them in several, cut where a scout found the reader's state), and
// the input controller then takes the scans one by one as if it had decoded
// them itself.
#pragma once

#include "tessera/tessera.h"

struct scans_ahead;

namespace tessera {

// Called when the first scan of a progressive Huffman image starts in
// whole-image mode (nothing of it read yet). Decodes every scan of the
// datastream on the workers when that is sure to give exactly what one
// thread gives (the data are all buffered and clean, the tables sound, no
// caller's marker handler, no output between scans); otherwise leaves the
// arrays and the source as they were and returns null. `arrays` are the
// whole-image arrays by component index.
scans_ahead* decode_scans_ahead(jpeg_decompressor* obj, virt_block_array* arrays);

// Takes the current scan as decoded ahead: counts its work, leaves the
// source and the marker reader where decoding the scan would have, and
// returns true. False when `ahead` holds no more scans.
bool take_scan_decoded_ahead(jpeg_decompressor* obj, scans_ahead* ahead);

// How many jobs the scans took on the workers (a scan split at its restart
// markers takes several); 0 for null.
uint32_t scans_ahead_jobs(const scans_ahead* ahead);

}  // namespace tessera
