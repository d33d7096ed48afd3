// Lossless decoder: the differences of each lossless scan (Huffman- or
// arithmetic-coded) are decoded one MCU row at a time, the prediction is
// undone row by row into 16-bit component planes, and the output calls copy
// the planes out (shifted back by the point transform). A single-scan image
// is decoded as its rows are read, into planes of two MCU rows.
#include "decode/lossless_decoder.h"

#include <cstring>

#include "decode/arith_decoder.h"
#include "decode/decoder_coef_buffer.h"
#include "decode/huff_decoder.h"
#include "decode/input_controller.h"
#include "decode/marker_reader.h"
#include "dsp/cpu.h"
#include "dsp/lossless_predict.h"
#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/utils.h"

namespace tessera {
namespace {

// A lossless difference has a bit count of 0..16; 16 stands for 32768 and
// carries no value bits.
constexpr int32_t kMaxDiffSymbol = 16;

struct lossless_state {
  decoder_coef_buffer coef;                 // obj->coef_buffer
  entropy_decoder entropy;                  // obj->entropy: the refill's end-of-data flag
  uint16_t** planes[MAX_COMPONENTS];        // rows of each component, padded to whole MCUs
  int32_t point_transform[MAX_COMPONENTS];  // of the scan that last coded the component
  int32_t* diffs[MAX_SCAN_COMPONENTS];      // one MCU row of differences per scan component
  huff_decode_table* tables[HUFF_SLOTS];
  const huff_decode_table* scan_table[MAX_SCAN_COMPONENTS];
  uint32_t scan_width[MAX_SCAN_COMPONENTS];  // samples per row each scan component codes
  int32_t scan_rows[MAX_SCAN_COMPONENTS];    // sample rows per MCU row
  uint64_t bit_buffer;                       // carried from one MCU row to the next
  int32_t bit_count;
  uint32_t rows_per_interval;  // MCU rows between restart markers; 0 = no restarts
  uint32_t rows_left;          // MCU rows before the next restart marker
  jpeg_bool interval_start;    // the next MCU row starts the scan or a restart interval
  lossless_kernels kernels;
  undifference_row_fn undifference;                                  // the scan's predictor
  bool (*decode_row)(jpeg_decompressor* obj, lossless_state* self);  // chosen per scan
  lossless_arith_decoder* arith;  // for an arithmetic-coded frame, else null
  // A single-scan image outside buffered mode is decoded as the rows are
  // read, into planes of two MCU rows reused in turn; otherwise whole.
  bool streaming;
  uint32_t mcu_rows_done;      // of the current scan
  int32_t initial_prediction;  // of the first sample of a scan or restart interval
  uint32_t mcu_row_blocks;     // samples of an MCU row of the scan / 64, rounded up
};

lossless_state* state_of(jpeg_decompressor* obj) {
  return reinterpret_cast<lossless_state*>(obj->coef_buffer);
}

// ---- Differences ----

// Sign extension of s value bits, with 16 standing for 32768 (which has no
// value bits): r < kDiffThreshold[s] becomes r + kDiffOffset[s]. Written
// with a mask, not a choice, since the sign of a difference is as good as
// random and a branch on it would mostly be guessed wrong.
constexpr int32_t kDiffThreshold[17] = {0,   1,   2,    4,    8,    16,   32,    64, 128,
                                        256, 512, 1024, 2048, 4096, 8192, 16384, 1};
constexpr int32_t kDiffOffset[17] = {0,        1 - 2,    1 - 4,     1 - 8,     1 - 16,   1 - 32,
                                     1 - 64,   1 - 128,  1 - 256,   1 - 512,   1 - 1024, 1 - 2048,
                                     1 - 4096, 1 - 8192, 1 - 16384, 1 - 32768, 32768};

inline int32_t extend_diff(int32_t raw, int32_t s) {
  const int32_t below = -static_cast<int32_t>(raw < kDiffThreshold[s]);
  return raw + (kDiffOffset[s] & below);
}

// One difference; false when the source suspended. Once the data of the
// segment have run out (and a warning said so) the differences are zero,
// so that the rest of the segment repeats the samples decoded last.
template <bool try_both>
inline bool decode_diff(bit_reader& br, const huff_decode_table* table, int32_t& diff) {
  int32_t s;
  if (br.bit_count < SAFE_BITS) {
    if (!fill_bits(br, 0)) return false;
    if (br.bit_count < SAFE_BITS) {  // a marker ends the segment soon
      if (br.decompressor->entropy->data_exhausted) {
        diff = 0;
        return true;
      }
      s = decode_symbol(br, table);
      if (s < 0) return false;
      const int32_t n = s < kMaxDiffSymbol ? s : 0;
      if (n != 0 && !need_bits(br, n)) return false;
      const int32_t raw = n == 0 ? 0 : take_bits(br, n);
      diff = extend_diff(raw, s);
      return true;
    }
  }
  // A small difference: its code and value bits in one lookup, where most
  // differences are small enough (a branch that goes either way costs more
  // than the lookup saves).
  if constexpr (try_both) {
    const int32_t both = table->fast_value[peek_bits(br, FAST_BITS)];
    if (both != 0) {
      drop_bits(br, both & 0xFF);
      diff = both >> 16;
      return true;
    }
  }
  // Otherwise the code alone, then its value bits without a branch on
  // their count.
  const int32_t entry = table->fast_symbol[peek_bits(br, FAST_BITS)];
  if (entry != 0) [[likely]] {
    drop_bits(br, entry >> 8);
    s = entry & 0xFF;
  } else {
    s = slow_copy(br, table, FAST_BITS + 1);
  }
  const int32_t n = s < kMaxDiffSymbol ? s : 0;
  const int32_t raw = static_cast<int32_t>((br.bit_buffer >> (63 - n)) >> 1);
  drop_bits(br, n);
  diff = extend_diff(raw, s);
  return true;
}

// The differences of one MCU row into self->diffs; the reader's state is
// stored only when the whole row was read.
template <bool try_both>
bool decode_mcu_row(jpeg_decompressor* obj, lossless_state* self) {
  const int32_t n = obj->scan_component_count;
  jpeg_input_source* src = obj->source;
  bit_reader br{src->next_byte, src->bytes_left, self->bit_buffer, self->bit_count, obj};
  if (n == 1) {
    int32_t* d = self->diffs[0];
    const huff_decode_table* table = self->scan_table[0];
    const uint32_t width = self->scan_width[0];
    for (uint32_t x = 0; x < width; ++x)
      if (!decode_diff<try_both>(br, table, d[x])) return false;
  } else {
    for (uint32_t mcu = 0; mcu < obj->mcus_per_row; ++mcu) {
      for (int32_t ci = 0; ci < n; ++ci) {
        const jpeg_component* comp = obj->scan_components[ci];
        const huff_decode_table* table = self->scan_table[ci];
        const uint32_t h = static_cast<uint32_t>(comp->mcu_width);
        int32_t* d = self->diffs[ci] + mcu * h;
        for (int32_t r = 0; r < comp->mcu_height; ++r, d += self->scan_width[ci])
          for (uint32_t c = 0; c < h; ++c)
            if (!decode_diff<try_both>(br, table, d[c])) return false;
      }
    }
  }
  src->next_byte = br.next_byte;
  src->bytes_left = br.bytes_left;
  self->bit_buffer = br.bit_buffer;
  self->bit_count = br.bit_count;
  return true;
}

bool decode_arith_mcu_row(jpeg_decompressor* obj, lossless_state* self) {
  return decode_lossless_arith_row(obj, self->arith, self->diffs, self->interval_start != 0);
}

// ---- Prediction ----

// An MCU row after the segment's data ran out: each component row repeats
// the row above it (a scan's first row keeps what it held).
void repeat_rows_above(jpeg_decompressor* obj, lossless_state* self) {
  const uint32_t mcu_row = obj->input_imcu_row;
  for (int32_t ci = 0; ci < obj->scan_component_count; ++ci) {
    uint16_t** plane = self->planes[obj->scan_components[ci]->index];
    const uint32_t first = mcu_row * static_cast<uint32_t>(self->scan_rows[ci]);
    for (int32_t r = 0; r < self->scan_rows[ci]; ++r) {
      const uint32_t row = first + static_cast<uint32_t>(r);
      if (row != 0)
        std::memcpy(plane[row], plane[row - 1], sizeof(uint16_t) * self->scan_width[ci]);
    }
  }
}

void undifference_mcu_row(jpeg_decompressor* obj, lossless_state* self) {
  const uint32_t mcu_row = obj->input_imcu_row;
  for (int32_t ci = 0; ci < obj->scan_component_count; ++ci) {
    const jpeg_component* comp = obj->scan_components[ci];
    uint16_t** plane = self->planes[comp->index];
    const uint32_t width = self->scan_width[ci];
    const int32_t* d = self->diffs[ci];
    const uint32_t first = mcu_row * static_cast<uint32_t>(self->scan_rows[ci]);
    for (int32_t r = 0; r < self->scan_rows[ci]; ++r, d += width) {
      const uint32_t row = first + static_cast<uint32_t>(r);
      if (r == 0 && self->interval_start)
        self->kernels.undifference_first(plane[row], d, width, self->initial_prediction);
      else
        self->undifference(plane[row], plane[row - 1], d, width);
    }
  }
}

// ---- Input steps ----

// Whether the scan's codes make a combined code-and-value lookup succeed
// nearly always (a branch that goes either way costs more than the lookup
// saves): the share of the code space (each code of length l
// takes 2^-l of it, about the share of differences it codes) whose code and
// value bits fit FAST_BITS.
bool mostly_small_differences(const jpeg_decompressor* obj, const lossless_state* self) {
  double small = 0;
  for (int32_t ci = 0; ci < obj->scan_component_count; ++ci) {
    const jpeg_huff_table* t = self->scan_table[ci]->source_table;
    for (int32_t p = 0, l = 1; l <= 16; ++l)
      for (int32_t k = 0; k < t->bits[l]; ++k, ++p)
        if (l + t->values[p] <= FAST_BITS) small += 1.0 / double(1 << l);
  }
  return small >= 0.85 * obj->scan_component_count;
}

void setup_pass(jpeg_decompressor* obj) {
  lossless_state* self = state_of(obj);
  const int32_t precision = obj->precision;
  const int32_t pt = obj->Al;
  if (obj->Ss < 1 || obj->Ss > 7 || pt >= precision) {
    raise_error(obj, msg::bad_lossless, obj->Ss, pt, precision);
    return;
  }
  const int32_t n = obj->scan_component_count;
  if (n == 1) {
    // A scan of one component codes its samples in raster order, one MCU
    // each.
    jpeg_component* comp = obj->scan_components[0];
    obj->mcus_per_row = comp->sampled_width;
    obj->mcu_rows_in_scan = comp->sampled_height;
    comp->mcu_width = 1;
    comp->mcu_height = 1;
    comp->mcu_blocks = 1;
    obj->blocks_per_mcu = 1;
    self->scan_width[0] = comp->sampled_width;
    self->scan_rows[0] = 1;
  } else {
    obj->mcus_per_row = static_cast<uint32_t>(
        div_round_up(static_cast<int32_t>(obj->image_width), obj->max_h_factor));
    obj->mcu_rows_in_scan = static_cast<uint32_t>(
        div_round_up(static_cast<int32_t>(obj->image_height), obj->max_v_factor));
    obj->blocks_per_mcu = 0;
    for (int32_t ci = 0; ci < n; ++ci) {
      jpeg_component* comp = obj->scan_components[ci];
      comp->mcu_width = comp->h_factor;
      comp->mcu_height = comp->v_factor;
      comp->mcu_blocks = comp->h_factor * comp->v_factor;
      obj->blocks_per_mcu += comp->mcu_blocks;
      self->scan_width[ci] = obj->mcus_per_row * static_cast<uint32_t>(comp->h_factor);
      self->scan_rows[ci] = comp->v_factor;
    }
    if (obj->blocks_per_mcu > MAX_MCU_BLOCKS) {
      raise_error(obj, msg::mcu_too_large);
      return;
    }
  }
  for (int32_t ci = 0; ci < n; ++ci) {
    const jpeg_component* comp = obj->scan_components[ci];
    if (self->arith == nullptr) {
      const int32_t slot = comp->dc_slot;
      build_huff_decode_table(obj, true, slot, &self->tables[slot & 3], kMaxDiffSymbol);
      self->scan_table[ci] = self->tables[slot & 3];
    }
    self->point_transform[comp->index] = pt;
  }
  // Prediction starts afresh at every restart marker, which therefore comes
  // only between rows.
  self->rows_per_interval = 0;
  if (obj->restart_interval != 0) {
    if (obj->restart_interval % obj->mcus_per_row != 0) {
      raise_error(obj, msg::lossless_restart, obj->restart_interval, obj->mcus_per_row);
      return;
    }
    self->rows_per_interval = obj->restart_interval / obj->mcus_per_row;
  }
  self->rows_left = self->rows_per_interval;
  uint64_t samples = 0;
  for (int32_t ci = 0; ci < n; ++ci)
    samples += uint64_t{self->scan_width[ci]} * static_cast<uint32_t>(self->scan_rows[ci]);
  self->mcu_row_blocks = static_cast<uint32_t>((samples + 63) / 64);
  self->undifference = self->kernels.undifference[obj->Ss];
  if (self->arith != nullptr) {
    if (!start_lossless_arith_scan(obj, self->arith, self->scan_width, self->scan_rows)) return;
    self->decode_row = decode_arith_mcu_row;
  } else {
    self->decode_row =
        mostly_small_differences(obj, self) ? decode_mcu_row<true> : decode_mcu_row<false>;
  }
  self->initial_prediction = lossless_initial_prediction(precision, pt);
  self->interval_start = 1;
  self->bit_buffer = 0;
  self->bit_count = 0;
  self->entropy.data_exhausted = false;
}

void begin_input_scan(jpeg_decompressor* obj) {
  obj->input_imcu_row = 0;
  state_of(obj)->mcu_rows_done = 0;
}

bool process_restart(jpeg_decompressor* obj, lossless_state* self) {
  if (self->arith == nullptr) {
    release_buffered_bytes(obj, self->bit_buffer, self->bit_count);
    self->bit_buffer = 0;
    self->bit_count = 0;
  }
  if (!obj->marker_reader->take_restart_marker(obj)) return false;
  if (self->arith != nullptr) restart_lossless_arith(obj, self->arith);
  self->rows_left = self->rows_per_interval;
  self->interval_start = 1;
  // A marker right after the restart marker means an empty segment.
  if (obj->pending_marker == 0) self->entropy.data_exhausted = false;
  return true;
}

int32_t absorb_scan_data(jpeg_decompressor* obj) {
  lossless_state* self = state_of(obj);
  if (self->rows_per_interval != 0 && self->rows_left == 0 && !process_restart(obj, self))
    return INPUT_SUSPENDED;
  if (self->entropy.data_exhausted) {
    repeat_rows_above(obj, self);
  } else {
    if (!self->decode_row(obj, self)) return INPUT_SUSPENDED;
    undifference_mcu_row(obj, self);
  }
  // Every row counts against the work budget, 64 samples as a block, the
  // repeated ones too: a datastream of many empty scans over a huge frame
  // would otherwise copy rows for minutes.
  count_work(obj, self->mcu_row_blocks);
  self->mcu_rows_done++;
  self->interval_start = 0;
  if (self->rows_per_interval != 0) --self->rows_left;
  if (++obj->input_imcu_row < obj->mcu_rows_in_scan) return INPUT_ROW_COMPLETED;
  // The scan's end: whole bytes still buffered lie before its marker (the
  // arithmetic decoder reads ahead only within the segment).
  if (self->arith == nullptr) {
    release_buffered_bytes(obj, self->bit_buffer, self->bit_count);
    self->bit_buffer &= ~(~uint64_t{0} >> (self->bit_count & 7));
    self->bit_count &= 7;
  }
  obj->input_ctl->end_input_scan(obj);
  return INPUT_SCAN_COMPLETED;
}

void begin_output_pass(jpeg_decompressor*) {}

// The 8-bit DCT paths never reach a lossless frame; these keep that so.
int32_t refuse_rows(jpeg_decompressor* obj, sample_planes) {
  raise_error(obj, msg::rows16_needed, obj->precision);
  return INPUT_SUSPENDED;
}

bool refuse_blocks(jpeg_decompressor* obj, coef_block**) {
  raise_error_text(obj, msg::lossless_unsupported, "DCT coefficients");
  return false;
}

// ---- Output ----

inline uint16_t output_sample(uint16_t value, int32_t pt, uint32_t mask) {
  return static_cast<uint16_t>((static_cast<uint32_t>(value) << pt) & mask);
}

// Streaming: decodes until MCU row `mcu_row` is in the planes; false when
// the source suspended. Should the datastream end before the scan does,
// the missing rows repeat the row above.
bool mcu_row_ready(jpeg_decompressor* obj, lossless_state* self, uint32_t mcu_row) {
  if (!self->streaming) return true;
  while (self->mcu_rows_done <= mcu_row) {
    if (obj->input_ctl->eoi_seen) {
      for (int32_t c = 0; c < obj->component_count; ++c) {
        const jpeg_component* comp = &obj->components[c];
        const uint32_t v = static_cast<uint32_t>(comp->v_factor);
        const uint32_t width = obj->mcus_per_row * static_cast<uint32_t>(comp->h_factor);
        for (uint32_t r = 0; r < v; ++r) {
          const uint32_t row = self->mcu_rows_done * v + r;
          if (row != 0)
            std::memcpy(
                self->planes[c][row], self->planes[c][row - 1],
                sizeof(uint16_t) * (width > comp->sampled_width ? width : comp->sampled_width));
        }
      }
      self->mcu_rows_done++;
      continue;
    }
    if (obj->input_ctl->absorb_input(obj) == INPUT_SUSPENDED) return false;
  }
  return true;
}

}  // namespace

void compute_lossless_output_dimensions(jpeg_decompressor* obj) {
  obj->output_width = obj->image_width;
  obj->output_height = obj->image_height;
  obj->min_scaled_block = 1;
  obj->output_color_channels = obj->output_color_space == CS_GRAY ? 1 : obj->component_count;
  obj->output_channels = obj->output_color_channels;
  obj->recommended_rows = 1;
}

void create_lossless_decoder(jpeg_decompressor* obj) {
  const color_space in = obj->file_color_space;
  const color_space out = obj->output_color_space;
  if (out != in && !(out == CS_GRAY && in == CS_YCC)) {
    raise_error(obj, msg::unsupported_conversion);
    return;
  }
  if (obj->quantize) {
    raise_error_text(obj, msg::lossless_unsupported, "color quantization");
    return;
  }
  if (obj->scale_numerator != obj->scale_denominator) {
    raise_error_text(obj, msg::lossless_unsupported,
                     "scaling (scale_numerator / scale_denominator)");
    return;
  }
  compute_lossless_output_dimensions(obj);

  lossless_state* self = alloc_small<lossless_state>(obj, POOL_PER_IMAGE);
  self->coef.begin_input_scan = begin_input_scan;
  self->coef.absorb_scan_data = absorb_scan_data;
  self->coef.begin_output_pass = begin_output_pass;
  self->coef.decompress_rows = refuse_rows;
  self->coef.whole_image_arrays = nullptr;
  self->entropy.setup_pass = setup_pass;
  self->entropy.decode_mcu_blocks = refuse_blocks;
  self->entropy.data_exhausted = false;
  for (int32_t i = 0; i < HUFF_SLOTS; ++i) self->tables[i] = nullptr;
  init_lossless_kernels(&self->kernels, cpu_flags());

  // Planes cover whole MCUs of an interleaved scan (at least the sampled
  // size a single-component scan codes), cleared so that a component no
  // scan codes comes out as zeros.
  const uint32_t mcu_cols = static_cast<uint32_t>(
      div_round_up(static_cast<int32_t>(obj->image_width), obj->max_h_factor));
  const uint32_t mcu_rows = static_cast<uint32_t>(
      div_round_up(static_cast<int32_t>(obj->image_height), obj->max_v_factor));
  jpeg_object_header* h = header_of(obj);
  self->streaming = !obj->input_ctl->multiple_scans && !obj->buffered_mode;
  self->mcu_rows_done = 0;
  uint32_t diff_size = 0;
  for (int32_t c = 0; c < obj->component_count; ++c) {
    const jpeg_component* comp = &obj->components[c];
    const uint32_t width = mcu_cols * static_cast<uint32_t>(comp->h_factor);
    const uint32_t rows = mcu_rows * static_cast<uint32_t>(comp->v_factor);
    // Streaming, an MCU row is predicted from the one before and read out
    // before the one after replaces that: two MCU rows of samples serve.
    const uint32_t held = self->streaming && 2 * static_cast<uint32_t>(comp->v_factor) < rows
                              ? 2 * static_cast<uint32_t>(comp->v_factor)
                              : rows;
    sample_rows bytes = obj->allocator->get_sample_rows(h, POOL_PER_IMAGE, 2 * width, held);
    uint16_t** plane = alloc_large<uint16_t*>(obj, POOL_PER_IMAGE, rows);
    for (uint32_t r = 0; r < held; ++r) zero_fill(bytes[r], 2 * static_cast<size_t>(width));
    for (uint32_t r = 0; r < rows; ++r) plane[r] = reinterpret_cast<uint16_t*>(bytes[r % held]);
    self->planes[c] = plane;
    self->point_transform[c] = 0;
    const uint32_t size = width * static_cast<uint32_t>(comp->v_factor);
    if (size > diff_size) diff_size = size;
  }
  for (int32_t ci = 0; ci < MAX_SCAN_COMPONENTS; ++ci)
    self->diffs[ci] = alloc_large<int32_t>(obj, POOL_PER_IMAGE, diff_size);
  self->arith = nullptr;
  if (obj->use_arithmetic)
    self->arith = create_lossless_arith_decoder(
        obj, diff_size, mcu_cols * static_cast<uint32_t>(obj->max_h_factor));
  self->bit_buffer = 0;
  self->bit_count = 0;
  obj->coef_buffer = &self->coef;
  obj->entropy = &self->entropy;
}

uint32_t read_lossless_rows(jpeg_decompressor* obj, uint16_t** rows, uint32_t row_capacity) {
  lossless_state* self = state_of(obj);
  const uint32_t left = obj->output_height - obj->output_row;
  const uint32_t count = row_capacity < left ? row_capacity : left;
  const uint32_t mask = (1u << obj->precision) - 1;
  const uint32_t channels = static_cast<uint32_t>(obj->output_channels);
  const uint32_t width = obj->output_width;
  const uint32_t hmax = static_cast<uint32_t>(obj->max_h_factor);
  const uint32_t vmax = static_cast<uint32_t>(obj->max_v_factor);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t y = obj->output_row + i;
    if (!mcu_row_ready(obj, self, y / vmax)) return i;
    uint16_t* out = rows[i];
    for (uint32_t c = 0; c < channels; ++c) {
      const jpeg_component* comp = &obj->components[c];
      const uint32_t h = static_cast<uint32_t>(comp->h_factor);
      const uint16_t* src = self->planes[c][y * static_cast<uint32_t>(comp->v_factor) / vmax];
      const int32_t pt = self->point_transform[c];
      if (channels == 1 && h == hmax) {
        for (uint32_t x = 0; x < width; ++x) out[x] = output_sample(src[x], pt, mask);
      } else if (h == hmax) {
        for (uint32_t x = 0; x < width; ++x)
          out[x * channels + c] = output_sample(src[x], pt, mask);
      } else {
        // Replication: output sample x shows the component sample that covers it.
        for (uint32_t x = 0; x < width; ++x)
          out[x * channels + c] = output_sample(src[x * h / hmax], pt, mask);
      }
    }
  }
  return count;
}

bool read_lossless_planes(jpeg_decompressor* obj, uint16_t*** planes) {
  lossless_state* self = state_of(obj);
  const uint32_t mask = (1u << obj->precision) - 1;
  const uint32_t mcu_row = obj->output_row / static_cast<uint32_t>(obj->max_v_factor);
  if (!mcu_row_ready(obj, self, mcu_row)) return false;
  for (int32_t c = 0; c < obj->component_count; ++c) {
    const jpeg_component* comp = &obj->components[c];
    const uint32_t v = static_cast<uint32_t>(comp->v_factor);
    const int32_t pt = self->point_transform[c];
    for (uint32_t r = 0; r < v; ++r) {
      const uint16_t* src = self->planes[c][mcu_row * v + r];
      uint16_t* out = planes[c][r];
      for (uint32_t x = 0; x < comp->sampled_width; ++x) out[x] = output_sample(src[x], pt, mask);
    }
  }
  return true;
}

}  // namespace tessera
