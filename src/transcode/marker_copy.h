// Marker copying between datastreams: the source keeps its COM and APPn
// segments while reading the header, the destination writes them again.
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

namespace tessera {

// True when the destination writes its own segment of the kind `record`
// is (a JFIF APP0 or an Adobe APP14), so the source's copy must go.
bool replaced_by_destination(const jpeg_compressor* dst, const jpeg_marker_record* record);

}  // namespace tessera
