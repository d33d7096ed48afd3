// Encoder coefficient buffer: forward DCT of each iMCU row, MCU assembly
// with dummy edge blocks, single-pass or whole-image (multi-pass) buffering.
#include "encode/encoder_coef_buffer.h"

#include <sys/mman.h>  // madvise

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "encode/forward_dct.h"
#include "encode/huff_encoder.h"
#include "encode/progressive_encoder.h"
#include "encode/rd_quantizer.h"
#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/memory_streams.h"
#include "frame/scan_geometry.h"
#include "frame/utils.h"
#include "frame/worker_pool.h"

// The symbols of an optimized encode recorded while the main pass counts
// them: the output pass that follows codes each row from its record
// through the final tables instead of walking the coefficients again. A
// job records its row into a scratch of its thread, sized for the most a
// row can record, and moves it to the store, which holds about what the
// rows really record; a row that finds no room in the store is coded from
// its coefficients as before (the same bytes either way).
//
// A single-scan encode on several threads keeps no whole-image arrays at
// all (records only): each job transforms its row into coefficient rows of
// its thread, counts and records it there, and moves the record to the
// store, or the row's coefficients where they take fewer words than the
// record (noise at a high quality). Every row then fits: the store holds
// what the arrays would, and only what is written of it becomes memory.
struct symbol_scratch {
  std::atomic<bool> taken;
  uint32_t* symbols;
  block_rows coefficients[MAX_COMPONENTS];  // records only: the job's rows
  // Records only: the statistics of the rows this thread counted (see
  // count_apart_into), added up once a band instead of once a row.
  int32_t (*counts)[257];
};

struct recorded_row {
  uint32_t* symbols;  // in the store; null where the row was not recorded
  uint64_t count;
  int32_t last_dc[MAX_SCAN_COMPONENTS];  // the predictors after the row
  // Records only: the row's block rows in the store where it kept its
  // coefficients, and the scratch its job holds between the transform and
  // the record.
  block_rows coefficients[MAX_COMPONENTS];
  symbol_scratch* scratch;
};

struct recorded_rows {
  recorded_row* rows;  // per iMCU row
  uint32_t* store;
  uint64_t capacity;  // words of the store
  std::atomic<uint64_t> used;
  symbol_scratch* scratch;  // one per thread
  uint32_t scratch_count;
};

