// Compression main buffer: gathers one iMCU row of downsampled data and
// passes it to the coefficient buffer, holding it while the sink suspends.
#include "encode/encoder_main_buffer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "encode/downsampler.h"
#include "encode/encoder_coef_buffer.h"
#include "encode/encoder_prep_buffer.h"
#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/memory_streams.h"
#include "frame/stdio_streams.h"
#include "frame/utils.h"
#include "frame/worker_pool.h"

// Band compression: color conversion, downsampling and the forward DCT of
// each iMCU row are independent of the other rows. Up to a band of iMCU
// rows is gathered, each is prepared and transformed as a job of its own
// (into the whole-image arrays, or into the band's own block rows in a
// single pass), and the entropy pass takes them together in order: the same
// coefficients and bytes as one row at a time. Only where the entropy pass
// cannot suspend: optimized tables gather statistics, the progressive
// encoder never suspends, and the memory and standard-stream sinks never do.
//
// A band is as long as memory allows, so that the workers are handed work
// a few times per image, not once per few rows: every handover costs the
// wake-up of the threads and the wait for the slowest job. The conversion
// rows belong to the threads, not to the rows (a job takes a free
// workspace), and the copies that callers feeding a few rows at a time
// need are fewer than the slots.
struct encoder_band_slot {
  sample_rows input;  // the iMCU row's input rows: the caller's, or `copy`
  sample_rows copy;   // rows kept across calls until the iMCU row is whole (or null)
  uint32_t rows_held;
  uint32_t imcu_row;
  block_rows coefficients[MAX_COMPONENTS];  // the arrays' rows, or own ones
};

// What one job needs while it prepares a row: one per thread.
struct encoder_band_workspace {
  std::atomic<bool> taken;
  encoder_prep_buffer prep;  // the preprocessing state of the row being prepared
  sample_rows groups[MAX_COMPONENTS];
};

struct encoder_band {
  encoder_band_slot* slots;
  encoder_band_workspace* workspaces;
  uint32_t workspace_count;
  bool whole_image;  // the coefficients go to the whole-image arrays
  bool rows_apart;   // the entropy pass of each row runs in its job too
  uint32_t capacity;
  uint32_t filled;         // slots gathered and waiting
  uint32_t rows_gathered;  // iMCU rows handed to slots so far
};

