// Lossless transform execution: moves every block of the source arrays to
// its transformed position (in place for a left-right mirror, otherwise into
// the workspace arrays) and flips the signs that the mirroring asks for.
// Blocks of partial edge iMCUs follow the weaker edge rules, since a
// partial iMCU cannot move to the opposite edge.
#include "transcode/transform_exec.h"

#include <algorithm>
#include <array>
#include <utility>

#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/lifecycle.h"
#include "frame/utils.h"
#include "frame/worker_pool.h"
#include "transcode/transform_plan.h"

namespace tessera {
namespace {

// Mirroring an image in x reverses the horizontal frequencies' phase: the
// odd columns (v odd) change sign. Mirroring in y does the same to odd rows.
// The signs form a constant table per case, so the loop is a plain
// multiply that the compiler can vectorize.
constexpr std::array<int16_t, BLOCK_AREA> sign_table(bool flip_x, bool flip_y) {
  std::array<int16_t, BLOCK_AREA> signs{};
  for (int32_t u = 0; u < BLOCK_SIZE; u++)
    for (int32_t v = 0; v < BLOCK_SIZE; v++)
      signs[static_cast<size_t>(u * BLOCK_SIZE + v)] =
          ((flip_x && (v & 1) != 0) != (flip_y && (u & 1) != 0)) ? -1 : 1;
  return signs;
}

template <bool Transpose, bool FlipX, bool FlipY>
void transform_block(const coef_t* source, coef_t* dest) {
  static constexpr std::array<int16_t, BLOCK_AREA> kSigns = sign_table(FlipX, FlipY);
  for (int32_t u = 0; u < BLOCK_SIZE; u++) {
    for (int32_t v = 0; v < BLOCK_SIZE; v++) {
      const int32_t i = u * BLOCK_SIZE + v;
      const int32_t value = Transpose ? source[v * BLOCK_SIZE + u] : source[i];
      // -(-32768) wraps back to -32768, as a 16-bit negation does.
      dest[i] = static_cast<coef_t>(value * kSigns[static_cast<size_t>(i)]);
    }
  }
}

using block_function = void (*)(const coef_t*, coef_t*);

// Indexed by block_op.
constexpr block_function kBlockFunctions[] = {
    transform_block<false, false, false>, transform_block<false, true, false>,
    transform_block<false, false, true>,  transform_block<false, true, true>,
    transform_block<true, false, false>,  transform_block<true, true, false>,
    transform_block<true, false, true>,   transform_block<true, true, true>,
};

// One destination component. W and H count the block columns and rows that
// lie in whole iMCUs; blocks beyond them belong to partial edge iMCUs.
struct plane_geometry {
  uint32_t h;
  uint32_t v;
  uint32_t width_blocks;
  uint32_t height_blocks;
  uint32_t W;
  uint32_t H;
};

// Where the destination block at (x, y) comes from: source block column,
// source block row, and what to do to it.
struct source_ref {
  uint32_t column;
  uint32_t row;
  block_op op;
};

using placement = source_ref (*)(uint32_t x, uint32_t y, const plane_geometry& g);

source_ref place_mirror_v(uint32_t x, uint32_t y, const plane_geometry& g) {
  if (y < g.H) return {x, g.H - 1 - y, block_op::mirror_y};
  return {x, y, block_op::copy};
}

source_ref place_rotate_180(uint32_t x, uint32_t y, const plane_geometry& g) {
  const bool in_x = x < g.W, in_y = y < g.H;
  if (in_x && in_y) return {g.W - 1 - x, g.H - 1 - y, block_op::mirror_xy};
  if (in_y) return {x, g.H - 1 - y, block_op::mirror_y};
  if (in_x) return {g.W - 1 - x, y, block_op::mirror_x};
  return {x, y, block_op::copy};
}

// The transposing kinds read source row b for destination column x.
source_ref place_transpose(uint32_t x, uint32_t y, const plane_geometry&) {
  return {y, x, block_op::transpose};
}

source_ref place_transverse(uint32_t x, uint32_t y, const plane_geometry& g) {
  const bool in_x = x < g.W, in_y = y < g.H;
  if (in_x && in_y) return {g.H - 1 - y, g.W - 1 - x, block_op::transpose_mirror_xy};
  if (in_y) return {g.H - 1 - y, x, block_op::transpose_mirror_y};
  if (in_x) return {y, g.W - 1 - x, block_op::transpose_mirror_x};
  return {y, x, block_op::transpose};
}

source_ref place_rotate_90(uint32_t x, uint32_t y, const plane_geometry& g) {
  if (x < g.W) return {y, g.W - 1 - x, block_op::transpose_mirror_x};
  return {y, x, block_op::transpose};
}

source_ref place_rotate_270(uint32_t x, uint32_t y, const plane_geometry& g) {
  if (y < g.H) return {g.H - 1 - y, x, block_op::transpose_mirror_y};
  return {y, x, block_op::transpose};
}

// The transforms run in groups of destination block rows (one iMCU row of
// the component), each a job of its own: a group writes only its own rows
// (a mirror in place exchanges blocks within its rows), so groups run on
// any thread. The arrays' rows are looked up on the caller's thread first,
// as the allocator wants; the arrays are wholly in memory and stay put.
struct transform_work {
  plane_geometry g;
  const block_row* source;  // every row of the source array, by index
  const block_row* dest;    // every row of the destination array (null in place)
  void (*group)(const transform_work& w, uint32_t y0);
};

// Left-right mirror in place: exchange the blocks at x and W - 1 - x, with
// the odd columns negated. An odd W's middle block meets itself and only
// has its odd columns negated.
void mirror_h_group(const transform_work& w, uint32_t y0) {
  const plane_geometry& g = w.g;
  for (uint32_t k = 0; k < g.v; k++) {
    block_row row = w.source[y0 + k];
    for (uint32_t x = 0; 2 * x < g.W; x++) {
      coef_t* left = row[x];
      coef_t* right = row[g.W - 1 - x];
      for (int32_t i = 0; i < BLOCK_AREA; i++) {
        const coef_t a = left[i];
        const coef_t b = right[i];
        if ((i & 1) == 0) {
          left[i] = b;
          right[i] = a;
        } else {
          left[i] = static_cast<coef_t>(-b);
          right[i] = static_cast<coef_t>(-a);
        }
      }
    }
  }
}

// Every other transform: each destination block of the group from the
// source block its placement names (source block rows hold destination
// block columns when transposing).
template <placement Place>
void moved_group(const transform_work& w, uint32_t y0) {
  const plane_geometry& g = w.g;
  for (uint32_t k = 0; k < g.v; k++) {
    for (uint32_t x = 0; x < g.width_blocks; x++) {
      const source_ref ref = Place(x, y0 + k, g);
      kBlockFunctions[static_cast<int32_t>(ref.op)](w.source[ref.row][ref.column],
                                                    w.dest[y0 + k][x]);
    }
  }
}

void transform_group(jpeg_object_header*, void* context, uint32_t index) {
  const auto& w = *static_cast<const transform_work*>(context);
  w.group(w, index * w.g.v);
}

// The rows 0 to rows - 1 of `array`, looked up `step` at a time (the
// windows the array was requested with).
block_row* row_table(jpeg_object_header* mem, virt_block_array array, uint32_t rows, uint32_t step,
                     jpeg_bool writable) {
  auto* table = alloc_large<block_row>(mem, POOL_PER_IMAGE, rows);
  for (uint32_t r = 0; r < rows; r += step) {
    block_rows window = mem->allocator->access_block_array(mem, array, r, step, writable);
    for (uint32_t k = 0; k < step; k++) table[r + k] = window[k];
  }
  return table;
}

// The object of the two whose workers run the groups: the destination's
// start with jpeg_write_coefficients, which comes first.
jpeg_object_header* runner_of(jpeg_decompressor* src, jpeg_compressor* dst) {
  jpeg_object_header* s = header_of(src);
  jpeg_object_header* d = header_of(dst);
  return worker_threads(d) >= worker_threads(s) ? d : s;
}

using group_function = void (*)(const transform_work& w, uint32_t y0);

group_function group_for(transform_kind op) {
  switch (op) {
    case TRANSFORM_MIRROR_H:
      return mirror_h_group;
    case TRANSFORM_MIRROR_V:
      return moved_group<place_mirror_v>;
    case TRANSFORM_ROTATE_180:
      return moved_group<place_rotate_180>;
    case TRANSFORM_TRANSPOSE:
      return moved_group<place_transpose>;
    case TRANSFORM_TRANSVERSE:
      return moved_group<place_transverse>;
    case TRANSFORM_ROTATE_90:
      return moved_group<place_rotate_90>;
    case TRANSFORM_ROTATE_270:
      return moved_group<place_rotate_270>;
    case TRANSFORM_NONE:
      break;
  }
  return nullptr;
}

void transform_component(jpeg_decompressor* src, jpeg_compressor* dst, transform_kind op,
                         const plane_geometry& g, virt_block_array source, virt_block_array dest) {
  jpeg_object_header* mem = header_of(src);
  transform_work w{g, nullptr, nullptr, nullptr};
  const auto v = static_cast<int32_t>(g.v), h = static_cast<int32_t>(g.h);
  const auto rows = static_cast<uint32_t>(round_up(static_cast<int32_t>(g.height_blocks), v));
  const auto columns = static_cast<uint32_t>(round_up(static_cast<int32_t>(g.width_blocks), h));
  const bool transposed =
      op != TRANSFORM_MIRROR_H && op != TRANSFORM_MIRROR_V && op != TRANSFORM_ROTATE_180;
  if (op == TRANSFORM_MIRROR_H) {
    w.source = row_table(mem, source, rows, g.v, 1);
  } else {
    // Source rows are destination columns when transposing.
    w.source =
        transposed ? row_table(mem, source, columns, g.h, 0) : row_table(mem, source, rows, g.v, 0);
    w.dest = row_table(mem, dest, rows, g.v, 1);
  }
  w.group = group_for(op);
  if (w.group == nullptr) return;
  run_parallel(runner_of(src, dst), rows / g.v, transform_group, &w);
}

// Whether the arrays are wide enough for every column the transform reads
// and writes (rows are checked by access_block_array). They are, unless the
// caller changed the destination's geometry after planning the transform.
bool arrays_cover(transform_kind op, const plane_geometry& g, virt_block_array source,
                  virt_block_array dest) {
  if (source == nullptr) return false;
  const uint32_t source_width = block_array_width(source);
  if (op == TRANSFORM_MIRROR_H) return source_width >= g.W;
  if (dest == nullptr) return false;
  const uint32_t dest_width = block_array_width(dest);
  if (op == TRANSFORM_MIRROR_V || op == TRANSFORM_ROTATE_180)
    return source_width >= g.width_blocks && dest_width >= g.width_blocks;
  // Transposed: source columns are destination rows, up to whole row groups.
  const auto h = static_cast<int32_t>(g.h), v = static_cast<int32_t>(g.v);
  return source_width >=
             static_cast<uint32_t>(round_up(static_cast<int32_t>(g.height_blocks), v)) &&
         dest_width >= static_cast<uint32_t>(round_up(static_cast<int32_t>(g.width_blocks), h));
}

}  // namespace

}  // namespace tessera

