// Marker reader: parses the datastream outside entropy-coded segments (frame
// and scan headers, tables, restart interval, APPn/COM) into the decompressor,
// and hands restart markers to the entropy decoders.
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

// Created with the decompressor in the long-lived pool (obj->marker_reader).
struct marker_reader {
  // Prepare for a new datastream.
  void (*reset)(jpeg_decompressor* obj);
  // Read markers until SOS, EOI or suspension; returns INPUT_SUSPENDED,
  // INPUT_REACHED_SOS or INPUT_REACHED_EOI.
  int32_t (*scan_markers)(jpeg_decompressor* obj);
  // Read and check the restart marker due at the end of a restart interval;
  // false means the source suspended (call again with more data).
  bool (*take_restart_marker)(jpeg_decompressor* obj);

  jpeg_bool soi_seen;
  jpeg_bool sof_seen;
  int32_t expected_restart;  // number (0..7) of the next RSTn due
  uint32_t skipped_bytes;    // garbage skipped while looking for a marker
  // After entropy-coded data: whole bytes of 1 bits (0xFF, stuffed as FF 00)
  // met since the last other byte. Right before the marker they are the
  // encoder's padding and not counted; another byte after them makes them
  // garbage too.
  uint32_t padding_bytes;
  jpeg_bool after_entropy_data;

  // Private state.
  jpeg_marker_handler com_handler;
  jpeg_marker_handler app_handlers[16];
  uint32_t com_save_limit;
  uint32_t app_save_limits[16];
  jpeg_marker_record* saving_marker;  // marker being copied across a suspension
  uint32_t bytes_saved;               // bytes of saving_marker copied so far
  jpeg_marker_record* last_saved;     // end of saved_markers, so that appending costs
                                      // the same for the millionth marker as the first
  // Set by tessera_keep_icc_profile: APP2 segments are kept for a profile,
  // so no more than a profile can have chunks (the rest are skipped, and
  // counted in icc_chunks_skipped, which makes the set malformed).
  jpeg_bool keeping_for_icc;
  uint32_t app2_kept;
  uint32_t icc_chunks_skipped;
};

namespace tessera {

// True when the pending marker ends the scan's entropy-coded data for good:
// a marker other than RSTn, which restart resynchronization leaves for the
// marker reader, so that no later restart interval of the scan has data.
inline bool scan_data_ended(const jpeg_decompressor* obj) {
  const int32_t m = obj->pending_marker;
  return m >= 0xC0 && (m < 0xD0 || m > 0xD7);
}

// True when APPn and COM segments are read by the library's own handlers
// (skipped, kept or examined), which consume exactly each segment's length.
bool standard_marker_handlers(const jpeg_decompressor* obj);

// Allocates the marker reader from the long-lived pool and stores it in
// obj->marker_reader, with the default APPn/COM handlers and no saving.
void create_marker_reader(jpeg_decompressor* obj);

}  // namespace tessera
