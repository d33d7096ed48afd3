// Lossless transform planning: requests the destination coefficient arrays
// (padded to whole iMCUs of the source) and adapts the destination frame to
// the transform before jpeg_write_coefficients lays out its geometry.
#include "transcode/transform_plan.h"

#include <algorithm>

#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/lifecycle.h"
#include "frame/utils.h"

namespace tessera {

transform_kind effective_operation(const jpeg_transform_options* options) {
  const int32_t op = options->operation;
  // The cast comes after the range test, so callers can switch on the result or compare it without
  // meeting a value outside the two bounds.
  return op >= TRANSFORM_NONE && op <= TRANSFORM_ROTATE_270 ? static_cast<transform_kind>(op)
                                                            : TRANSFORM_NONE;
}

// Call it once per destination and before any trimming: a second call swaps everything back, and
// the trim functions read the factors it leaves. A 640 by 480 frame with a 2x1 component becomes
// 480 by 640 with that component at 1x2.
void transpose_frame_parameters(jpeg_compressor* dst) {
  std::swap(dst->image_width, dst->image_height);
  for (int32_t c = 0; c < dst->component_count; c++)
    std::swap(dst->components[c].h_factor, dst->components[c].v_factor);
  // The coefficient at row u, column v of a transposed block is the source's
  // at row v, column u; its quantizer moves with it.
  for (int32_t slot = 0; slot < QUANT_SLOTS; slot++) {
    // The loop runs over slots, not components, because components may share a table; transposing
    // it once for each of two users would restore the original order.
    jpeg_quant_table* table = dst->quant_tables[slot];
    if (table == nullptr) continue;
    // Visiting only the entries below the diagonal swaps each pair once; a full square would swap
    // each pair twice and change nothing.
    for (int32_t row = 0; row < BLOCK_SIZE; row++)
      for (int32_t col = 0; col < row; col++)
        std::swap(table->values[row * BLOCK_SIZE + col], table->values[col * BLOCK_SIZE + row]);
  }
}

namespace {

// Cuts `extent` down to whole iMCUs of `imcu` pixels; an image smaller than
// one iMCU keeps its size.
void trim_extent(uint32_t& extent, int32_t largest_factor) {
  // With 8-pixel blocks and a largest factor of 2 an iMCU is 16 pixels: an extent of 227 holds 14
  // whole ones and becomes 224, while an extent of 10 holds none and stays 10.
  const uint32_t imcu = static_cast<uint32_t>(std::max(largest_factor, 1)) * BLOCK_SIZE;
  const uint32_t whole = extent / imcu;
  if (whole > 0) extent = whole * imcu;
}

}  // namespace

void trim_right_to_imcu(jpeg_compressor* dst) {
  int32_t largest = 1;
  for (int32_t c = 0; c < dst->component_count; c++)
    largest = std::max(largest, dst->components[c].h_factor);
  trim_extent(dst->image_width, largest);
}

void trim_bottom_to_imcu(jpeg_compressor* dst) {
  int32_t largest = 1;
  for (int32_t c = 0; c < dst->component_count; c++)
    largest = std::max(largest, dst->components[c].v_factor);
  trim_extent(dst->image_height, largest);
}

}  // namespace tessera

using namespace tessera;

