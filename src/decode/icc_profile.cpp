// ICC color profiles on the decoding side: the APP2 segments are kept by the
// marker reader like any saved marker; reading the profile checks that they
// form one complete set and joins their data in sequence-number order into
// a buffer handed to the caller.
#include "decode/icc_profile.h"

#include <cstdlib>
#include <cstring>

#include "decode/marker_reader.h"
#include "frame/errors.h"
#include "frame/icc_chunks.h"
#include "frame/lifecycle.h"

namespace tessera {
namespace {

// A segment kept whole whatever its size: at most 65533 data bytes.
constexpr uint32_t kKeepWhole = 0xFFFF;

bool is_icc_chunk(const jpeg_marker_record* rec) {
  return rec->marker == kIccMarker && rec->length_kept >= kIccChunkHeader &&
         std::memcmp(rec->data, kIccTag, sizeof kIccTag) == 0;
}

// The chunk with sequence number `seq` in a checked set, or null.
const jpeg_marker_record* chunk_number(const jpeg_decompressor* obj, int32_t seq) {
  for (const jpeg_marker_record* rec = obj->saved_markers; rec != nullptr; rec = rec->next)
    if (is_icc_chunk(rec) && rec->data[sizeof kIccTag] == seq) return rec;
  return nullptr;
}

// Checks that the ICC chunks form one set: the same count in every chunk,
// every number from 1 to the count present exactly once, none cut short by
// a save limit. On success returns the count and the profile size; on
// failure a warning names the first bad chunk and 0 is returned.
int32_t check_chunk_set(jpeg_decompressor* obj, size_t* total) {
  *total = 0;
  if (obj->marker_reader->icc_chunks_skipped != 0) {
    // More chunks than a profile can have: one of them is a repeat.
    warn(obj, msg::bad_icc_profile, static_cast<int32_t>(kIccMaxChunks + 1),
         static_cast<int32_t>(kIccMaxChunks));
    return 0;
  }
  int32_t count = -1;
  uint8_t seen[kIccMaxChunks + 1] = {};
  for (const jpeg_marker_record* rec = obj->saved_markers; rec != nullptr; rec = rec->next) {
    if (!is_icc_chunk(rec)) continue;
    const int32_t seq = rec->data[sizeof kIccTag];
    const int32_t n = rec->data[sizeof kIccTag + 1];
    if (count < 0) count = n;
    if (n != count || seq < 1 || seq > count || seen[seq] ||
        rec->length_kept != rec->length_in_stream) {
      warn(obj, msg::bad_icc_profile, seq, n);
      return 0;
    }
    seen[seq] = 1;
    *total += rec->length_kept - kIccChunkHeader;
  }
  if (count < 0) return 0;  // no profile at all: nothing to warn about
  for (int32_t seq = 1; seq <= count; seq++) {
    if (!seen[seq]) {
      warn(obj, msg::bad_icc_profile, seq, count);
      return 0;
    }
  }
  if (*total == 0) {  // a set of empty chunks is no profile
    warn(obj, msg::bad_icc_profile, 1, count);
    return 0;
  }
  return count;
}

}  // namespace

void require_kept_markers(jpeg_decompressor* obj) {
  // Kept segments live in the per-image pool, from jpeg_read_header until
  // the image is finished or aborted.
  require_state(obj, {DEC_HEADER_READY, DEC_PRELOAD, DEC_PRESCAN, DEC_SCANNING, DEC_RAW_OK,
                      DEC_BUFFERED_IMAGE, DEC_BUFFERED_POST, DEC_READING_COEFS, DEC_STOPPING});
}

}  // namespace tessera

using namespace tessera;

TESSERA_API void tessera_keep_icc_profile(jpeg_decompressor* obj) {
  TESSERA_API_GUARD(obj);
  jpeg_save_markers(obj, kIccMarker, kKeepWhole);
  obj->marker_reader->keeping_for_icc = 1;
}

TESSERA_API int32_t tessera_read_icc_profile(jpeg_decompressor* obj, uint8_t** profile,
                                             size_t* size) {
  if (profile != nullptr) *profile = nullptr;
  if (size != nullptr) *size = 0;
  TESSERA_API_GUARD(obj, 0);
  require_kept_markers(obj);
  if (profile == nullptr || size == nullptr) return 0;
  size_t total = 0;
  const int32_t count = check_chunk_set(obj, &total);
  if (count == 0) return 0;
  uint8_t* buffer = static_cast<uint8_t*>(std::malloc(total));
  if (buffer == nullptr) {
    raise_error(obj, msg::out_of_memory, 7);
    return 0;
  }
  size_t at = 0;
  for (int32_t seq = 1; seq <= count; seq++) {
    const jpeg_marker_record* rec = chunk_number(obj, seq);
    const size_t n = rec->length_kept - kIccChunkHeader;
    std::memcpy(buffer + at, rec->data + kIccChunkHeader, n);
    at += n;
  }
  *profile = buffer;
  *size = total;
  return 1;
}
