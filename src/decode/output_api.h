// Decompression output calls: jpeg_start_decompress, jpeg_read_scanlines,
// jpeg_read_raw_data and the buffered-image passes (jpeg_start_output,
// jpeg_finish_output). Everything is exported through the public header.
#pragma once

#include "tessera/tessera.h"
