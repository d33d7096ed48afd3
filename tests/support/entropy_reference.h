// A plain entropy coder written from the format's rules, one bit at a time,
// as the reference the Huffman encoders' bytes and symbol counts must equal.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "encode/huff_encoder.h"
#include "support/memory_sink.h"
#include "support/test_errors.h"

namespace tessera_test {

// One scan as the encoder sees it: MCUs of blocks (natural order), the scan
// component of each block, and the slots and parameters of the scan.
struct reference_scan {
  std::vector<int> mcu_block_component;  // per block of an MCU
  std::vector<int> dc_slot, ac_slot;     // per scan component
  uint32_t restart_interval = 0;
  int ss = 0, se = 63, ah = 0, al = 0;
  bool progressive = false;
  std::vector<std::array<int16_t, 64>> blocks;  // MCU after MCU
};

struct reference_result {
  std::vector<uint8_t> bytes;  // stuffed, with restart markers, padded
  // Symbol counts per slot, as a statistics pass gathers them.
  std::array<std::array<int64_t, 256>, 4> dc_counts{}, ac_counts{};
};

// Codes `scan` with the given tables (an entry may be null when the scan
// does not use it). Throws std::runtime_error on a symbol without a code.
// With null table arrays it only counts symbols.
reference_result reference_encode(const reference_scan& scan,
                                  const huff_encode_table* const* dc_tables,
                                  const huff_encode_table* const* ac_tables);

// A compressor (three components, or one) whose entropy encoder runs the
// MCUs of a reference_scan directly, into a memory sink of `sink_buffer`
// bytes. The encoder is the sequential or the progressive one by the scan.
struct scan_driver {
  jpeg_compressor obj{};
  test_error_handler handler;
  memory_sink sink;

  scan_driver(const reference_scan& scan, int components, size_t sink_buffer);
  ~scan_driver();
  scan_driver(const scan_driver&) = delete;
  scan_driver& operator=(const scan_driver&) = delete;

  // setup_pass, then every MCU (each must be accepted); close_pass when
  // `close` is set.
  void pass(bool gather, bool close = true);

  const reference_scan& scan;
};

// Random blocks of `mcus` MCUs for `scan`, by kind: 0 photo-like (sparse,
// decaying), 1 dense values up to the largest magnitudes, 2 values whose
// codes and extra bits are mostly 1-bits, 3 mostly empty blocks.
void fill_blocks(reference_scan& scan, int mcus, int kind, uint32_t seed);

}  // namespace tessera_test
