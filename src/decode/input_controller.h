// Input controller: decides the next input step (markers between scans, or
// the current scan's entropy-coded data into the coefficient buffer),
// validates the frame at the first scan and sets up per-scan MCU geometry.
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

// Created with the decompressor in the long-lived pool (obj->input_ctl).
struct input_controller {
  // The current input step; returns one of the INPUT_* results. Holds the
  // marker-consuming step between scans and the coefficient buffer's
  // absorb_scan_data while a scan's data are being read.
  int32_t (*absorb_input)(jpeg_decompressor* obj);
  // Prepare for a new datastream (also resets the error handler's per-image
  // state and the marker reader).
  void (*reset)(jpeg_decompressor* obj);
  // Set up for the scan whose header was just read.
  void (*begin_input_scan)(jpeg_decompressor* obj);
  // Called by the coefficient buffer once a scan's last MCU row is read.
  void (*end_input_scan)(jpeg_decompressor* obj);

  jpeg_bool multiple_scans;  // the datastream has (or may have) several scans
  jpeg_bool eoi_seen;        // EOI has been reached

  // Private state.
  jpeg_bool before_first_scan;  // no SOS processed yet in this datastream
  // The work budget (tessera_set_max_work): blocks the entropy decoder may
  // decode in one datastream (0: no limit), and those decoded so far.
  uint64_t max_work;
  uint64_t work_done;
};

namespace tessera {

// Raises message 128 for a datastream past its work budget.
void refuse_work(jpeg_decompressor* obj);

// Allocates the input controller from the long-lived pool and stores it in
// obj->input_ctl.
void create_input_controller(jpeg_decompressor* obj);

// Counts `blocks` decoded blocks against the work budget; beyond it, fatal
// message 128 with the count and the limit.
inline void count_work(jpeg_decompressor* obj, uint32_t blocks) {
  input_controller* ic = obj->input_ctl;
  ic->work_done += blocks;
  if (ic->max_work != 0 && ic->work_done > ic->max_work) [[unlikely]]
    refuse_work(obj);
}

}  // namespace tessera
