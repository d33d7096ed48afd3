// Component and scan geometry derived from the sampling factors, shared by
// the decoder's input controller and the encoder's master (both objects carry
// the same frame and scan fields).
#pragma once

#include <cstdint>

#include "frame/errors.h"
#include "frame/utils.h"
#include "tessera/tessera.h"

namespace tessera {

// Full-scale block and sample counts of every component and the number of
// iMCU rows. The caller has checked the dimensions (at most 65500) and the
// factors (at most 4), so the products stay far from overflow.
template <class Obj>
void compute_component_sizes(Obj* obj) {
  const int32_t width = static_cast<int32_t>(obj->image_width);
  const int32_t height = static_cast<int32_t>(obj->image_height);
  for (int32_t c = 0; c < obj->component_count; c++) {
    jpeg_component* comp = &obj->components[c];
    comp->width_blocks =
        static_cast<uint32_t>(div_round_up(width * comp->h_factor, obj->max_h_factor * BLOCK_SIZE));
    comp->height_blocks = static_cast<uint32_t>(
        div_round_up(height * comp->v_factor, obj->max_v_factor * BLOCK_SIZE));
    comp->sampled_width =
        static_cast<uint32_t>(div_round_up(width * comp->h_factor, obj->max_h_factor));
    comp->sampled_height =
        static_cast<uint32_t>(div_round_up(height * comp->v_factor, obj->max_v_factor));
  }
  obj->imcu_rows = static_cast<uint32_t>(div_round_up(height, obj->max_v_factor * BLOCK_SIZE));
}

// Blocks in a component's last MCU column or row: the remainder of the
// component's block count, or a whole MCU when it divides evenly.
inline int32_t remainder_or_full(uint32_t blocks, int32_t factor) {
  int32_t rest = static_cast<int32_t>(blocks % static_cast<uint32_t>(factor));
  return rest == 0 ? factor : rest;
}

// MCU layout of the current scan: MCU counts, each scan component's MCU
// shape and partial edges, and the component of every block in an MCU.
template <class Obj>
void compute_scan_layout(Obj* obj) {
  if (obj->scan_component_count == 1) {
    // A non-interleaved scan codes the component's blocks in raster order.
    jpeg_component* comp = obj->scan_components[0];
    obj->mcus_per_row = comp->width_blocks;
    obj->mcu_rows_in_scan = comp->height_blocks;
    comp->mcu_width = 1;
    comp->mcu_height = 1;
    comp->mcu_blocks = 1;
    comp->mcu_width_samples = comp->scaled_block;
    comp->last_col_blocks = 1;
    comp->last_row_blocks = remainder_or_full(comp->height_blocks, comp->v_factor);
    obj->blocks_per_mcu = 1;
    obj->mcu_block_component[0] = 0;
    return;
  }
  if (obj->scan_component_count < 1 || obj->scan_component_count > MAX_SCAN_COMPONENTS) {
    raise_error(obj, msg::too_many_components, obj->scan_component_count, MAX_SCAN_COMPONENTS);
    return;  // only reached when a caller's on_fatal returned
  }
  obj->mcus_per_row = static_cast<uint32_t>(
      div_round_up(static_cast<int32_t>(obj->image_width), obj->max_h_factor * BLOCK_SIZE));
  obj->mcu_rows_in_scan = static_cast<uint32_t>(
      div_round_up(static_cast<int32_t>(obj->image_height), obj->max_v_factor * BLOCK_SIZE));
  obj->blocks_per_mcu = 0;
  for (int32_t ci = 0; ci < obj->scan_component_count; ci++) {
    jpeg_component* comp = obj->scan_components[ci];
    comp->mcu_width = comp->h_factor;
    comp->mcu_height = comp->v_factor;
    comp->mcu_blocks = comp->h_factor * comp->v_factor;
    comp->mcu_width_samples = comp->h_factor * comp->scaled_block;
    comp->last_col_blocks = remainder_or_full(comp->width_blocks, comp->h_factor);
    comp->last_row_blocks = remainder_or_full(comp->height_blocks, comp->v_factor);
    if (obj->blocks_per_mcu + comp->mcu_blocks > MAX_MCU_BLOCKS) {
      raise_error(obj, msg::mcu_too_large);
      return;  // only reached when a caller's on_fatal returned
    }
    for (int32_t b = 0; b < comp->mcu_blocks; b++)
      obj->mcu_block_component[obj->blocks_per_mcu++] = ci;
  }
}

// MCU rows in iMCU row `imcu_row` of the current scan: one for an interleaved
// scan; a non-interleaved scan takes the component's v_factor block rows,
// fewer in the last iMCU row.
template <class Obj>
int32_t mcu_rows_in_imcu_row(const Obj* obj, uint32_t imcu_row) {
  if (obj->scan_component_count > 1) return 1;
  const jpeg_component* comp = obj->scan_components[0];
  return imcu_row < obj->imcu_rows - 1 ? comp->v_factor : comp->last_row_blocks;
}

}  // namespace tessera
