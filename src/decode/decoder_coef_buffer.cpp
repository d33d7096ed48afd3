// Decoder coefficient buffer. Single-pass: one MCU of blocks, decoded and
// inverse-transformed straight into the main buffer's rows. Whole-image: one
// virtual block array per component, filled scan by scan and read back per
// output pass, optionally with interblock smoothing of incomplete
// progressive images.
#include "decode/decoder_coef_buffer.h"

#include "decode/huff_decoder.h"
#include "decode/idct.h"
#include "decode/input_controller.h"
#include "decode/marker_reader.h"
#include "decode/parallel_scans.h"
#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/scan_geometry.h"
#include "frame/utils.h"

namespace tessera {

namespace {

// Progress entries latched per component for smoothing: 1..5 are used.
constexpr int32_t kLatchedPerComponent = 6;

struct decoder_coef_state {
  decoder_coef_buffer pub;
  uint32_t mcu_column;      // resume point after a suspension
  int32_t mcu_row_in_imcu;  // resume point after a suspension
  int32_t mcu_rows_per_imcu;
  coef_block* mcu_block_ptrs[MAX_MCU_BLOCKS];
  virt_block_array component_arrays[MAX_COMPONENTS];
  int32_t* latched_progress;  // component_count x 6, or null
  // Scans decoded ahead on the workers (null when not), once tried.
  scans_ahead* ahead;
  bool ahead_tried;
};

decoder_coef_state* state_of(jpeg_decompressor* obj) {
  return reinterpret_cast<decoder_coef_state*>(obj->coef_buffer);
}

void begin_input_imcu_row(jpeg_decompressor* obj) {
  decoder_coef_state* self = state_of(obj);
  self->mcu_rows_per_imcu = mcu_rows_in_imcu_row(obj, obj->input_imcu_row);
  self->mcu_column = 0;
  self->mcu_row_in_imcu = 0;
}

void begin_input_scan(jpeg_decompressor* obj) {
  obj->input_imcu_row = 0;
  begin_input_imcu_row(obj);
}

// Advances input past the iMCU row just finished.
int32_t finish_input_imcu_row(jpeg_decompressor* obj) {
  if (++obj->input_imcu_row < obj->imcu_rows) {
    begin_input_imcu_row(obj);
    return INPUT_ROW_COMPLETED;
  }
  obj->input_ctl->end_input_scan(obj);
  return INPUT_SCAN_COMPLETED;
}

// ---- Single-pass arrangement ----

int32_t consume_nothing(jpeg_decompressor*) { return INPUT_SUSPENDED; }

int32_t decompress_single_pass(jpeg_decompressor* obj, sample_planes output) {
  decoder_coef_state* self = state_of(obj);
  const uint32_t last_mcu_col = obj->mcus_per_row - 1;
  const bool last_imcu_row = obj->input_imcu_row >= obj->imcu_rows - 1;
  const idct_kernel* kernels = obj->idct->idct_method;

  for (int32_t y = self->mcu_row_in_imcu; y < self->mcu_rows_per_imcu; ++y) {
    for (uint32_t x = self->mcu_column; x <= last_mcu_col; ++x) {
      // Only coded coefficients are written, so the blocks start cleared.
      zero_fill(self->mcu_block_ptrs[0],
                static_cast<size_t>(obj->blocks_per_mcu) * sizeof(coef_block));
      if (!obj->entropy->decode_mcu_blocks(obj, self->mcu_block_ptrs)) {
        self->mcu_row_in_imcu = y;
        self->mcu_column = x;
        return INPUT_SUSPENDED;
      }
      count_work(obj, static_cast<uint32_t>(obj->blocks_per_mcu));
      // Dummy blocks right of last_col_blocks and below last_row_blocks are
      // decoded but never transformed.
      int32_t b = 0;
      for (int32_t ci = 0; ci < obj->scan_component_count; ++ci) {
        const jpeg_component* comp = obj->scan_components[ci];
        if (!comp->needed) {
          b += comp->mcu_blocks;
          continue;
        }
        const idct_kernel kernel = kernels[comp->index];
        const int32_t useful = x < last_mcu_col ? comp->mcu_width : comp->last_col_blocks;
        const uint32_t size = static_cast<uint32_t>(comp->scaled_block);
        sample_rows rows = output[comp->index] + static_cast<uint32_t>(y) * size;
        const uint32_t start = x * static_cast<uint32_t>(comp->mcu_width_samples);
        for (int32_t r = 0; r < comp->mcu_height; ++r) {
          if (!last_imcu_row || y + r < comp->last_row_blocks) {
            uint32_t col = start;
            for (int32_t i = 0; i < useful; ++i, col += size)
              kernel(obj, comp, *self->mcu_block_ptrs[b + i], rows, col);
          }
          b += comp->mcu_width;
          rows += size;
        }
      }
    }
    self->mcu_column = 0;
  }
  ++obj->output_imcu_row;
  return finish_input_imcu_row(obj);
}

// ---- Whole-image arrangement ----

// One iMCU row of the scan into `buffers` (per scan component). A single
// pass decodes every MCU, as decompress_single_pass does: only the arrays
// of a multi-scan image may skip what leaves them unchanged.
int32_t consume_into(jpeg_decompressor* obj, block_rows* buffers, bool single_pass) {
  decoder_coef_state* self = state_of(obj);
  coef_block* blocks[MAX_MCU_BLOCKS];

  // Once a scan's data has run out, and no restart marker can bring more
  // (there are no restart intervals, or the data ended at a marker that is
  // not one), its remaining MCUs add nothing (blocks are never cleared
  // here): they are skipped, so that a file of many empty scans costs per
  // row, not per block.
  const bool nothing_left = !single_pass && obj->entropy->data_exhausted &&
                            (obj->restart_interval == 0 || scan_data_ended(obj));
  // In a scan of one component the entropy decoder may pass over a stretch
  // of blocks it would leave unchanged (an end-of-band run over empty
  // blocks) in one step.
  const auto pass =
      !single_pass && obj->scan_component_count == 1 ? obj->entropy->pass_blocks : nullptr;
  const uint32_t first_block_row =
      obj->input_imcu_row * static_cast<uint32_t>(obj->scan_components[0]->v_factor);
  // Blocks are not cleared: the arrays start zeroed and progressive scans
  // add to what earlier scans stored.
  for (int32_t y = self->mcu_row_in_imcu; y < self->mcu_rows_per_imcu && !nothing_left; ++y) {
    for (uint32_t x = self->mcu_column; x < obj->mcus_per_row; ++x) {
      if (pass != nullptr) {
        x += pass(obj, first_block_row + static_cast<uint32_t>(y), x, obj->mcus_per_row - x);
        if (x == obj->mcus_per_row) break;
      }
      int32_t n = 0;
      for (int32_t ci = 0; ci < obj->scan_component_count; ++ci) {
        const jpeg_component* comp = obj->scan_components[ci];
        const uint32_t start = x * static_cast<uint32_t>(comp->mcu_width);
        for (int32_t r = 0; r < comp->mcu_height; ++r) {
          block_row row = buffers[ci][y + r] + start;
          for (int32_t i = 0; i < comp->mcu_width; ++i) blocks[n++] = row + i;
        }
      }
      // Only coded coefficients are written: a single pass clears each MCU
      // as it decodes it (the arrays start zeroed and add scan to scan).
      if (single_pass)
        for (int32_t i = 0; i < n; ++i) zero_fill(blocks[i], sizeof(coef_block));
      if (!obj->entropy->decode_mcu_blocks(obj, blocks)) {
        self->mcu_row_in_imcu = y;
        self->mcu_column = x;
        return INPUT_SUSPENDED;
      }
      count_work(obj, static_cast<uint32_t>(obj->blocks_per_mcu));
    }
    self->mcu_column = 0;
  }
  return finish_input_imcu_row(obj);
}

int32_t consume_into_arrays(jpeg_decompressor* obj) {
  decoder_coef_state* self = state_of(obj);
  if (obj->input_imcu_row == 0 && self->mcu_row_in_imcu == 0 && self->mcu_column == 0) {
    if (!self->ahead_tried) {
      self->ahead_tried = true;
      self->ahead = decode_scans_ahead(obj, self->component_arrays);
      self->pub.scans_decoded_ahead = scans_ahead_jobs(self->ahead);
    }
    if (self->ahead != nullptr && take_scan_decoded_ahead(obj, self->ahead)) {
      obj->input_imcu_row = obj->imcu_rows;
      obj->input_ctl->end_input_scan(obj);
      return INPUT_SCAN_COMPLETED;
    }
  }
  block_rows buffers[MAX_SCAN_COMPONENTS];
  for (int32_t ci = 0; ci < obj->scan_component_count; ++ci) {
    const jpeg_component* comp = obj->scan_components[ci];
    const uint32_t v = static_cast<uint32_t>(comp->v_factor);
    buffers[ci] = obj->allocator->access_block_array(
        header_of(obj), self->component_arrays[comp->index], obj->input_imcu_row * v, v, true);
  }
  return consume_into(obj, buffers, false);
}

int32_t consume_into_rows(jpeg_decompressor* obj, block_rows* rows) {
  block_rows buffers[MAX_SCAN_COMPONENTS];
  for (int32_t ci = 0; ci < obj->scan_component_count; ++ci)
    buffers[ci] = rows[obj->scan_components[ci]->index];
  return consume_into(obj, buffers, true);
}

// Block rows of the component present in the current output iMCU row.
int32_t output_block_rows(const jpeg_decompressor* obj, const jpeg_component* comp) {
  if (obj->output_imcu_row < obj->imcu_rows - 1) return comp->v_factor;
  int32_t rows = static_cast<int32_t>(comp->height_blocks % static_cast<uint32_t>(comp->v_factor));
  return rows == 0 ? comp->v_factor : rows;
}

int32_t finish_output_imcu_row(jpeg_decompressor* obj) {
  return ++obj->output_imcu_row < obj->imcu_rows ? INPUT_ROW_COMPLETED : INPUT_SCAN_COMPLETED;
}

int32_t decompress_from_arrays(jpeg_decompressor* obj, sample_planes output) {
  decoder_coef_state* self = state_of(obj);
  // Input must have got past this iMCU row in the scan being shown.
  while (obj->input_scan < obj->output_scan ||
         (obj->input_scan == obj->output_scan && obj->input_imcu_row <= obj->output_imcu_row)) {
    int32_t result = obj->input_ctl->absorb_input(obj);
    if (result == INPUT_SUSPENDED) return INPUT_SUSPENDED;
    // Nothing more can arrive after the end of the image; never wait on it.
    if (result == INPUT_REACHED_EOI) break;
  }

  block_rows buffers[MAX_COMPONENTS];
  for (int32_t ci = 0; ci < obj->component_count; ++ci) {
    if (!obj->components[ci].needed) continue;
    const auto v = static_cast<uint32_t>(obj->components[ci].v_factor);
    buffers[ci] = obj->allocator->access_block_array(header_of(obj), self->component_arrays[ci],
                                                     obj->output_imcu_row * v, v, false);
  }
  return reconstruct_imcu_row(obj, buffers, output);
}

}  // namespace

int32_t reconstruct_imcu_row(jpeg_decompressor* obj, const block_rows* buffers,
                             sample_planes output) {
  for (int32_t ci = 0; ci < obj->component_count; ++ci) {
    const jpeg_component* comp = &obj->components[ci];
    if (!comp->needed) continue;
    block_rows buffer = buffers[ci];
    const idct_kernel kernel = obj->idct->idct_method[ci];
    const uint32_t size = static_cast<uint32_t>(comp->scaled_block);
    const int32_t block_rows_here = output_block_rows(obj, comp);
    sample_rows rows = output[ci];
    for (int32_t r = 0; r < block_rows_here; ++r, rows += size) {
      block_row blocks = buffer[r];
      uint32_t col = 0;
      for (uint32_t j = 0; j < comp->width_blocks; ++j, col += size)
        kernel(obj, comp, blocks[j], rows, col);
    }
  }
  return finish_output_imcu_row(obj);
}

bool input_at_row_start(jpeg_decompressor* obj) {
  const decoder_coef_state* self = state_of(obj);
  return self->mcu_column == 0 && self->mcu_row_in_imcu == 0;
}

void move_input_to_row(jpeg_decompressor* obj, uint32_t row) {
  obj->input_imcu_row = row;
  begin_input_imcu_row(obj);
}

namespace {

// ---- Block smoothing (interblock estimates of low-frequency AC terms) ----

bool smoothing_applicable(jpeg_decompressor* obj) {
  decoder_coef_state* self = state_of(obj);
  if (!obj->progressive || obj->coef_progress == nullptr) return false;
  if (self->latched_progress == nullptr)
    self->latched_progress = alloc_small<int32_t>(
        obj, POOL_PER_IMAGE, static_cast<size_t>(obj->component_count) * kLatchedPerComponent);

  bool useful = false;
  for (int32_t ci = 0; ci < obj->component_count; ++ci) {
    const jpeg_quant_table* q = obj->components[ci].latched_qtable;
    if (q == nullptr) return false;
    for (int32_t pos : {0, 1, 8, 16, 9, 2})
      if (q->values[pos] == 0) return false;
    const int32_t* progress = obj->coef_progress[ci];
    if (progress[0] < 0) return false;  // no DC bits known yet
    int32_t* latched = &self->latched_progress[ci * kLatchedPerComponent];
    for (int32_t k = 1; k <= 5; ++k) {
      latched[k] = progress[k];
      if (progress[k] != 0) useful = true;
    }
  }
  return useful;
}

// One estimate: applied only where the coefficient is not yet exact (al != 0)
// and still zero. Computed in 64 bits so extreme tables cannot overflow.
inline void estimate(coef_t* coef, int32_t al, int64_t num, int64_t q) {
  if (al == 0 || *coef != 0) return;
  const bool negative = num < 0;
  int64_t pred = (128 * q + (negative ? -num : num)) / (256 * q);
  if (al > 0 && pred >= (int64_t{1} << al)) pred = (int64_t{1} << al) - 1;
  *coef = static_cast<coef_t>(negative ? -pred : pred);
}

int32_t decompress_smoothed(jpeg_decompressor* obj, sample_planes output) {
  decoder_coef_state* self = state_of(obj);
  // While a DC scan is being read, row n also needs the DC values of row n + 1.
  while (obj->input_scan <= obj->output_scan && !obj->input_ctl->eoi_seen) {
    if (obj->input_scan == obj->output_scan) {
      const uint32_t ahead = obj->Ss == 0 ? 1 : 0;
      if (obj->input_imcu_row > obj->output_imcu_row + ahead) break;
    }
    if (obj->input_ctl->absorb_input(obj) == INPUT_SUSPENDED) return INPUT_SUSPENDED;
  }

  for (int32_t ci = 0; ci < obj->component_count; ++ci) {
    const jpeg_component* comp = &obj->components[ci];
    if (!comp->needed) continue;
    const uint32_t v = static_cast<uint32_t>(comp->v_factor);
    const bool last_row = obj->output_imcu_row >= obj->imcu_rows - 1;
    const int32_t block_rows_here = output_block_rows(obj, comp);
    const uint32_t access_rows = last_row ? static_cast<uint32_t>(block_rows_here) : 2 * v;
    block_rows buffer;
    bool first_row;
    if (obj->output_imcu_row > 0) {
      buffer = obj->allocator->access_block_array(header_of(obj), self->component_arrays[ci],
                                                  (obj->output_imcu_row - 1) * v, access_rows + v,
                                                  false);
      buffer += v;
      first_row = false;
    } else {
      buffer = obj->allocator->access_block_array(header_of(obj), self->component_arrays[ci], 0,
                                                  access_rows, false);
      first_row = true;
    }

    const uint16_t* qt = comp->latched_qtable->values;
    const int64_t q00 = qt[0], q01 = qt[1], q10 = qt[8], q20 = qt[16], q11 = qt[9], q02 = qt[2];
    const int32_t* al = &self->latched_progress[ci * kLatchedPerComponent];
    const idct_kernel kernel = obj->idct->idct_method[ci];
    const uint32_t size = static_cast<uint32_t>(comp->scaled_block);
    const uint32_t last_col = comp->width_blocks - 1;
    sample_rows rows = output[ci];

    for (int32_t i = 0; i < block_rows_here; ++i, rows += size) {
      // Missing neighbours (image edges) take the centre row's values.
      block_row cur = buffer[i];
      block_row prev = first_row && i == 0 ? cur : buffer[i - 1];
      block_row next = last_row && i == block_rows_here - 1 ? cur : buffer[i + 1];
      int64_t dc1, dc2, dc3, dc4, dc5, dc6, dc7, dc8, dc9;
      dc1 = dc2 = dc3 = prev[0][0];
      dc4 = dc5 = dc6 = cur[0][0];
      dc7 = dc8 = dc9 = next[0][0];
      uint32_t col = 0;
      for (uint32_t j = 0; j <= last_col; ++j, col += size) {
        coef_block work;
        copy_block_row(cur + j, &work, 1);
        if (j < last_col) {
          dc3 = prev[j + 1][0];
          dc6 = cur[j + 1][0];
          dc9 = next[j + 1][0];
        }
        estimate(&work[1], al[1], 36 * q00 * (dc4 - dc6), q01);
        estimate(&work[8], al[2], 36 * q00 * (dc2 - dc8), q10);
        estimate(&work[16], al[3], 9 * q00 * (dc2 + dc8 - 2 * dc5), q20);
        estimate(&work[9], al[4], 5 * q00 * (dc1 - dc3 - dc7 + dc9), q11);
        estimate(&work[2], al[5], 9 * q00 * (dc4 + dc6 - 2 * dc5), q02);
        kernel(obj, comp, work, rows, col);
        dc1 = dc2;
        dc2 = dc3;
        dc4 = dc5;
        dc5 = dc6;
        dc7 = dc8;
        dc8 = dc9;
      }
    }
  }
  return finish_output_imcu_row(obj);
}

void begin_output_pass(jpeg_decompressor* obj) {
  decoder_coef_state* self = state_of(obj);
  if (self->pub.whole_image_arrays != nullptr) {
    self->pub.decompress_rows = obj->block_smoothing && smoothing_applicable(obj)
                                    ? decompress_smoothed
                                    : decompress_from_arrays;
  }
  obj->output_imcu_row = 0;
}

}  // namespace

void create_decoder_coef_buffer(jpeg_decompressor* obj, bool whole_image_needed) {
  auto* self = alloc_small<decoder_coef_state>(obj, POOL_PER_IMAGE);
  obj->coef_buffer = &self->pub;
  self->pub.begin_input_scan = begin_input_scan;
  self->pub.begin_output_pass = begin_output_pass;
  self->pub.whole_image_arrays = nullptr;
  self->pub.absorb_into_rows = nullptr;
  self->pub.scans_decoded_ahead = 0;
  self->latched_progress = nullptr;
  self->ahead = nullptr;
  self->ahead_tried = false;
  self->mcu_column = 0;
  self->mcu_row_in_imcu = 0;
  self->mcu_rows_per_imcu = 0;
  for (int32_t i = 0; i < MAX_MCU_BLOCKS; ++i) self->mcu_block_ptrs[i] = nullptr;
  for (int32_t ci = 0; ci < MAX_COMPONENTS; ++ci) self->component_arrays[ci] = nullptr;

  if (whole_image_needed) {
    for (int32_t ci = 0; ci < obj->component_count; ++ci) {
      const jpeg_component* comp = &obj->components[ci];
      // Smoothing reads the previous, current and next iMCU rows at once.
      const int32_t access = obj->progressive ? 3 * comp->v_factor : comp->v_factor;
      self->component_arrays[ci] = obj->allocator->request_block_array(
          header_of(obj), POOL_PER_IMAGE, true,
          static_cast<uint32_t>(round_up(static_cast<int32_t>(comp->width_blocks), comp->h_factor)),
          static_cast<uint32_t>(
              round_up(static_cast<int32_t>(comp->height_blocks), comp->v_factor)),
          static_cast<uint32_t>(access));
    }
    self->pub.whole_image_arrays = self->component_arrays;
    self->pub.absorb_scan_data = consume_into_arrays;
    self->pub.decompress_rows = decompress_from_arrays;
  } else {
    // Ten consecutive blocks, so clearing one MCU is a single zero_fill.
    auto* blocks = alloc_large<coef_block>(obj, POOL_PER_IMAGE, MAX_MCU_BLOCKS);
    for (int32_t i = 0; i < MAX_MCU_BLOCKS; ++i) self->mcu_block_ptrs[i] = blocks + i;
    self->pub.absorb_scan_data = consume_nothing;
    self->pub.absorb_into_rows = consume_into_rows;
    self->pub.decompress_rows = decompress_single_pass;
  }
}

}  // namespace tessera
