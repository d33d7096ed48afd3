// Standard Huffman tables for motion-JPEG frames that carry none, or only some.
#include "decode/motion_jpeg_tables.h"

#include <cstring>

#include "frame/errors.h"
#include "frame/standard_huff_tables.h"

namespace tessera {
namespace {

// True when the scan decodes with a table in an empty slot it may fill
// (0 or 1): DC tables for sequential scans and first DC scans, AC tables
// for sequential scans and AC scans.
bool scan_misses_standard_table(const jpeg_decompressor* obj) {
  const bool uses_dc = !obj->progressive || (obj->Ss == 0 && obj->Ah == 0);
  const bool uses_ac = !obj->progressive || obj->Ss != 0;
  for (int32_t i = 0; i < obj->scan_component_count; i++) {
    const jpeg_component* comp = obj->scan_components[i];
    if (uses_dc && comp->dc_slot >= 0 && comp->dc_slot <= 1 &&
        obj->dc_huff_tables[comp->dc_slot] == nullptr)
      return true;
    if (uses_ac && comp->ac_slot >= 0 && comp->ac_slot <= 1 &&
        obj->ac_huff_tables[comp->ac_slot] == nullptr)
      return true;
  }
  return false;
}

void fill_slot(jpeg_decompressor* obj, jpeg_huff_table** slot, const standard_huff_table& std) {
  if (*slot != nullptr) return;
  jpeg_huff_table* table = jpeg_alloc_huff_table(reinterpret_cast<jpeg_object_header*>(obj));
  if (table == nullptr) return;  // only when a caller's on_fatal returned
  std::memcpy(table->bits, std.bits, sizeof table->bits);
  int32_t count = 0;
  for (int32_t len = 1; len <= 16; len++) count += std.bits[len];
  std::memcpy(table->values, std.values, static_cast<size_t>(count));
  *slot = table;
}

}  // namespace

void supply_motion_jpeg_tables(jpeg_decompressor* obj) {
  // Arithmetic-coded scans use no Huffman tables, and lossless ones only
  // their own (no motion-JPEG encoder writes lossless frames).
  if (obj->use_arithmetic || obj->lossless || !scan_misses_standard_table(obj)) return;
  // A notice, not a warning: such frames are how these encoders write, and
  // nothing in them is damaged.
  trace(obj, 0, msg::standard_huff_tables);
  // Long-lived like tables read from the datastream, so later frames
  // decoded with the same object find them too.
  fill_slot(obj, &obj->dc_huff_tables[0], std_dc_luma);
  fill_slot(obj, &obj->ac_huff_tables[0], std_ac_luma);
  fill_slot(obj, &obj->dc_huff_tables[1], std_dc_chroma);
  fill_slot(obj, &obj->ac_huff_tables[1], std_ac_chroma);
}

}  // namespace tessera
