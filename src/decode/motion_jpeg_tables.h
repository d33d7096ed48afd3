// Motion-JPEG frames (camera and AVI frames) leave out the Huffman tables,
// or write only the luminance ones, and rely on the example tables of the
// JPEG standard. This fills in the missing ones before a scan's entropy
// decoder starts, when the scan needs one that is missing.
#pragma once

#include "tessera/tessera.h"

namespace tessera {

// Called at the start of every scan, before the entropy decoder's set-up.
// Installs the standard luminance tables in slot 0 and the chrominance
// tables in slot 1 where those slots are empty, with one notice (a level 0
// trace message, not a warning). A scan using an empty slot 2 or 3 is left
// to the entropy decoder, which reports the missing table.
void supply_motion_jpeg_tables(jpeg_decompressor* obj);

}  // namespace tessera