namespace tessera {
namespace {

constexpr uint32_t kGroupsPerImcuRow = BLOCK_SIZE;

void feed_rows_pass_through(jpeg_compressor* obj, sample_rows input, uint32_t* accepted,
                            uint32_t available) {
  encoder_main_buffer* buffer = obj->main_buffer;
  while (buffer->imcu_rows_done < obj->imcu_rows) {
    if (buffer->row_groups_filled < kGroupsPerImcuRow)
      obj->prep_buffer->prepare_rows(obj, input, accepted, available, buffer->group_buffers,
                                     &buffer->row_groups_filled, kGroupsPerImcuRow);
    if (buffer->row_groups_filled != kGroupsPerImcuRow) return;  // more rows needed

    if (!obj->coef_buffer->compress_rows(obj, buffer->group_buffers)) {
      // The sink suspended: report one row fewer so that the caller calls
      // again; that call retries this iMCU row without reading new rows.
      if (!buffer->row_backed_up && *accepted > 0) {
        (*accepted)--;
        buffer->row_backed_up = true;
      }
      return;
    }
    if (buffer->row_backed_up) {
      // The row presented again counts as accepted without a second read.
      (*accepted)++;
      buffer->row_backed_up = false;
    }
    buffer->row_groups_filled = 0;
    buffer->imcu_rows_done++;
  }
}

// Rows of a band: enough for a whole photo of the common sizes.
constexpr uint32_t kMaxBand = 256;
// A single pass keeps the coefficients and output of each row of a band:
// fewer of them.
constexpr uint32_t kMaxSinglePassBand = 64;
// The copies for callers that feed a few rows at a time are bounded.
constexpr uint64_t kMaxBandCopyBytes = 64u << 20;

uint32_t input_rows_per_imcu_row(const jpeg_compressor* obj) {
  return static_cast<uint32_t>(obj->max_v_factor) * BLOCK_SIZE;
}

uint32_t input_rows_of(const jpeg_compressor* obj, uint32_t imcu_row) {
  const uint32_t per_row = input_rows_per_imcu_row(obj);
  const uint32_t first = imcu_row * per_row;
  return std::min(per_row, obj->image_height - first);
}

// A free workspace: no more jobs run at once than there are threads, and
// so workspaces.
encoder_band_workspace* take_workspace(encoder_band* band) {
  for (;;)
    for (uint32_t i = 0; i < band->workspace_count; i++)
      if (!band->workspaces[i].taken.exchange(true, std::memory_order_acquire))
        return &band->workspaces[i];
}

void prepare_band_slot(jpeg_object_header* view, void* context, uint32_t index) {
  auto* obj = reinterpret_cast<jpeg_compressor*>(view);
  auto* band = static_cast<encoder_band*>(context);
  encoder_band_slot* slot = &band->slots[index];
  encoder_band_workspace* space = take_workspace(band);
  // The row's own preprocessing state: an iMCU row starts on a group
  // boundary, so this is the state one thread would have there.
  space->prep.rows_remaining = obj->image_height - slot->imcu_row * input_rows_per_imcu_row(obj);
  space->prep.fill_row = 0;
  // The stages find the preprocessing state through the object; a lone
  // job runs on the object itself, which gets its own back.
  encoder_prep_buffer* own = obj->prep_buffer;
  obj->prep_buffer = &space->prep;
  uint32_t consumed = 0, groups = 0;
  space->prep.prepare_rows(obj, slot->input, &consumed, input_rows_of(obj, slot->imcu_row),
                           space->groups, &groups, kGroupsPerImcuRow);
  obj->prep_buffer = own;
  obj->coef_buffer->transform_imcu_row(obj, space->groups, slot->imcu_row, slot->coefficients);
  space->taken.store(false, std::memory_order_release);
  // While the coefficients are still in the cache.
  if (band->rows_apart) obj->coef_buffer->entropy_row_apart(obj, index);
}

void run_band(jpeg_compressor* obj) {
  encoder_main_buffer* buffer = obj->main_buffer;
  encoder_band* band = buffer->band;
  if (band->filled == 0) return;
  if (band->whole_image)
    for (uint32_t i = 0; i < band->filled; i++)
      obj->coef_buffer->access_imcu_row(obj, band->slots[i].imcu_row, band->slots[i].coefficients);
  const block_rows* rows[kMaxBand];
  for (uint32_t i = 0; i < band->filled; i++) rows[i] = band->slots[i].coefficients;
  band->rows_apart = obj->coef_buffer->begin_rows_apart(obj, band->filled, rows);
  run_parallel(header_of(obj), band->filled, prepare_band_slot, band);
  // The sinks a band is made for never suspend (see encoder_band_slot).
  const bool done = band->rows_apart
                        ? obj->coef_buffer->end_rows_apart(obj, band->filled)
                        : obj->coef_buffer->encode_transformed_rows(obj, band->filled, rows);
  if (!done) raise_error(obj, msg::cannot_suspend);
  buffer->imcu_rows_done += band->filled;
  // A partly gathered row moves to the first slot with its copy.
  encoder_band_slot& partial = band->slots[band->filled];
  if (band->filled < band->capacity && partial.rows_held > 0) {
    std::swap(partial.copy, band->slots[0].copy);
    std::swap(partial.rows_held, band->slots[0].rows_held);
  }
  band->filled = 0;
}

void feed_rows_in_bands(jpeg_compressor* obj, sample_rows input, uint32_t* accepted,
                        uint32_t available) {
  encoder_band* band = obj->main_buffer->band;
  const auto row_bytes = static_cast<size_t>(obj->image_width) * obj->input_channels;
  bool caller_rows = false;
  while (*accepted < available && band->rows_gathered < obj->imcu_rows) {
    encoder_band_slot* slot = &band->slots[band->filled];
    const uint32_t total = input_rows_of(obj, band->rows_gathered);
    const uint32_t present = available - *accepted;
    if (slot->rows_held == 0 && present >= total) {
      slot->input = input + *accepted;
      caller_rows = true;
      *accepted += total;
    } else {
      // Only the first slots have copies: the rows gathered so far go
      // through first (the caller's rows among them are still valid).
      if (slot->copy == nullptr) {
        run_band(obj);
        slot = &band->slots[0];
      }
      const uint32_t n = std::min(total - slot->rows_held, present);
      for (uint32_t r = 0; r < n; r++)
        std::memcpy(slot->copy[slot->rows_held + r], input[*accepted + r], row_bytes);
      slot->rows_held += n;
      *accepted += n;
      if (slot->rows_held < total) break;
      slot->input = slot->copy;
    }
    slot->rows_held = 0;
    slot->imcu_row = band->rows_gathered++;
    if (++band->filled == band->capacity) run_band(obj);
  }
  // The caller's rows are only valid during this call, and the last iMCU
  // row ends the pass.
  if (caller_rows || band->rows_gathered == obj->imcu_rows) run_band(obj);
}

// Sets up band compression where it applies (see encoder_band_slot).
void create_band(jpeg_compressor* obj) {
  // Rows that keep only their records go through the band as to the arrays.
  const bool whole_image =
      obj->coef_buffer->block_arrays[0] != nullptr || obj->coef_buffer->records_only;
  const bool never_suspends = whole_image ? obj->optimize_huffman || obj->progressive
                                          : is_memory_sink(obj->sink) || is_stdio_sink(obj->sink);
  const auto threads = static_cast<uint32_t>(worker_threads(header_of(obj)));
  if (threads <= 1 || !never_suspends || obj->downsampler->needs_context_rows) return;
  jpeg_object_header* h = header_of(obj);
  const uint64_t copy_bytes =
      uint64_t{input_rows_per_imcu_row(obj)} * obj->image_width * obj->input_channels;
  uint64_t workspace_bytes = 0, coefficient_bytes = 0;
  for (int32_t c = 0; c < obj->component_count; c++) {
    const jpeg_component* comp = &obj->components[c];
    workspace_bytes += uint64_t{conversion_row_width(obj, comp)} * obj->max_v_factor +
                       uint64_t{comp->width_blocks} * BLOCK_SIZE * comp->v_factor * BLOCK_SIZE;
    coefficient_bytes +=
        static_cast<uint64_t>(round_up(static_cast<int32_t>(comp->width_blocks), comp->h_factor)) *
        static_cast<uint32_t>(comp->v_factor) * sizeof(coef_block);
  }
  // A band is a speed-up only: its workspaces, copies and (in a single pass)
  // coefficients take at most a quarter of what the memory limit leaves,
  // and where two rows do not fit they go through one at a time.
  uint64_t budget = allocator_bytes_allowed(h) / 4;
  const uint64_t workspaces = threads * workspace_bytes;
  if (budget < workspaces) return;
  budget -= workspaces;
  // Each row the entropy pass takes apart costs it a record of its own.
  const uint64_t row_bytes = sizeof(encoder_band_slot) + entropy_row_bytes(obj, !whole_image) +
                             (whole_image ? 0 : coefficient_bytes);
  uint64_t capacity = std::min<uint64_t>({kMaxBand, obj->imcu_rows, budget / row_bytes});
  if (!whole_image) capacity = std::min<uint64_t>(capacity, kMaxSinglePassBand);
  if (capacity < 2) return;
  budget -= capacity * row_bytes;
  uint64_t copies = std::min<uint64_t>({capacity, 2 * uint64_t{threads},
                                        std::max<uint64_t>(kMaxBandCopyBytes / copy_bytes, 2),
                                        budget / std::max<uint64_t>(copy_bytes, 1)});
  if (copies < 2) return;
  auto* band = alloc_small<encoder_band>(obj, POOL_PER_IMAGE);
  band->capacity = static_cast<uint32_t>(capacity);
  band->slots = alloc_small<encoder_band_slot>(obj, POOL_PER_IMAGE, band->capacity);
  band->workspaces = alloc_small<encoder_band_workspace>(obj, POOL_PER_IMAGE, threads);
  band->workspace_count = threads;
  band->filled = 0;
  band->rows_gathered = 0;
  band->whole_image = whole_image;
  band->rows_apart = false;
  for (uint32_t i = 0; i < band->capacity; i++) {
    encoder_band_slot& slot = band->slots[i];
    slot.copy = i < copies ? obj->allocator->get_sample_rows(
                                 h, POOL_PER_IMAGE,
                                 obj->image_width * static_cast<uint32_t>(obj->input_channels),
                                 input_rows_per_imcu_row(obj))
                           : nullptr;
    slot.rows_held = 0;
    for (int32_t c = 0; c < obj->component_count; c++) {
      const jpeg_component* comp = &obj->components[c];
      // In a single pass the band keeps its coefficients itself, laid out
      // as the arrays would hold them (padded to whole MCUs).
      slot.coefficients[c] =
          whole_image ? nullptr
                      : obj->allocator->get_block_rows(
                            h, POOL_PER_IMAGE,
                            static_cast<uint32_t>(
                                round_up(static_cast<int32_t>(comp->width_blocks), comp->h_factor)),
                            static_cast<uint32_t>(comp->v_factor));
    }
  }
  const encoder_prep_buffer* prep = obj->prep_buffer;
  for (uint32_t i = 0; i < threads; i++) {
    encoder_band_workspace& space = band->workspaces[i];
    new (&space.taken) std::atomic<bool>(false);
    space.prep = *prep;
    for (int32_t c = 0; c < obj->component_count; c++) {
      const jpeg_component* comp = &obj->components[c];
      space.prep.conversion_buffers[c] =
          obj->allocator->get_sample_rows(h, POOL_PER_IMAGE, conversion_row_width(obj, comp),
                                          static_cast<uint32_t>(obj->max_v_factor));
      space.groups[c] =
          obj->allocator->get_sample_rows(h, POOL_PER_IMAGE, comp->width_blocks * BLOCK_SIZE,
                                          static_cast<uint32_t>(comp->v_factor) * BLOCK_SIZE);
    }
  }
  obj->main_buffer->band = band;
}

void setup_pass(jpeg_compressor* obj, buffer_mode mode) {
  if (obj->raw_input) return;
  encoder_main_buffer* buffer = obj->main_buffer;
  buffer->imcu_rows_done = 0;
  buffer->row_groups_filled = 0;
  buffer->row_backed_up = false;
  buffer->current_mode = mode;
  if (mode != BUF_PASS_THROUGH) {
    raise_error(obj, msg::bad_buffer_mode);
    return;
  }
  buffer->feed_rows = feed_rows_pass_through;
  if (buffer->band != nullptr) {
    buffer->band->filled = 0;
    buffer->band->rows_gathered = 0;
    buffer->feed_rows = feed_rows_in_bands;
  }
}

}  // namespace

void create_encoder_main_buffer(jpeg_compressor* obj, bool whole_image_needed) {
  encoder_main_buffer* buffer = alloc_small<encoder_main_buffer>(obj, POOL_PER_IMAGE);
  obj->main_buffer = buffer;
  buffer->setup_pass = setup_pass;
  buffer->feed_rows = feed_rows_pass_through;
  buffer->imcu_rows_done = 0;
  buffer->row_groups_filled = 0;
  buffer->row_backed_up = false;
  buffer->current_mode = BUF_PASS_THROUGH;
  buffer->band = nullptr;
  for (int32_t c = 0; c < MAX_COMPONENTS; c++) buffer->group_buffers[c] = nullptr;
  if (obj->raw_input) return;
  // Whole-image buffering happens on coefficients, never on samples here.
  if (whole_image_needed) {
    raise_error(obj, msg::bad_buffer_mode);
    return;
  }
  jpeg_object_header* h = header_of(obj);
  // 12-bit samples take two bytes each.
  const uint32_t sample_bytes = obj->precision > 8 ? 2 : 1;
  for (int32_t c = 0; c < obj->component_count; c++) {
    const jpeg_component* comp = &obj->components[c];
    buffer->group_buffers[c] = obj->allocator->get_sample_rows(
        h, POOL_PER_IMAGE, comp->width_blocks * BLOCK_SIZE * sample_bytes,
        static_cast<uint32_t>(comp->v_factor) * BLOCK_SIZE);
  }
  // The bands' stages are the 8-bit ones: 12-bit rows go one at a time.
  if (obj->precision <= 8) create_band(obj);
}

}  // namespace tessera
