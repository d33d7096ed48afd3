// ICC color profiles on the encoding side: the profile is split over as
// many APP2 segments as it needs, each with its sequence number and the
// count, and written like any application marker (after the file header,
// before the first row).
#include <cstring>

#include "frame/errors.h"
#include "frame/icc_chunks.h"
#include "frame/lifecycle.h"

using namespace tessera;

TESSERA_API void tessera_write_icc_profile(jpeg_compressor* obj, const uint8_t* profile,
                                           size_t size) {
  TESSERA_API_GUARD(obj);
  // The markers of an image go between jpeg_start_compress (or
  // jpeg_write_coefficients) and the first row; refuse before writing a byte.
  const int32_t state = obj->lifecycle_state;
  if ((state != COMP_SCANNING && state != COMP_RAW_OK && state != COMP_WRITING_COEFS) ||
      obj->next_row != 0) {
    raise_error(obj, msg::bad_state, state);
    return;
  }
  if (profile == nullptr || size == 0) return;
  const size_t most = static_cast<size_t>(kIccChunkData) * kIccMaxChunks;
  if (size > most) {
    const uint32_t shown = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
    raise_error(obj, msg::icc_profile_too_large, shown, static_cast<uint32_t>(most));
    return;
  }
  const size_t chunks = (size + kIccChunkData - 1) / kIccChunkData;
  for (size_t seq = 1; seq <= chunks; seq++) {
    const size_t offset = (seq - 1) * kIccChunkData;
    const size_t n = size - offset < kIccChunkData ? size - offset : kIccChunkData;
    jpeg_write_m_header(obj, kIccMarker, static_cast<uint32_t>(n + kIccChunkHeader));
    for (uint8_t b : kIccTag) jpeg_write_m_byte(obj, b);
    jpeg_write_m_byte(obj, static_cast<int32_t>(seq));
    jpeg_write_m_byte(obj, static_cast<int32_t>(chunks));
    for (size_t i = 0; i < n; i++) jpeg_write_m_byte(obj, profile[offset + i]);
  }
}