namespace tessera {
namespace {

encoder_coef_buffer* buffer_of(jpeg_compressor* obj) { return obj->coef_buffer; }

// A free scratch: no more jobs run at once than there are threads.
symbol_scratch* take_scratch(recorded_rows* rec) {
  for (;;)
    for (uint32_t i = 0; i < rec->scratch_count; i++)
      if (!rec->scratch[i].taken.exchange(true, std::memory_order_acquire)) return &rec->scratch[i];
}

// Runs when a pass starts and after each finished iMCU row. A suspended row must not reach it,
// because it clears the position where encoding has to resume.
void reset_imcu_row_state(jpeg_compressor* obj) {
  encoder_coef_buffer* buf = buffer_of(obj);
  buf->mcu_rows_in_imcu = mcu_rows_in_imcu_row(obj, buf->imcu_row_index);
  buf->resume_mcu_column = 0;
  buf->resume_mcu_row = 0;
}

// Zeroes `count` blocks and gives each the DC value `dc`: dummy blocks cost
// the entropy coder a zero DC difference and an end-of-block.
void make_dummy_blocks(coef_block* blocks, int32_t count, coef_t dc) {
  zero_fill(blocks, static_cast<size_t>(count) * sizeof(coef_block));
  for (int32_t i = 0; i < count; i++) blocks[i][0] = dc;
}

// Transforms and encodes one iMCU row MCU by MCU and keeps no coefficients. When the entropy coder
// refuses an MCU, its position is saved and false returned. The next call transforms that MCU
// again, so it needs the same input rows.
bool compress_single_pass(jpeg_compressor* obj, sample_planes input) {
  encoder_coef_buffer* buf = buffer_of(obj);
  forward_dct* fdct = obj->fdct;
  const uint32_t last_column = obj->mcus_per_row - 1;
  const bool last_imcu_row = buf->imcu_row_index == obj->imcu_rows - 1;

  for (int32_t y = buf->resume_mcu_row; y < buf->mcu_rows_in_imcu; y++) {
    for (uint32_t x = buf->resume_mcu_column; x <= last_column; x++) {
      int32_t b = 0;
      for (int32_t ci = 0; ci < obj->scan_component_count; ci++) {
        jpeg_component* comp = obj->scan_components[ci];
        // Only the last MCU column can run past the component's real blocks. With 5 blocks and
        // mcu_width 2, the third MCU has one real block and one dummy.
        const int32_t count = x < last_column ? comp->mcu_width : comp->last_col_blocks;
        const uint32_t column = x * static_cast<uint32_t>(comp->mcu_width_samples);
        uint32_t top = static_cast<uint32_t>(y) * BLOCK_SIZE;
        for (int32_t r = 0; r < comp->mcu_height; r++) {
          // y + r is the block row within this iMCU row. In the else branch, b - 1 is the last
          // block of the row above in the same component, because b has just moved past it.
          if (!last_imcu_row || y + r < comp->last_row_blocks) {
            fdct->transform_blocks(obj, comp, input[comp->index], buf->mcu_block_ptrs[b], top,
                                   column, static_cast<uint32_t>(count));
            if (count < comp->mcu_width)
              make_dummy_blocks(buf->mcu_block_ptrs[b + count], comp->mcu_width - count,
                                buf->mcu_block_ptrs[b + count - 1][0][0]);
          } else {
            // A block row below the image repeats the DC of the row above.
            make_dummy_blocks(buf->mcu_block_ptrs[b], comp->mcu_width,
                              buf->mcu_block_ptrs[b - 1][0][0]);
          }
          // Moves by the full MCU width, dummies included, so each component keeps its fixed place
          // in the block list.
          b += comp->mcu_width;
          top += BLOCK_SIZE;
        }
      }
      if (!obj->entropy->encode_mcu_blocks(obj, buf->mcu_block_ptrs)) {
        buf->resume_mcu_row = y;
        buf->resume_mcu_column = x;
        return false;
      }
    }
    // The saved column applies only to the MCU row that was interrupted; without this reset the
    // following rows would start in the middle.
    buf->resume_mcu_column = 0;
  }
  buf->imcu_row_index++;
  reset_imcu_row_state(obj);
  return true;
}

// The caller's arrays (transcoding) hold whatever the blocks outside the
// image were: the MCUs take dummies there instead, whose DC repeats the
// block before them and whose AC stays zero, so each costs a zero DC
// difference and an end-of-block.
void gather_mcu_with_edges(jpeg_compressor* obj, const block_rows* rows, uint32_t imcu_row,
                           int32_t y, uint32_t x) {
  encoder_coef_buffer* buf = buffer_of(obj);
  const uint32_t last_mcu_col = obj->mcus_per_row - 1;
  const bool last_imcu_row = imcu_row == obj->imcu_rows - 1;
  coef_block** blocks = buf->mcu_block_ptrs;
  int32_t b = 0;
  for (int32_t ci = 0; ci < obj->scan_component_count; ci++) {
    const jpeg_component* comp = obj->scan_components[ci];
    const int32_t across = x < last_mcu_col ? comp->mcu_width : comp->last_col_blocks;
    const uint32_t first = x * static_cast<uint32_t>(comp->mcu_width);
    for (int32_t r = 0; r < comp->mcu_height; r++) {
      const bool real_row = !last_imcu_row || y + r < comp->last_row_blocks;
      const int32_t real = real_row ? across : 0;
      if (real > 0) {
        block_row row = rows[comp->index][y + r] + first;
        for (int32_t i = 0; i < real; i++) blocks[b++] = row + i;
      }
      // The first block of an MCU is always real, so b > 0 here.
      for (int32_t i = real; i < comp->mcu_width; i++, b++) {
        coef_block* dummy = buf->edge_blocks + b;
        (*dummy)[0] = (*blocks[b - 1])[0];
        blocks[b] = dummy;
      }
    }
  }
}

// Hands the MCUs of the current iMCU row to the entropy encoder, from the
// block rows of that iMCU row (indexed by component; padded to whole MCUs,
// as transform_imcu_row leaves them).
// Points the buffer's MCU block pointers at MCU (x, y) of the block rows of
// iMCU row `imcu_row`.
void gather_mcu(jpeg_compressor* obj, const block_rows* rows, uint32_t imcu_row, int32_t y,
                uint32_t x) {
  encoder_coef_buffer* buf = buffer_of(obj);
  if (buf->edge_blocks != nullptr) {
    gather_mcu_with_edges(obj, rows, imcu_row, y, x);
    return;
  }
  int32_t b = 0;
  for (int32_t ci = 0; ci < obj->scan_component_count; ci++) {
    const jpeg_component* comp = obj->scan_components[ci];
    const uint32_t first = x * static_cast<uint32_t>(comp->mcu_width);
    for (int32_t r = 0; r < comp->mcu_height; r++) {
      block_row row = rows[comp->index][y + r];
      for (int32_t i = 0; i < comp->mcu_width; i++) buf->mcu_block_ptrs[b++] = row + first + i;
    }
  }
}

bool encode_from_rows(jpeg_compressor* obj, const block_rows* rows) {
  encoder_coef_buffer* buf = buffer_of(obj);
  for (int32_t y = buf->resume_mcu_row; y < buf->mcu_rows_in_imcu; y++) {
    for (uint32_t x = buf->resume_mcu_column; x < obj->mcus_per_row; x++) {
      gather_mcu(obj, rows, buf->imcu_row_index, y, x);
      if (!obj->entropy->encode_mcu_blocks(obj, buf->mcu_block_ptrs)) {
        buf->resume_mcu_row = y;
        buf->resume_mcu_column = x;
        return false;
      }
    }
    buf->resume_mcu_column = 0;
  }
  buf->imcu_row_index++;
  reset_imcu_row_state(obj);
  return true;
}

// The saved block rows of one iMCU row of the scan's components, for reading.
void access_saved_row(jpeg_compressor* obj, uint32_t imcu_row, block_rows* rows) {
  encoder_coef_buffer* buf = buffer_of(obj);
  jpeg_object_header* h = header_of(obj);
  for (int32_t ci = 0; ci < obj->scan_component_count; ci++) {
    const jpeg_component* comp = obj->scan_components[ci];
    const auto v = static_cast<uint32_t>(comp->v_factor);
    rows[comp->index] =
        obj->allocator->access_block_array(h, buf->block_arrays[comp->index], imcu_row * v, v, 0);
  }
}

uint64_t mcus_in_imcu_row(jpeg_compressor* obj, uint32_t row);

bool compress_from_saved(jpeg_compressor* obj, sample_planes) {
  encoder_coef_buffer* buf = buffer_of(obj);
  if (buf->records_only) {
    const recorded_row* row = &buf->recorded->rows[buf->imcu_row_index];
    if (row->symbols == nullptr) return encode_from_rows(obj, row->coefficients);
    put_recorded_in_order(obj, row->symbols, row->count, mcus_in_imcu_row(obj, buf->imcu_row_index),
                          row->last_dc);
    buf->imcu_row_index++;
    reset_imcu_row_state(obj);
    return true;
  }
  block_rows rows[MAX_COMPONENTS];
  access_saved_row(obj, buf->imcu_row_index, rows);
  return encode_from_rows(obj, rows);
}

// The whole-image arrays' block rows of one iMCU row, for writing. On the
// caller's thread only (the allocator tracks what was written); the arrays
// are wholly in memory, so the rows stay where they are.
void access_imcu_row(jpeg_compressor* obj, uint32_t imcu_row, block_rows rows[]) {
  encoder_coef_buffer* buf = buffer_of(obj);
  if (buf->records_only) return;  // the row's job takes its thread's rows
  jpeg_object_header* h = header_of(obj);
  for (int32_t c = 0; c < obj->component_count; c++) {
    const auto v = static_cast<uint32_t>(obj->components[c].v_factor);
    rows[c] = obj->allocator->access_block_array(h, buf->block_arrays[c], imcu_row * v, v, 1);
  }
}

// Transforms every component of one iMCU row of downsampled samples into
// the given rows, padded to whole MCUs. Reads the object and writes only
// `rows`, so iMCU rows may be transformed on any thread.
void transform_imcu_row(jpeg_compressor* obj, sample_planes input, uint32_t imcu_row,
                        block_rows rows[]) {
  forward_dct* fdct = obj->fdct;
  encoder_coef_buffer* buf = buffer_of(obj);
  if (buf->records_only) {
    // Rows of a scratch of this thread, held until the row is recorded.
    symbol_scratch* scratch = take_scratch(buf->recorded);
    buf->recorded->rows[imcu_row].scratch = scratch;
    for (int32_t c = 0; c < obj->component_count; c++) rows[c] = scratch->coefficients[c];
  }
  const bool last_imcu_row = imcu_row == obj->imcu_rows - 1;
  for (int32_t c = 0; c < obj->component_count; c++) {
    jpeg_component* comp = &obj->components[c];
    const int32_t v = comp->v_factor, hf = comp->h_factor;
    int32_t real_rows = v;
    if (last_imcu_row) {
      real_rows = static_cast<int32_t>(comp->height_blocks % static_cast<uint32_t>(v));
      if (real_rows == 0) real_rows = v;
    }
    const auto width = static_cast<int32_t>(comp->width_blocks);
    const int32_t remainder = width % hf;
    const int32_t dummies = remainder != 0 ? hf - remainder : 0;
    for (int32_t r = 0; r < real_rows; r++) {
      block_row row = rows[c][r];
      const uint32_t top = static_cast<uint32_t>(r) * BLOCK_SIZE;
      if (obj->rd != nullptr)
        rd_transform_row(obj, comp, input[c], top, row,
                         imcu_row * static_cast<uint32_t>(v) + static_cast<uint32_t>(r),
                         comp->width_blocks);
      else
        fdct->transform_blocks(obj, comp, input[c], row, top, 0, comp->width_blocks);
      if (dummies > 0) make_dummy_blocks(row + width, dummies, row[width - 1][0]);
    }
    // Block rows below the image: each MCU-wide group repeats the DC of the
    // last block of the same group in the row above.
    for (int32_t r = real_rows; r < v; r++) {
      block_row row = rows[c][r];
      block_row above = rows[c][r - 1];
      zero_fill(row, static_cast<size_t>(width + dummies) * sizeof(coef_block));
      for (int32_t first = 0; first < width + dummies; first += hf) {
        const coef_t dc = above[first + hf - 1][0];
        for (int32_t i = 0; i < hf; i++) row[first + i][0] = dc;
      }
    }
  }
}

// Main pass of a multi-pass compression: transforms every component of the
// iMCU row into the whole-image arrays, then encodes the current scan from
// them.
bool compress_and_save(jpeg_compressor* obj, sample_planes input) {
  block_rows rows[MAX_COMPONENTS];
  const uint32_t imcu_row = buffer_of(obj)->imcu_row_index;
  access_imcu_row(obj, imcu_row, rows);
  transform_imcu_row(obj, input, imcu_row, rows);
  return compress_from_saved(obj, input);
}

// ---- Several iMCU rows at once -------------------------------------------
// Rows given by their block rows (see encode_from_rows) go to the entropy
// encoder together: statistics counted apart and merged, or output coded
// in stretches and joined, on all threads; row by row where the encoder can
// do neither.

struct rows_at_once {
  encoder_coef_buffer* buffer;
  const block_rows* const* rows;  // per iMCU row, indexed by component
};

// One iMCU row through `encoder` apart from the others: the row's own copy
// of this buffer's state and the encoder, through the object the job runs
// on, which gets its own back.
void encode_row_apart(jpeg_compressor* obj, const rows_at_once* work, uint32_t index,
                      entropy_encoder* encoder) {
  encoder_coef_buffer own = *work->buffer;
  own.imcu_row_index += index;
  // Dummies of the row's own (the buffer's are the first set).
  if (own.edge_blocks != nullptr) own.edge_blocks += size_t{index + 1} * MAX_MCU_BLOCKS;
  own.resume_mcu_column = 0;
  own.resume_mcu_row = 0;
  own.mcu_rows_in_imcu = mcu_rows_in_imcu_row(obj, own.imcu_row_index);
  encoder_coef_buffer* shared_buffer = obj->coef_buffer;
  entropy_encoder* shared_encoder = obj->entropy;
  obj->coef_buffer = &own;
  obj->entropy = encoder;
  encode_from_rows(obj, work->rows[index]);
  obj->coef_buffer = shared_buffer;
  obj->entropy = shared_encoder;
}

void count_row_apart(jpeg_object_header* view, void* context, uint32_t index) {
  const auto* work = static_cast<rows_at_once*>(context);
  encode_row_apart(reinterpret_cast<jpeg_compressor*>(view), work, index,
                   &work->buffer->parts[index].encoder);
}

uint64_t mcus_in_imcu_row(jpeg_compressor* obj, uint32_t row) {
  return uint64_t{obj->mcus_per_row} * static_cast<uint32_t>(mcu_rows_in_imcu_row(obj, row));
}

uint64_t blocks_in_imcu_row(jpeg_compressor* obj, uint32_t row) {
  return mcus_in_imcu_row(obj, row) * static_cast<uint32_t>(obj->blocks_per_mcu);
}

void code_row_apart(jpeg_object_header* view, void* context, uint32_t index) {
  const auto* work = static_cast<rows_at_once*>(context);
  auto* obj = reinterpret_cast<jpeg_compressor*>(view);
  const encoder_coef_buffer* buf = work->buffer;
  huff_stretch* stretch = &buf->stretches[index];
  const uint32_t imcu_row = buf->imcu_row_index + index;
  const recorded_row* row = buf->code_recorded ? &buf->recorded->rows[imcu_row] : nullptr;
  if (row != nullptr && row->symbols != nullptr)
    put_recorded_symbols(obj, stretch, row->symbols, row->count, mcus_in_imcu_row(obj, imcu_row),
                         row->last_dc);
  else
    encode_row_apart(obj, work, index, &stretch->encoder);
}

void stuff_row_apart(jpeg_object_header* view, void* context, uint32_t index) {
  stuff_stretch(reinterpret_cast<jpeg_compressor*>(view),
                &static_cast<encoder_coef_buffer*>(context)->stretches[index].bits);
}

// The DC of the last block of each scan component in iMCU row `row`, whose
// block rows are `rows`: the predictors where the next row starts (unless
// it starts with a restart).
void predictors_after(jpeg_compressor* obj, const block_rows* rows, uint32_t row,
                      int32_t* predictors) {
  // The last MCU as the encoder takes it (with the dummies of an edge).
  gather_mcu(obj, rows, row, mcu_rows_in_imcu_row(obj, row) - 1, obj->mcus_per_row - 1);
  int32_t b = 0;
  for (int32_t ci = 0; ci < obj->scan_component_count; ci++) {
    const jpeg_component* comp = obj->scan_components[ci];
    b += comp->mcu_width * comp->mcu_height;
    predictors[ci] = (*buffer_of(obj)->mcu_block_ptrs[b - 1])[0];
  }
}

// The stretches take at most this much memory at once. Sized for the worst
// a row could cost, they are mostly never written (a row's output is a few
// percent of that), and the system gives pages only to what is written.
constexpr uint64_t kMaxStretchBytes = 256u << 20;
constexpr uint32_t kMaxStretches = 256;
// Rows counted at once (statistics keep no output per row).
constexpr uint32_t kMaxCountedRows = 256;

uint64_t stretch_words(jpeg_compressor* obj) {
  return blocks_in_imcu_row(obj, 0) * kMaxBlockBits / 64 + 2;
}

// Large pages asked for the whole ones within `bytes` from `start`: memory
// that several threads fill at once faults a fraction as often. A hint,
// never a change of what the memory holds.
void advise_large_pages(void* start, size_t bytes) {
  constexpr uintptr_t kLargePage = uintptr_t{2} << 20;
  const auto from = reinterpret_cast<uintptr_t>(start);
  const uintptr_t first = (from + kLargePage - 1) & ~(kLargePage - 1);
  const uintptr_t last = (from + bytes) & ~(kLargePage - 1);
#ifdef MADV_HUGEPAGE
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

// Parts for the next `count` rows, begun where each row starts.
void begin_counting_rows(jpeg_compressor* obj, uint32_t count) {
  encoder_coef_buffer* buf = buffer_of(obj);
  if (buf->parts_allocated < count) {
    buf->parts = alloc_large<huff_counts_apart>(obj, POOL_PER_IMAGE, count);
    buf->parts_allocated = count;
  }
  uint64_t mcus_before = 0;
  for (uint32_t i = 0; i < count; i++) {
    begin_counts_apart(obj, &buf->parts[i], mcus_before, buf->records_only);
    mcus_before += mcus_in_imcu_row(obj, buf->imcu_row_index + i);
  }
}

void count_rows_apart(jpeg_compressor* obj, uint32_t count, rows_at_once* work) {
  encoder_coef_buffer* buf = buffer_of(obj);
  begin_counting_rows(obj, count);
  run_parallel(header_of(obj), count, count_row_apart, work);
  for (uint32_t i = 0; i < count; i++) merge_counts_apart(obj, &buf->parts[i]);
}

struct placed_stretches {
  const huff_stretch* parts;
  uint8_t* const* places;
};

void copy_row_apart(jpeg_object_header*, void* context, uint32_t index) {
  const auto* placed = static_cast<placed_stretches*>(context);
  copy_stuffed(&placed->parts[index].bits, placed->places[index]);
}

// The most bytes the stretches join into: those stuffed apart, and for the
// others every byte stuffed and their markers.
size_t joined_bytes(const huff_stretch* parts, uint32_t count) {
  size_t bytes = 16;  // the pending bits and a padding byte
  for (uint32_t i = 0; i < count; i++) {
    const bit_stretch& st = parts[i].bits;
    bytes += st.stuffed != nullptr ? st.stuffed_size
                                   : 2 * (st.word_count * 8 + 8) + 4 * size_t{st.marker_count};
  }
  return bytes;
}

void code_rows_apart(jpeg_compressor* obj, uint32_t count, rows_at_once* work) {
  encoder_coef_buffer* buf = buffer_of(obj);
  const uint64_t words = stretch_words(obj);
  const uint64_t markers =
      obj->restart_interval == 0 ? 1 : blocks_in_imcu_row(obj, 0) / obj->restart_interval + 2;
  if (buf->stretch_count < count || buf->stretch_words < words || buf->stretch_markers < markers) {
    buf->stretches = alloc_small<huff_stretch>(obj, POOL_PER_IMAGE, count);
    for (uint32_t i = 0; i < count; i++) {
      bit_stretch& bits = buf->stretches[i].bits;
      bits.words = alloc_large<uint64_t>(obj, POOL_PER_IMAGE, words);
      bits.word_capacity = words;
      bits.markers = alloc_large<uint64_t>(obj, POOL_PER_IMAGE, markers);
      bits.marker_capacity = static_cast<uint32_t>(markers);
    }
    buf->stretch_count = count;
    buf->stretch_words = words;
    buf->stretch_markers = markers;
  }
  uint64_t mcus_before = 0;
  for (uint32_t i = 0; i < count; i++) {
    const uint32_t row = buf->imcu_row_index + i;
    int32_t predictors[MAX_SCAN_COMPONENTS];
    if (i > 0 && buf->records_only)
      std::memcpy(predictors, buf->recorded->rows[row - 1].last_dc, sizeof predictors);
    else if (i > 0)
      predictors_after(obj, work->rows[i - 1], row - 1, predictors);
    begin_stretch(obj, &buf->stretches[i], mcus_before, i > 0 ? predictors : nullptr);
    mcus_before += mcus_in_imcu_row(obj, row);
  }
  run_parallel(header_of(obj), count, code_row_apart, work);
  plan_stuffing(obj, buf->stretches, count);
  run_parallel(header_of(obj), count, stuff_row_apart, buf);
  reserve_sink_room(obj, joined_bytes(buf->stretches, count));
  // The stuffed bytes copied into the sink by the workers where they fit
  // there (fresh pages of a growing sink fault on every thread at once).
  uint8_t* places[kMaxStretches];
  if (place_stuffed(obj, buf->stretches, count, places)) {
    placed_stretches placed{buf->stretches, places};
    run_parallel(header_of(obj), count, copy_row_apart, &placed);
    take_placed(obj, buf->stretches, count);
    return;
  }
  for (uint32_t i = 0; i < count; i++) join_stretch(obj, &buf->stretches[i]);
}

// Blocks of an iMCU row of any scan: at most those of an interleaved one.
uint64_t most_blocks_in_imcu_row(jpeg_compressor* obj) {
  uint64_t blocks = 0;
  for (int32_t c = 0; c < obj->component_count; c++) {
    const jpeg_component* comp = &obj->components[c];
    blocks +=
        static_cast<uint64_t>(round_up(static_cast<int32_t>(comp->width_blocks), comp->h_factor)) *
        static_cast<uint32_t>(comp->v_factor);
  }
  return blocks;
}

uint64_t progressive_part_bytes(jpeg_compressor* obj) {
  const uint64_t blocks = most_blocks_in_imcu_row(obj);
  return sizeof(progressive_part) + (blocks * kMaxBlockBits / 64 + 2 + blocks + 2) * 8;
}

// Parts that already have their words.
uint32_t ready_progressive_parts(jpeg_compressor* obj) {
  const encoder_coef_buffer* buf = buffer_of(obj);
  uint32_t ready = 0;
  while (ready < buf->progressive_part_count && buf->progressive_parts[ready].bits.words != nullptr)
    ready++;
  return ready;
}

void code_progressive_row_apart(jpeg_object_header* view, void* context, uint32_t index) {
  const auto* work = static_cast<rows_at_once*>(context);
  encode_row_apart(reinterpret_cast<jpeg_compressor*>(view), work, index,
                   &work->buffer->progressive_parts[index].encoder);
}

// MCUs `from` to `to` - 1 of iMCU row `row` (given by its block rows)
// through the object's encoder, in order, or with `carrier` through that
// part's (see carry_part_mcu): the MCU it stopped at (`to` when all went).
uint64_t encode_mcus(jpeg_compressor* obj, const block_rows* rows, uint32_t row, uint64_t from,
                     uint64_t to, progressive_part* carrier) {
  const uint64_t across = obj->mcus_per_row;
  for (uint64_t m = from; m < to; m++) {
    gather_mcu(obj, rows, row, static_cast<int32_t>(m / across), static_cast<uint32_t>(m % across));
    coef_block* const* blocks = buffer_of(obj)->mcu_block_ptrs;
    if (carrier == nullptr)
      obj->entropy->encode_mcu_blocks(obj, blocks);
    else if (!carry_part_mcu(obj, carrier, blocks))
      return m;
  }
  return to;
}

void stuff_part_apart(jpeg_object_header* view, void* context, uint32_t index) {
  stuff_stretch(reinterpret_cast<jpeg_compressor*>(view),
                static_cast<bit_stretch**>(context)[index]);
}

// The `count` stretches stuffed apart on the workers and written in order
// after the progressive encoder's pending bits.
void write_stuffed(jpeg_compressor* obj, bit_stretch** stretches, uint32_t count) {
  auto* enc = static_cast<progressive_encoder*>(obj->entropy);
  int32_t carry_count = pending_bit_count(enc->writer);
  uint64_t carry = enc->writer.acc & ((uint64_t{1} << carry_count) - 1);
  for (uint32_t i = 0; i < count; i++) plan_stuffing(stretches[i], carry, carry_count);
  run_parallel(header_of(obj), count, stuff_part_apart, stretches);
  open_output(enc->output, obj, true);
  resync_writer(enc->writer);
  for (uint32_t i = 0; i < count; i++) {
    write_stretch(enc->writer, stretches[i]);
    flush_whole_bytes(enc->writer);
  }
  sync_output(enc->writer);
  commit_sink(enc->output);
}

// Joins the parts of an output pass with their bits stuffed apart: the MCUs
// a part skipped go to the carrier before it (see carry_part_mcu); where a
// carrier runs out of room, the rest of the parts join as below.
uint32_t join_parts_stuffed(jpeg_compressor* obj, uint32_t count, rows_at_once* work,
                            uint64_t* coded) {
  encoder_coef_buffer* buf = buffer_of(obj);
  progressive_part* parts = buf->progressive_parts;
  bit_stretch* with_bits[kMaxCountedRows];
  // The first part starts where the encoder stands and skips nothing.
  progressive_part* carrier = &parts[0];
  uint32_t n = 0;
  with_bits[n++] = &carrier->bits;
  uint32_t i = 1;
  *coded = 0;
  for (; i < count; i++) {
    progressive_part* part = &parts[i];
    *coded =
        encode_mcus(obj, work->rows[i], buf->imcu_row_index + i, 0, part->mcus_skipped, carrier);
    if (*coded < part->mcus_skipped) break;
    if (part->seeking) continue;  // the whole row joined the carrier's run
    flush_part_run(obj, carrier);
    carrier = part;
    with_bits[n++] = &part->bits;
    *coded = 0;
  }
  write_stuffed(obj, with_bits, n);
  take_part_state(obj, carrier);
  return i;
}

void code_progressive_rows_apart(jpeg_compressor* obj, uint32_t count, rows_at_once* work) {
  encoder_coef_buffer* buf = buffer_of(obj);
  if (buf->progressive_part_count < count) {
    // More parts than before: the words the earlier ones have stay theirs.
    progressive_part* parts = alloc_large<progressive_part>(obj, POOL_PER_IMAGE, count);
    for (uint32_t i = 0; i < count; i++)
      parts[i].bits =
          i < buf->progressive_part_count ? buf->progressive_parts[i].bits : bit_stretch{};
    buf->progressive_parts = parts;
    buf->progressive_part_count = count;
  }
  // Statistics need no words: the first output pass brings them.
  if (progressive_part_writes(obj)) {
    const uint64_t blocks = most_blocks_in_imcu_row(obj);
    const uint64_t words = blocks * kMaxBlockBits / 64 + 2;
    const uint64_t markers = blocks + 2;
    for (uint32_t i = 0; i < count; i++) {
      bit_stretch& bits = buf->progressive_parts[i].bits;
      if (bits.words != nullptr) continue;
      bits.words = alloc_large<uint64_t>(obj, POOL_PER_IMAGE, words);
      bits.word_capacity = words;
      bits.markers = alloc_large<uint64_t>(obj, POOL_PER_IMAGE, markers);
      bits.marker_capacity = static_cast<uint32_t>(markers);
    }
  }
  uint64_t mcus_before = 0;
  for (uint32_t i = 0; i < count; i++) {
    const uint32_t row = buf->imcu_row_index + i;
    int32_t predictors[MAX_SCAN_COMPONENTS];
    if (i > 0) predictors_after(obj, work->rows[i - 1], row - 1, predictors);
    begin_progressive_part(obj, &buf->progressive_parts[i], mcus_before,
                           i > 0 ? predictors : nullptr);
    mcus_before += mcus_in_imcu_row(obj, row);
  }
  run_parallel(header_of(obj), count, code_progressive_row_apart, work);
  uint32_t joined = 0;
  uint64_t coded = 0;  // MCUs of the first part not joined that are coded
  if (progressive_part_writes(obj)) joined = join_parts_stuffed(obj, count, work, &coded);
  for (uint32_t i = joined; i < count; i++) {
    progressive_part* part = &buf->progressive_parts[i];
    encode_mcus(obj, work->rows[i], buf->imcu_row_index + i, i == joined ? coded : 0,
                part->mcus_skipped, nullptr);
    join_progressive_part(obj, part);
    coded = 0;
  }
}

bool encode_rows_at_once(jpeg_compressor* obj, uint32_t count, const block_rows* const* rows) {
  encoder_coef_buffer* buf = buffer_of(obj);
  rows_at_once work{buf, rows};
  if (count >= 2 && progressive_parts_possible(obj)) {
    code_progressive_rows_apart(obj, count, &work);
  } else if (count >= 2 && counts_apart_possible(obj)) {
    count_rows_apart(obj, count, &work);
  } else if (count >= 2 && stretches_possible(obj)) {
    code_rows_apart(obj, count, &work);
  } else {
    for (uint32_t i = 0; i < count; i++)
      if (!encode_from_rows(obj, rows[i])) return false;
    return true;
  }
  buf->imcu_row_index += count;
  reset_imcu_row_state(obj);
  return true;
}

bool encode_transformed_rows(jpeg_compressor* obj, uint32_t count, const block_rows* const* rows) {
  return encode_rows_at_once(obj, count, rows);
}

// The symbols a row can record at most: every block's and a marker per MCU.
uint64_t most_row_symbols(jpeg_compressor* obj) {
  return blocks_in_imcu_row(obj, 0) * kMaxBlockSymbols + mcus_in_imcu_row(obj, 0) + 1;
}

// The store holds 16 words a block, half the bytes of the coefficients (a
// photo at quality 90 records about 8; noise at quality 100 up to 65), so
// the output pass reads at most half of what it would read from them.
// Within a quarter of what the memory limit leaves, like the other
// speed-ups; none where that is not one row and a scratch per thread.
constexpr uint64_t kStoreSymbolsPerBlock = BLOCK_AREA / 4;

void allocate_recorded_rows(jpeg_compressor* obj) {
  encoder_coef_buffer* buf = buffer_of(obj);
  const auto threads = static_cast<uint32_t>(worker_threads(header_of(obj)));
  const uint64_t row_words = most_row_symbols(obj);
  const uint64_t fixed = sizeof(recorded_rows) + uint64_t{obj->imcu_rows} * sizeof(recorded_row) +
                         uint64_t{threads} * (sizeof(symbol_scratch) + row_words * 4);
  const uint64_t allowed = allocator_bytes_allowed(header_of(obj)) / 4;
  uint64_t words = blocks_in_imcu_row(obj, 0) * obj->imcu_rows * kStoreSymbolsPerBlock;
  if (allowed < fixed + row_words * 4) return;
  words = std::min(words, (allowed - fixed) / 4);
  auto* rec = alloc_small<recorded_rows>(obj, POOL_PER_IMAGE);
  new (&rec->used) std::atomic<uint64_t>(0);
  rec->rows = alloc_large<recorded_row>(obj, POOL_PER_IMAGE, obj->imcu_rows);
  for (uint32_t i = 0; i < obj->imcu_rows; i++) rec->rows[i].symbols = nullptr;
  rec->store = alloc_large<uint32_t>(obj, POOL_PER_IMAGE, words);
  rec->capacity = words;
  advise_large_pages(rec->store, words * sizeof(uint32_t));
  rec->scratch = alloc_large<symbol_scratch>(obj, POOL_PER_IMAGE, threads);
  for (uint32_t i = 0; i < threads; i++) {
    new (&rec->scratch[i].taken) std::atomic<bool>(false);
    rec->scratch[i].symbols = alloc_large<uint32_t>(obj, POOL_PER_IMAGE, row_words);
    rec->scratch[i].counts = nullptr;
    for (block_rows& rows : rec->scratch[i].coefficients) rows = nullptr;
  }
  rec->scratch_count = threads;
  buf->recorded = rec;
}

// Moves the symbols `part` recorded for iMCU row `imcu_row` to the store,
// where they fit, and leaves the part pointing at them for merging.
void store_recorded_row(recorded_rows* rec, huff_counts_apart* part, uint32_t imcu_row,
                        int32_t scan_components) {
  const auto count = static_cast<uint64_t>(part->next - part->symbols);
  const uint64_t at = rec->used.fetch_add(count, std::memory_order_relaxed);
  recorded_row* row = &rec->rows[imcu_row];
  if (at + count > rec->capacity) {
    row->symbols = nullptr;
  } else {
    std::memcpy(rec->store + at, part->symbols, count * sizeof(uint32_t));
    row->symbols = rec->store + at;
    row->count = count;
    for (int32_t ci = 0; ci < scan_components; ci++)
      row->last_dc[ci] = part->encoder.dc_predictor[ci];
  }
  part->symbols = row->symbols;
}

// Words of the store an iMCU row's coefficients take (every component's
// block rows, padded to whole MCUs), and the room of each row beside
// them: its place starts on a cache line.
uint64_t row_coefficient_words(jpeg_compressor* obj) {
  return most_blocks_in_imcu_row(obj) * (BLOCK_AREA / 2);  // two coefficients a word
}
constexpr uint64_t kRowAlignWords = 16;

// Records only: moves the row's record to the store, or its coefficients
// where they are the smaller, from the rows of `scratch`.
void keep_row(jpeg_compressor* obj, recorded_rows* rec, huff_counts_apart* part, uint32_t imcu_row,
              const symbol_scratch* scratch) {
  const auto count = static_cast<uint64_t>(part->next - part->symbols);
  const uint64_t coefficient_words = row_coefficient_words(obj);
  const uint64_t words = std::min(count, coefficient_words);
  const uint64_t at = rec->used.fetch_add(
      (words + kRowAlignWords - 1) / kRowAlignWords * kRowAlignWords, std::memory_order_relaxed);
  recorded_row* row = &rec->rows[imcu_row];
  uint32_t* place = rec->store + at;
  if (count <= coefficient_words) {
    std::memcpy(place, part->symbols, count * sizeof(uint32_t));
    row->symbols = place;
    row->count = count;
  } else {
    auto* blocks = reinterpret_cast<coef_block*>(place);
    for (int32_t c = 0; c < obj->component_count; c++) {
      const jpeg_component* comp = &obj->components[c];
      const auto width =
          static_cast<size_t>(round_up(static_cast<int32_t>(comp->width_blocks), comp->h_factor));
      for (int32_t r = 0; r < comp->v_factor; r++) {
        std::memcpy(blocks, scratch->coefficients[c][r], width * sizeof(coef_block));
        row->coefficients[c][r] = blocks;
        blocks += width;
      }
    }
    row->symbols = nullptr;
  }
  for (int32_t ci = 0; ci < obj->scan_component_count; ci++)
    row->last_dc[ci] = part->encoder.dc_predictor[ci];
  part->symbols = row->symbols;
}

// Statistics are counted apart from the rows before (see
// huff_counts_apart), so each row can be counted as soon as it is
// transformed, while its coefficients are still in the cache.
bool begin_rows_apart(jpeg_compressor* obj, uint32_t count, const block_rows* const* rows) {
  encoder_coef_buffer* buf = buffer_of(obj);
  // Records only: every row is recorded in its job, however few there are.
  if ((count < 2 && !buf->records_only) || !counts_apart_possible(obj)) return false;
  begin_counting_rows(obj, count);
  buf->rows_apart = rows;
  if (buf->record_symbols && buf->recorded == nullptr) allocate_recorded_rows(obj);
  return true;
}

void entropy_row_apart(jpeg_compressor* view, uint32_t index) {
  encoder_coef_buffer* buf = buffer_of(view);
  const rows_at_once work{buf, buf->rows_apart};
  huff_counts_apart* part = &buf->parts[index];
  recorded_rows* rec = buf->record_symbols ? buf->recorded : nullptr;
  if (rec == nullptr) {
    encode_row_apart(view, &work, index, &part->encoder);
    return;
  }
  const uint32_t imcu_row = buf->imcu_row_index + index;
  symbol_scratch* scratch = buf->records_only ? rec->rows[imcu_row].scratch : take_scratch(rec);
  record_counts_apart(part, scratch->symbols);
  if (buf->records_only) count_apart_into(part, scratch->counts);
  encode_row_apart(view, &work, index, &part->encoder);
  if (buf->records_only)
    keep_row(view, rec, part, imcu_row, scratch);
  else
    store_recorded_row(rec, part, imcu_row, view->scan_component_count);
  scratch->taken.store(false, std::memory_order_release);
}

bool end_rows_apart(jpeg_compressor* obj, uint32_t count) {
  encoder_coef_buffer* buf = buffer_of(obj);
  for (uint32_t i = 0; i < count; i++) merge_counts_apart(obj, &buf->parts[i]);
  if (buf->records_only)
    for (uint32_t i = 0; i < buf->recorded->scratch_count; i++)
      add_counts(obj, buf->recorded->scratch[i].counts);
  buf->rows_apart = nullptr;
  buf->imcu_row_index += count;
  reset_imcu_row_state(obj);
  return true;
}

uint32_t saved_rows_at_once(jpeg_compressor* obj) {
  const auto threads = static_cast<uint32_t>(worker_threads(header_of(obj)));
  if (threads <= 1) return 1;
  uint64_t by_memory;
  // Counting keeps no output per row, only a record: a pass in a batch or
  // two, as the memory limit allows.
  const bool counting =
      progressive_parts_possible(obj) ? !progressive_part_writes(obj) : counts_apart_possible(obj);
  if (counting) {
    const uint64_t record = std::max(sizeof(progressive_part), sizeof(huff_counts_apart));
    by_memory = allocator_bytes_allowed(header_of(obj)) / 4 / record;
    if (by_memory < 2) return 1;
    return static_cast<uint32_t>(std::min<uint64_t>(kMaxCountedRows, by_memory));
  }
  if (progressive_parts_possible(obj)) {
    // The parts last for the image, sized for its largest iMCU row; under
    // a memory limit new ones take at most a quarter of what is left, and rows
    // go one at a time (the same bytes) when that is not two parts.
    const uint32_t ready = ready_progressive_parts(obj);
    const uint64_t part = progressive_part_bytes(obj);
    by_memory = std::min<uint64_t>(std::max<uint64_t>(kMaxStretchBytes / part, ready),
                                   ready + allocator_bytes_allowed(header_of(obj)) / 4 / part);
    if (by_memory < 2) return 1;
    // A scan's rows are cheap to code, so the batches are as long as memory
    // allows: fewer handovers to the workers, and a join per batch.
    return static_cast<uint32_t>(std::min<uint64_t>(kMaxStretches, by_memory));
  } else if (stretches_possible(obj) || counts_apart_possible(obj)) {
    // Stretches are a speed-up only: they take at most a quarter of what the
    // memory limit leaves, and none (one row at a time, as one thread codes)
    // where two do not fit.
    const uint64_t row_bytes =
        stretch_words(obj) * sizeof(uint64_t) + sizeof(huff_counts_apart) + sizeof(huff_stretch);
    const uint64_t by_limit = allocator_bytes_allowed(header_of(obj)) / 4 / row_bytes;
    if (by_limit < 2) return 1;
    by_memory =
        std::min<uint64_t>(kMaxStretchBytes / (stretch_words(obj) * sizeof(uint64_t)), by_limit);
  } else {
    return 1;
  }
  // Long batches: fewer handovers to the workers, each waiting for the
  // slowest row.
  const uint64_t rows = std::min<uint64_t>(kMaxStretches, by_memory);
  return static_cast<uint32_t>(std::max<uint64_t>(rows, 1));
}

// A pass over `count` saved iMCU rows.
bool compress_saved_rows(jpeg_compressor* obj, uint32_t count) {
  block_rows storage[kMaxCountedRows][MAX_COMPONENTS];
  const block_rows* rows[kMaxCountedRows];
  encoder_coef_buffer* buf = buffer_of(obj);
  while (count > 0) {
    const uint32_t n = std::min(count, kMaxCountedRows);
    for (uint32_t i = 0; i < n; i++) {
      // Records only: the rows kept as coefficients have their block rows.
      if (buf->records_only) {
        rows[i] = buf->recorded->rows[buf->imcu_row_index + i].coefficients;
        continue;
      }
      access_saved_row(obj, buf->imcu_row_index + i, storage[i]);
      rows[i] = storage[i];
    }
    if (!encode_rows_at_once(obj, n, rows)) return false;
    count -= n;
  }
  return true;
}

// The main pass is the first to write the whole-image arrays, fresh memory
// that every first touch of a page costs a fault; bands of rows on several
// threads fault at once into the same page tables and wait for each other.
// Asked for large pages the system faults a fraction as often (one thread
// faults alone and is left as it was). A hint on
// the arrays' own span (each array is one block of rows), never a change
// of what they hold.
void advise_array_memory(jpeg_compressor* obj) {
  encoder_coef_buffer* buf = buffer_of(obj);
  for (int32_t c = 0; c < obj->component_count; c++) {
    const jpeg_component* comp = &obj->components[c];
    const auto v = static_cast<uint32_t>(comp->v_factor);
    block_rows rows =
        obj->allocator->access_block_array(header_of(obj), buf->block_arrays[c], 0, v, 1);
    const auto width =
        static_cast<size_t>(round_up(static_cast<int32_t>(comp->width_blocks), comp->h_factor));
    const auto height =
        static_cast<size_t>(round_up(static_cast<int32_t>(comp->height_blocks), comp->v_factor));
    advise_large_pages(rows[0], width * height * sizeof(coef_block));
  }
}

void setup_pass(jpeg_compressor* obj, buffer_mode mode) {
  encoder_coef_buffer* buf = buffer_of(obj);
  // The caller's arrays are only read.
  if (buf->edge_blocks != nullptr && mode != BUF_CRANK_OUTPUT) {
    raise_error(obj, msg::bad_buffer_mode);
    return;
  }
  buf->imcu_row_index = 0;
  reset_imcu_row_state(obj);
  const bool whole_image = buf->block_arrays[0] != nullptr || buf->records_only;
  // What the main pass records serves the output pass right after it, the
  // only pass that sees the same coefficients through the same scan (an
  // output pass after a statistics pass comes later, after any change).
  buf->code_recorded = mode == BUF_CRANK_OUTPUT && buf->record_symbols && buf->recorded != nullptr;
  buf->record_symbols = mode == BUF_SAVE_AND_PASS && worker_threads(header_of(obj)) > 1;
  switch (mode) {
    case BUF_PASS_THROUGH:
      if (whole_image) raise_error(obj, msg::bad_buffer_mode);
      buf->compress_rows = compress_single_pass;
      break;
    case BUF_SAVE_AND_PASS:
      if (!whole_image) raise_error(obj, msg::bad_buffer_mode);
      // Records only: the rows go through bands, never one at a time.
      buf->compress_rows = buf->records_only ? compress_single_pass : compress_and_save;
      if (worker_threads(header_of(obj)) > 1 && !buf->records_only) advise_array_memory(obj);
      break;
    case BUF_CRANK_OUTPUT:
      if (!whole_image) raise_error(obj, msg::bad_buffer_mode);
      buf->compress_rows = compress_from_saved;
      break;
    default:
      raise_error(obj, msg::bad_buffer_mode);
      break;
  }
}

}  // namespace

uint64_t entropy_row_bytes(jpeg_compressor* obj, bool writes) {
  const uint64_t records = std::max(sizeof(huff_counts_apart), sizeof(progressive_part));
  // Before the scan's geometry is known: sized for an interleaved row.
  const uint64_t words = most_blocks_in_imcu_row(obj) * kMaxBlockBits / 64 + 2;
  return writes ? records + sizeof(huff_stretch) + words * sizeof(uint64_t) : records;
}

namespace {

encoder_coef_buffer* new_coef_buffer(jpeg_compressor* obj) {
  encoder_coef_buffer* buf = alloc_small<encoder_coef_buffer>(obj, POOL_PER_IMAGE);
  obj->coef_buffer = buf;
  buf->setup_pass = setup_pass;
  buf->compress_rows = compress_single_pass;
  buf->access_imcu_row = access_imcu_row;
  buf->transform_imcu_row = transform_imcu_row;
  buf->encode_transformed_rows = encode_transformed_rows;
  buf->begin_rows_apart = begin_rows_apart;
  buf->entropy_row_apart = entropy_row_apart;
  buf->end_rows_apart = end_rows_apart;
  buf->rows_apart = nullptr;
  buf->parts = nullptr;
  buf->parts_allocated = 0;
  buf->saved_rows_at_once = saved_rows_at_once;
  buf->compress_saved_rows = compress_saved_rows;
  buf->stretches = nullptr;
  buf->stretch_count = 0;
  buf->stretch_words = 0;
  buf->stretch_markers = 0;
  buf->progressive_parts = nullptr;
  buf->progressive_part_count = 0;
  buf->recorded = nullptr;
  buf->records_only = false;
  buf->record_symbols = false;
  buf->code_recorded = false;
  buf->imcu_row_index = 0;
  buf->resume_mcu_column = 0;
  buf->resume_mcu_row = 0;
  buf->mcu_rows_in_imcu = 0;
  buf->edge_blocks = nullptr;
  for (int32_t i = 0; i < MAX_COMPONENTS; i++) buf->block_arrays[i] = nullptr;
  return buf;
}

void request_whole_image(jpeg_compressor* obj) {
  encoder_coef_buffer* buf = buffer_of(obj);
  jpeg_object_header* h = header_of(obj);
  for (int32_t c = 0; c < obj->component_count; c++) {
    const jpeg_component* comp = &obj->components[c];
    const auto width =
        static_cast<uint32_t>(round_up(static_cast<int32_t>(comp->width_blocks), comp->h_factor));
    const auto height =
        static_cast<uint32_t>(round_up(static_cast<int32_t>(comp->height_blocks), comp->v_factor));
    buf->block_arrays[c] = obj->allocator->request_block_array(
        h, POOL_PER_IMAGE, 0, width, height, static_cast<uint32_t>(comp->v_factor));
  }
}

// Records only (see symbol_scratch): where a single sequential Huffman scan
// is counted before it is coded, on several threads, at the standard
// effort (which decides blocks again over the whole image).
// The records-only storage: a store that holds what the arrays would (and
// the rows' alignment), each thread's scratch with its coefficient rows,
// and the rows' records. Like the other speed-ups beside the store, the
// scratches and records take at most a quarter of what the memory limit
// leaves; false (nothing taken) where they would not fit.
bool allocate_records_only(jpeg_compressor* obj) {
  encoder_coef_buffer* buf = buffer_of(obj);
  jpeg_object_header* h = header_of(obj);
  const auto threads = static_cast<uint32_t>(worker_threads(h));
  const uint64_t rows = obj->imcu_rows;
  uint32_t block_rows_per_row = 0;
  for (int32_t c = 0; c < obj->component_count; c++)
    block_rows_per_row += static_cast<uint32_t>(obj->components[c].v_factor);
  // Before the scan's geometry: the most a row records, a marker per MCU
  // at most (an MCU has a block at least).
  const uint64_t row_words = most_blocks_in_imcu_row(obj) * (kMaxBlockSymbols + 1) + 1;
  const uint64_t store_words = rows * (row_coefficient_words(obj) + kRowAlignWords);
  const uint64_t beside =
      sizeof(recorded_rows) +
      rows * (sizeof(recorded_row) + block_rows_per_row * sizeof(block_row)) +
      uint64_t{threads} *
          (sizeof(symbol_scratch) + row_words * sizeof(uint32_t) +
           2 * HUFF_SLOTS * sizeof(int32_t[257]) + row_coefficient_words(obj) * sizeof(uint32_t) +
           block_rows_per_row * sizeof(block_row) + 64 * MAX_COMPONENTS);
  const uint64_t allowed = allocator_bytes_allowed(h);
  const uint64_t store_bytes = store_words * sizeof(uint32_t);
  if (allowed < store_bytes || (allowed - store_bytes) / 4 < beside) return false;
  auto* rec = alloc_small<recorded_rows>(obj, POOL_PER_IMAGE);
  new (&rec->used) std::atomic<uint64_t>(0);
  // In small pages: the jobs fill it together from one end, where each
  // large page's first write would have them all wait for its clearing.
  rec->store = alloc_large<uint32_t>(obj, POOL_PER_IMAGE, store_words);
  rec->capacity = store_words;
  rec->rows = alloc_large<recorded_row>(obj, POOL_PER_IMAGE, rows);
  auto* pointers = alloc_large<block_row>(obj, POOL_PER_IMAGE, rows * block_rows_per_row);
  for (uint64_t i = 0; i < rows; i++) {
    recorded_row& row = rec->rows[i];
    row.symbols = nullptr;
    row.count = 0;
    row.scratch = nullptr;
    for (int32_t c = 0; c < MAX_COMPONENTS; c++) row.coefficients[c] = nullptr;
    for (int32_t c = 0; c < obj->component_count; c++) {
      row.coefficients[c] = pointers;
      pointers += obj->components[c].v_factor;
    }
  }
  rec->scratch = alloc_large<symbol_scratch>(obj, POOL_PER_IMAGE, threads);
  for (uint32_t i = 0; i < threads; i++) {
    symbol_scratch& scratch = rec->scratch[i];
    new (&scratch.taken) std::atomic<bool>(false);
    scratch.symbols = alloc_large<uint32_t>(obj, POOL_PER_IMAGE, row_words);
    scratch.counts = alloc_large<int32_t[257]>(obj, POOL_PER_IMAGE, 2 * HUFF_SLOTS);
    zero_fill(scratch.counts, 2 * HUFF_SLOTS * sizeof(int32_t[257]));
    for (int32_t c = 0; c < MAX_COMPONENTS; c++) scratch.coefficients[c] = nullptr;
    for (int32_t c = 0; c < obj->component_count; c++) {
      const jpeg_component* comp = &obj->components[c];
      scratch.coefficients[c] = obj->allocator->get_block_rows(
          h, POOL_PER_IMAGE,
          static_cast<uint32_t>(round_up(static_cast<int32_t>(comp->width_blocks), comp->h_factor)),
          static_cast<uint32_t>(comp->v_factor));
    }
  }
  rec->scratch_count = threads;
  buf->recorded = rec;
  return true;
}

bool records_only_possible(jpeg_compressor* obj) {
  return worker_threads(header_of(obj)) > 1 && obj->scan_count == 1 && !obj->progressive &&
         obj->optimize_huffman && !obj->use_arithmetic && obj->precision <= 8 &&
         obj->rd == nullptr && !obj->raw_input;
}

}  // namespace

void create_encoder_coef_buffer(jpeg_compressor* obj, bool whole_image_needed) {
  encoder_coef_buffer* buf = new_coef_buffer(obj);
  if (whole_image_needed) {
    for (int32_t i = 0; i < MAX_MCU_BLOCKS; i++) buf->mcu_block_ptrs[i] = nullptr;
    // Decided once the stages know whether the rows go through bands.
    if (records_only_possible(obj))
      buf->records_only = true;
    else
      request_whole_image(obj);
  } else {
    coef_block* scratch = alloc_large<coef_block>(obj, POOL_PER_IMAGE, MAX_MCU_BLOCKS);
    for (int32_t i = 0; i < MAX_MCU_BLOCKS; i++) buf->mcu_block_ptrs[i] = scratch + i;
  }
}

void settle_coefficient_storage(jpeg_compressor* obj, bool banded) {
  encoder_coef_buffer* buf = buffer_of(obj);
  if (!buf->records_only) return;
  if (banded && allocate_records_only(obj)) return;
  buf->records_only = false;
  request_whole_image(obj);
}

void create_encoder_coef_buffer_over(jpeg_compressor* obj, virt_block_array* arrays) {
  encoder_coef_buffer* buf = new_coef_buffer(obj);
  for (int32_t c = 0; c < obj->component_count; c++) buf->block_arrays[c] = arrays[c];
  for (int32_t i = 0; i < MAX_MCU_BLOCKS; i++) buf->mcu_block_ptrs[i] = nullptr;
  // A set of dummies for the rows coded in order and one for each row of a
  // batch coded apart; only their DC is ever written.
  const uint32_t sets = worker_threads(header_of(obj)) > 1 ? kMaxCountedRows + 1 : 1;
  const size_t blocks = size_t{sets} * MAX_MCU_BLOCKS;
  buf->edge_blocks = alloc_large<coef_block>(obj, POOL_PER_IMAGE, blocks);
  zero_fill(buf->edge_blocks, blocks * sizeof(coef_block));
}

}  // namespace tessera
