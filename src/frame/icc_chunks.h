// How an ICC color profile travels in a JPEG datastream: split over APP2
// segments, each opening with the tag "ICC_PROFILE", a zero byte, its own
// sequence number (from 1) and the number of segments.
#pragma once

#include <cstdint>

namespace tessera {

inline constexpr int32_t kIccMarker = 0xE2;  // APP2
inline constexpr uint8_t kIccTag[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
// Tag, sequence number and segment count.
inline constexpr uint32_t kIccChunkHeader = sizeof kIccTag + 2;
// A segment carries at most 65533 data bytes, of which the header takes 14.
inline constexpr uint32_t kIccChunkData = 65533 - kIccChunkHeader;
// The sequence number and the count are single bytes.
inline constexpr uint32_t kIccMaxChunks = 255;

}  // namespace tessera
