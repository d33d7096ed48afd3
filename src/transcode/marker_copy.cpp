// Marker copying: jcopy_markers_setup asks the source to keep COM (and with
// MARKERS_ALL every APPn) segment whole; jcopy_markers_execute writes the kept
// segments byte for byte, except a JFIF or Adobe segment the destination
// writes itself.
#include "transcode/marker_copy.h"

#include <cstring>

#include "frame/errors.h"
#include "frame/lifecycle.h"

namespace tessera {
namespace {

constexpr int32_t kComMarker = 0xFE;
constexpr int32_t kApp0Marker = 0xE0;
constexpr int32_t kApp14Marker = 0xEE;
constexpr int32_t kApp15Marker = 0xEF;
// A segment has at most 65533 data bytes, so this keeps every one whole.
constexpr uint32_t kKeepWhole = 0xFFFF;

constexpr uint8_t kJfifTag[5] = {0x4A, 0x46, 0x49, 0x46, 0x00};   // "JFIF\0"
constexpr uint8_t kAdobeTag[5] = {0x41, 0x64, 0x6F, 0x62, 0x65};  // "Adobe"

bool starts_with(const jpeg_marker_record* record, const uint8_t (&tag)[5]) {
  return record->length_kept >= sizeof tag && std::memcmp(record->data, tag, sizeof tag) == 0;
}

}  // namespace

bool replaced_by_destination(const jpeg_compressor* dst, const jpeg_marker_record* record) {
  if (dst->emit_jfif && record->marker == kApp0Marker && starts_with(record, kJfifTag)) return true;
  if (dst->emit_adobe && record->marker == kApp14Marker && starts_with(record, kAdobeTag))
    return true;
  return false;
}

}  // namespace tessera

using namespace tessera;

TESSERA_API void jcopy_markers_setup(jpeg_decompressor* src, int32_t option) {
  TESSERA_API_GUARD(src);
  if (option == MARKERS_NONE) return;
  jpeg_save_markers(src, kComMarker, kKeepWhole);
  if (option == MARKERS_ALL)
    for (int32_t code = kApp0Marker; code <= kApp15Marker; code++)
      jpeg_save_markers(src, code, kKeepWhole);
}

TESSERA_API void jcopy_markers_execute(jpeg_decompressor* src, jpeg_compressor* dst, int32_t) {
  TESSERA_API_GUARD(src);
  if (!require_argument(src, dst != nullptr, "the destination is NULL")) return;
  // Whatever the source kept is copied, including markers the application
  // asked to save itself.
  for (const jpeg_marker_record* record = src->saved_markers; record != nullptr;
       record = record->next) {
    if (replaced_by_destination(dst, record)) continue;
    jpeg_write_marker(dst, record->marker, record->data, record->length_kept);
  }
}