using namespace tessera;

TESSERA_API void jtransform_execute_transformation(jpeg_decompressor* src, jpeg_compressor* dst,
                                                   virt_block_array* src_arrays,
                                                   jpeg_transform_options* options) {
  TESSERA_API_GUARD(src);
  if (!require_argument(src, options != nullptr && dst != nullptr,
                        "the destination and the transform options must not be NULL"))
    return;
  const transform_kind op = effective_operation(options);
  if (op == TRANSFORM_NONE) return;
  virt_block_array* workspace = options->workspace_arrays;

  // The destination's geometry, as jpeg_write_coefficients laid it out.
  int32_t max_h = 1, max_v = 1;
  for (int32_t c = 0; c < dst->component_count; c++) {
    max_h = std::max(max_h, dst->components[c].h_factor);
    max_v = std::max(max_v, dst->components[c].v_factor);
  }
  const uint32_t mcu_cols = dst->image_width / static_cast<uint32_t>(max_h * BLOCK_SIZE);
  const uint32_t mcu_rows = dst->image_height / static_cast<uint32_t>(max_v * BLOCK_SIZE);

  for (int32_t c = 0; c < dst->component_count; c++) {
    const jpeg_component& comp = dst->components[c];
    plane_geometry g{};
    g.h = static_cast<uint32_t>(comp.h_factor);
    g.v = static_cast<uint32_t>(comp.v_factor);
    g.width_blocks = comp.width_blocks;
    g.height_blocks = comp.height_blocks;
    g.W = mcu_cols * g.h;
    g.H = mcu_rows * g.v;
    if (!arrays_cover(op, g, src_arrays[c], workspace != nullptr ? workspace[c] : nullptr)) {
      raise_error(src, msg::bad_virtual_access);
      return;
    }
    transform_component(src, dst, op, g, src_arrays[c],
                        workspace != nullptr ? workspace[c] : nullptr);
  }
}
