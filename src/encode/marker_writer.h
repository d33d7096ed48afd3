// Marker writer: everything of a compressed datastream that is not
// entropy-coded data (SOI/EOI, JFIF/Adobe, DQT, DHT, DRI, SOF, SOS, APPn framing).
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

struct marker_writer {
  void (*emit_file_header)(jpeg_compressor* obj);
  void (*emit_frame_header)(jpeg_compressor* obj);
  void (*emit_scan_header)(jpeg_compressor* obj);
  void (*emit_file_trailer)(jpeg_compressor* obj);
  void (*emit_tables_only)(jpeg_compressor* obj);
  // Writes the marker and the length field of a segment whose payload of
  // `payload_length` bytes the caller then supplies through put_marker_byte.
  void (*begin_marker)(jpeg_compressor* obj, int32_t marker, uint32_t payload_length);
  void (*put_marker_byte)(jpeg_compressor* obj, int32_t value);
  // Interval carried by the last DRI written in this datastream; 0 if none.
  uint32_t restart_interval_written;
  // Conditioning slots a DAC segment of this datastream has carried: bit
  // `slot` for DC, bit 16 + `slot` for AC.
  uint32_t dac_written;
};

namespace tessera {

// Allocates the writer in the per-image pool and stores it in obj->marker_writer.
void create_marker_writer(jpeg_compressor* obj);

}  // namespace tessera
