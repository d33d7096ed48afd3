// One-call decoding and encoding (tessera_info, tessera_decode[_ex],
// tessera_encode): the full API driven from memory with an error handler that
// returns control to the call, packed pixel formats, and limits for input
// from strangers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessera/tessera.h"

namespace tessera {

// Scans a one-call decode absorbs at most (TESSERA_DEFAULT_MAX_SCANS).
inline constexpr int kOneCallMaxScans = TESSERA_DEFAULT_MAX_SCANS;

// Bytes per pixel of a one-call pixel format; 0 for a value that is none.
int one_call_format_bytes(int format);

// The allocator's memory_limit for a max_memory option: 0 gives the default
// limit, and values the 32-bit limit cannot hold become INT32_MAX.
int32_t one_call_memory_limit(size_t max_memory);

// Bytes of whole-image coefficient memory a decompressor in DEC_HEADER_READY
// needs before any output (0 for a single-scan datastream).
uint64_t whole_image_coefficient_bytes(jpeg_decompressor* obj);

}  // namespace tessera
