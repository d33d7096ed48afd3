// ICC color profiles on the decoding side: keeping the APP2 segments while
// the header is read, and putting the profile back together afterwards
// (tessera_keep_icc_profile and tessera_read_icc_profile in the header).
#pragma once

#include "tessera/tessera.h"

namespace tessera {

// Raises message 20 unless the header has been read and the image is not
// finished: the span in which the kept markers exist.
void require_kept_markers(jpeg_decompressor* obj);

}  // namespace tessera