TESSERA_API void jtransform_request_workspace(jpeg_decompressor* src,
                                              jpeg_transform_options* options) {
  TESSERA_API_GUARD(src);
  if (!require_argument(src, options != nullptr, "the transform options are NULL")) return;
  int32_t components = src->component_count;
  // Execution loops over the destination's components, so a grayscale result needs a workspace for
  // the first component alone.
  if (options->to_grayscale && src->file_color_space == CS_YCC && src->component_count == 3)
    components = 1;
  options->workspace_components = components;
  // Null tells the later calls that there is no second set of arrays; clearing it here also drops
  // a pointer left from an earlier use of the options.
  options->workspace_arrays = nullptr;

  const transform_kind op = effective_operation(options);
  // A left-right mirror exchanges blocks within their own row, so it can work in the source
  // arrays.
  if (op == TRANSFORM_NONE || op == TRANSFORM_MIRROR_H) return;
  const bool transposed = op != TRANSFORM_MIRROR_V && op != TRANSFORM_ROTATE_180;
  jpeg_object_header* h = header_of(src);
  auto* arrays =
      alloc_small<virt_block_array>(src, POOL_PER_IMAGE, static_cast<size_t>(components));
  for (int32_t c = 0; c < components; c++) {
    const jpeg_component& comp = src->components[c];
    // Padded to whole iMCUs, so a transform never meets a missing edge block.
    const auto across =
        static_cast<uint32_t>(round_up(static_cast<int32_t>(comp.width_blocks), comp.h_factor));
    const auto down =
        static_cast<uint32_t>(round_up(static_cast<int32_t>(comp.height_blocks), comp.v_factor));
    // Destination columns are source rows, so the two extents trade places and the access window
    // takes the horizontal factor, which is vertical after the transposition. A 2x1 component of
    // 29 by 17 blocks pads to 30 by 17 and gets an array 17 wide and 30 high, accessed 2 rows at a
    // time.
    if (transposed)
      arrays[c] = src->allocator->request_block_array(h, POOL_PER_IMAGE, 0, down, across,
                                                      static_cast<uint32_t>(comp.h_factor));
    else
      arrays[c] = src->allocator->request_block_array(h, POOL_PER_IMAGE, 0, across, down,
                                                      static_cast<uint32_t>(comp.v_factor));
  }
  options->workspace_arrays = arrays;
}

TESSERA_API virt_block_array* jtransform_adjust_parameters(jpeg_decompressor*, jpeg_compressor* dst,
                                                           virt_block_array* src_arrays,
                                                           jpeg_transform_options* options) {
  TESSERA_API_GUARD(dst, nullptr);
  if (!require_argument(dst, options != nullptr, "the transform options are NULL")) return nullptr;
  if (options->to_grayscale) {
    const bool ycc = dst->file_color_space == CS_YCC && dst->component_count == 3;
    const bool gray = dst->file_color_space == CS_GRAY && dst->component_count == 1;
    if (!ycc && !gray) {
      raise_error(dst, msg::unsupported_conversion);
      return nullptr;
    }
    // The kept coefficients were quantized with this slot's table, so the slot must survive the
    // colorspace call, which may assign another.
    const int32_t slot = dst->components[0].quant_slot;
    jpeg_set_colorspace(dst, CS_GRAY);
    dst->components[0].quant_slot = slot;
  }

  // Only edges along a mirrored destination axis are trimmed, since a partial iMCU cannot move to
  // the opposite side.
  switch (effective_operation(options)) {
    case TRANSFORM_NONE:
      break;
    case TRANSFORM_MIRROR_H:
      if (options->trim_edges) trim_right_to_imcu(dst);
      break;
    case TRANSFORM_MIRROR_V:
      if (options->trim_edges) trim_bottom_to_imcu(dst);
      break;
    case TRANSFORM_TRANSPOSE:
      // Every block lands on a whole-block position: nothing to trim.
      transpose_frame_parameters(dst);
      break;
    case TRANSFORM_TRANSVERSE:
      transpose_frame_parameters(dst);
      if (options->trim_edges) {
        trim_right_to_imcu(dst);
        trim_bottom_to_imcu(dst);
      }
      break;
    case TRANSFORM_ROTATE_90:
      // Transposing first makes the trim act on the destination's right edge: 227 by 149 with 2x2
      // sampling becomes 149 by 227, then 144 by 227.
      transpose_frame_parameters(dst);
      if (options->trim_edges) trim_right_to_imcu(dst);
      break;
    case TRANSFORM_ROTATE_180:
      if (options->trim_edges) {
        trim_right_to_imcu(dst);
        trim_bottom_to_imcu(dst);
      }
      break;
    case TRANSFORM_ROTATE_270:
      transpose_frame_parameters(dst);
      if (options->trim_edges) trim_bottom_to_imcu(dst);
      break;
  }
  // The result is where the transformed coefficients will be: the workspace if one was requested,
  // otherwise the source arrays, changed in place or not at all.
  return options->workspace_arrays != nullptr ? options->workspace_arrays : src_arrays;
}
