// Lossless encoder: rows of 16-bit samples are kept, point-transformed, in
// whole-image planes; jpeg_finish_compress (through the master's end_pass)
// then runs per scan a statistics pass over the differences, builds the
// optimal Huffman tables and writes the scan with its restart markers. An
// arithmetic-coded image of one scan needs neither: its MCU rows are coded
// as they arrive.
#include "encode/lossless_encoder.h"

#include "dsp/cpu.h"
#include "dsp/lossless_predict.h"
#include "encode/arith_encoder.h"
#include "encode/bit_writer.h"
#include "encode/encoder_master.h"
#include "encode/huff_encoder.h"
#include "encode/marker_writer.h"
#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/utils.h"

namespace tessera {
namespace {

// Largest restart interval a DRI segment carries, in MCUs.
constexpr uint32_t kMaxRestartInterval = 65535;

struct lossless_encoder_state {
  encoder_master master;                // obj->master
  uint16_t** planes[MAX_COMPONENTS];    // point-transformed samples, padded to whole MCUs
  int32_t* diffs[MAX_SCAN_COMPONENTS];  // one MCU row of differences per scan component
  int32_t* counts[HUFF_SLOTS];
  huff_encode_table* tables[HUFF_SLOTS];
  uint32_t restart_rows;  // MCU rows per restart interval; 0 = none
  lossless_kernels kernels;
  lossless_arith_encoder* arith;  // for arithmetic coding, else null
  // The current scan's layout: samples per row and rows per MCU row of
  // each scan component, and the MCU rows.
  uint32_t scan_width[MAX_SCAN_COMPONENTS];
  int32_t scan_rows[MAX_SCAN_COMPONENTS];
  uint32_t mcu_rows;
  uint32_t mcu_cols;            // MCUs in a row of an interleaved scan
  uint32_t restart_rows_asked;  // before a scan's clamping
  // An arithmetic-coded image of one scan is coded as its rows come, in
  // planes of two MCU rows reused in turn; otherwise kept whole.
  bool streaming;
  bool scan_open;           // streaming: the headers are written
  uint32_t mcu_rows_coded;  // streaming
  int32_t restart_number;   // the next restart marker's number
};

lossless_encoder_state* state_of(jpeg_compressor* obj) {
  return reinterpret_cast<lossless_encoder_state*>(obj->master);
}

bool restart_due(const lossless_encoder_state* self, uint32_t mcu_row) {
  return mcu_row != 0 && self->restart_rows != 0 && mcu_row % self->restart_rows == 0;
}

// The differences of MCU row `mcu_row` of every scan component.
void difference_mcu_row(jpeg_compressor* obj, lossless_encoder_state* self, uint32_t mcu_row) {
  const bool interval_start = mcu_row == 0 || restart_due(self, mcu_row);
  const int32_t initial = lossless_initial_prediction(obj->precision, obj->Al);
  for (int32_t ci = 0; ci < obj->scan_component_count; ++ci) {
    uint16_t** plane = self->planes[obj->scan_components[ci]->index];
    const uint32_t width = self->scan_width[ci];
    for (int32_t r = 0; r < self->scan_rows[ci]; ++r) {
      const uint32_t y =
          mcu_row * static_cast<uint32_t>(self->scan_rows[ci]) + static_cast<uint32_t>(r);
      int32_t* d = self->diffs[ci] + static_cast<uint32_t>(r) * width;
      if (interval_start && r == 0)
        self->kernels.difference_first(plane[y], d, width, initial);
      else
        self->kernels.difference[obj->Ss](plane[y], plane[y - 1], d, width);
    }
  }
}

// Calls code(ci, diff) for the MCU row's differences in coding order: in
// each MCU the components in scan order, each with its h x v samples.
template <class Code>
void for_each_diff(jpeg_compressor* obj, const lossless_encoder_state* self, Code code) {
  const int32_t n = obj->scan_component_count;
  if (n == 1) {
    const int32_t* d = self->diffs[0];
    for (uint32_t x = 0; x < self->scan_width[0]; ++x) code(0, d[x]);
    return;
  }
  for (uint32_t mcu = 0; mcu < self->mcu_cols; ++mcu) {
    for (int32_t ci = 0; ci < n; ++ci) {
      const jpeg_component* comp = obj->scan_components[ci];
      const uint32_t h = static_cast<uint32_t>(comp->h_factor);
      const int32_t* d = self->diffs[ci] + mcu * h;
      for (int32_t r = 0; r < comp->v_factor; ++r, d += self->scan_width[ci])
        for (uint32_t c = 0; c < h; ++c) code(ci, d[c]);
    }
  }
}

// A difference modulo 2^16 as coded: its bit count (0..16) and value bits.
// 32768 has bit count 16 and no value bits; a negative difference sends
// its low bits minus one.
inline int32_t diff_category(int32_t diff, uint32_t& bits) {
  int32_t d = diff & 0xFFFF;
  if (d >= 32768) d -= 65536;
  if (d == -32768) {
    bits = 0;
    return 16;
  }
  const uint32_t magnitude = static_cast<uint32_t>(d < 0 ? -d : d);
  const int32_t s = magnitude == 0 ? 0 : 32 - __builtin_clz(magnitude);
  bits = static_cast<uint32_t>(d < 0 ? d - 1 : d) & ((1u << s) - 1);
  return s;
}

void count_scan(jpeg_compressor* obj, lossless_encoder_state* self) {
  const int32_t n = obj->scan_component_count;
  for (int32_t ci = 0; ci < n; ++ci)
    reset_symbol_counts(obj, self->counts[obj->scan_components[ci]->dc_slot]);
  int32_t* counts[MAX_SCAN_COMPONENTS];
  for (int32_t ci = 0; ci < n; ++ci) counts[ci] = self->counts[obj->scan_components[ci]->dc_slot];
  for (uint32_t row = 0; row < self->mcu_rows; ++row) {
    difference_mcu_row(obj, self, row);
    uint32_t bits;
    for_each_diff(obj, self, [&](int32_t ci, int32_t d) { counts[ci][diff_category(d, bits)]++; });
  }
  for (int32_t ci = 0; ci < n; ++ci) {
    const int32_t slot = obj->scan_components[ci]->dc_slot;
    store_optimal_huff_table(obj, true, slot, self->counts[slot]);
    build_huff_encode_table(obj, true, slot, &self->tables[slot], 16);
  }
}

inline void put_diff(bit_writer& w, const huff_encode_table* table, int32_t diff) {
  uint32_t bits;
  const int32_t s = diff_category(diff, bits);
  const int32_t length = table->length_of[s];
  if (!put_bits(w, (static_cast<uint64_t>(table->code_of[s]) << (s & 15)) | bits,
                length + (s & 15)))
    raise_error(w.out->obj, msg::cannot_suspend);
}

// One MCU row of the arithmetic-coded scan, after its restart marker when
// one is due.
void code_arith_mcu_row(jpeg_compressor* obj, lossless_encoder_state* self, uint32_t row) {
  const bool restart = restart_due(self, row);
  if (restart) {
    write_lossless_arith_restart(obj, self->arith, self->restart_number);
    self->restart_number = (self->restart_number + 1) & 7;
  }
  difference_mcu_row(obj, self, row);
  encode_lossless_arith_row(obj, self->arith, self->diffs, row == 0 || restart);
}

// The arithmetic-coded scan: the coder adapts as it goes, so the rows need
// no statistics pass.
void write_arith_scan(jpeg_compressor* obj, lossless_encoder_state* self) {
  open_lossless_arith_scan(obj, self->arith, self->scan_width, self->scan_rows);
  self->restart_number = 0;
  for (uint32_t row = 0; row < self->mcu_rows; ++row) code_arith_mcu_row(obj, self, row);
  close_lossless_arith_scan(obj, self->arith);
}

// Writes the scan's entropy-coded data, MCU row by MCU row.
void write_scan(jpeg_compressor* obj, lossless_encoder_state* self) {
  byte_output out;
  open_output(out, obj, true);
  bit_writer w;
  begin_bits(w, &out, 0, 0);
  const int32_t n = obj->scan_component_count;
  const huff_encode_table* tables[MAX_SCAN_COMPONENTS];
  for (int32_t ci = 0; ci < n; ++ci) tables[ci] = self->tables[obj->scan_components[ci]->dc_slot];
  int32_t restart_number = 0;
  for (uint32_t row = 0; row < self->mcu_rows; ++row) {
    if (restart_due(self, row)) {
      pad_to_byte(w);
      put_marker_byte(w, 0xFF);
      put_marker_byte(w, static_cast<uint8_t>(0xD0 + restart_number));
      restart_number = (restart_number + 1) & 7;
    }
    difference_mcu_row(obj, self, row);
    for_each_diff(obj, self, [&](int32_t ci, int32_t d) { put_diff(w, tables[ci], d); });
  }
  pad_to_byte(w);
  sync_output(w);
  commit_sink(out);
}

// The MCU layout of a scan of obj's scan components, and its restart
// interval in MCUs.
void lay_out_scan(jpeg_compressor* obj, lossless_encoder_state* self) {
  const int32_t n = obj->scan_component_count;
  if (n == 1) {
    const jpeg_component* comp = obj->scan_components[0];
    self->scan_width[0] = comp->sampled_width;
    self->scan_rows[0] = 1;
    self->mcu_cols = comp->sampled_width;
    self->mcu_rows = comp->sampled_height;
  } else {
    self->mcu_cols = static_cast<uint32_t>(
        div_round_up(static_cast<int32_t>(obj->image_width), obj->max_h_factor));
    self->mcu_rows = static_cast<uint32_t>(
        div_round_up(static_cast<int32_t>(obj->image_height), obj->max_v_factor));
    for (int32_t ci = 0; ci < n; ++ci) {
      const jpeg_component* comp = obj->scan_components[ci];
      self->scan_width[ci] = self->mcu_cols * static_cast<uint32_t>(comp->h_factor);
      self->scan_rows[ci] = comp->v_factor;
    }
  }
  obj->mcus_per_row = self->mcu_cols;
  obj->mcu_rows_in_scan = self->mcu_rows;
  // Restart intervals count whole MCU rows, since prediction starts afresh
  // after each marker; a DRI segment carries at most 65535 MCUs.
  uint32_t rows = self->restart_rows;
  if (rows > kMaxRestartInterval / self->mcu_cols) rows = kMaxRestartInterval / self->mcu_cols;
  self->restart_rows = rows;
  obj->restart_interval = rows * self->mcu_cols;
}

void no_pass_step(jpeg_compressor*) {}

// Components per scan: all of them when there are at most four whose MCU
// fits, otherwise one.
int32_t components_per_scan(const jpeg_compressor* obj) {
  int32_t mcu_samples = 0;
  for (int32_t c = 0; c < obj->component_count; ++c)
    mcu_samples += obj->components[c].h_factor * obj->components[c].v_factor;
  return obj->component_count <= MAX_SCAN_COMPONENTS && mcu_samples <= MAX_MCU_BLOCKS
             ? obj->component_count
             : 1;
}

// Makes components first .. first + count - 1 the scan's, and lays it out.
void select_scan(jpeg_compressor* obj, lossless_encoder_state* self, int32_t first, int32_t count) {
  obj->Ss = obj->lossless_predictor;
  obj->Se = 0;
  obj->Ah = 0;
  obj->Al = obj->lossless_point_transform;
  obj->scan_component_count = count;
  obj->blocks_per_mcu = 0;
  for (int32_t ci = 0; ci < count; ++ci) {
    jpeg_component* comp = &obj->components[first + ci];
    obj->scan_components[ci] = comp;
    const int32_t samples = count > 1 ? comp->h_factor * comp->v_factor : 1;
    for (int32_t b = 0; b < samples; ++b) obj->mcu_block_component[obj->blocks_per_mcu++] = ci;
  }
  self->restart_rows = self->restart_rows_asked;
  lay_out_scan(obj, self);
}

// All of the datastream after the file header (and the caller's markers):
// the frame, then the scans.
void write_image(jpeg_compressor* obj) {
  lossless_encoder_state* self = state_of(obj);
  obj->marker_writer->emit_frame_header(obj);
  const int32_t per_scan = components_per_scan(obj);
  for (int32_t first = 0; first < obj->component_count; first += per_scan) {
    select_scan(obj, self, first, per_scan);
    if (self->arith != nullptr) {
      obj->marker_writer->emit_scan_header(obj);
      write_arith_scan(obj, self);
    } else {
      count_scan(obj, self);
      obj->marker_writer->emit_scan_header(obj);
      write_scan(obj, self);
    }
  }
}

void validate(jpeg_compressor* obj) {
  if (obj->image_height == 0 || obj->image_width == 0 || obj->component_count <= 0 ||
      obj->components == nullptr) {
    raise_error(obj, msg::empty_image);
    return;
  }
  if (obj->image_width > MAX_DIMENSION || obj->image_height > MAX_DIMENSION) {
    raise_error(obj, msg::image_too_big, MAX_DIMENSION);
    return;
  }
  if (obj->component_count > MAX_COMPONENTS) {
    raise_error(obj, msg::too_many_components, obj->component_count, MAX_COMPONENTS);
    return;
  }
  const int32_t p = obj->precision, predictor = obj->lossless_predictor;
  const int32_t pt = obj->lossless_point_transform;
  if (p < 2 || p > 16 || predictor < 1 || predictor > 7 || pt < 0 || pt >= p) {
    raise_error(obj, msg::bad_lossless, predictor, pt, p);
    return;
  }
  // Coding converted colors would not be lossless; raw planes are coded as
  // they come.
  if (!obj->raw_input && obj->input_color_space != obj->file_color_space) {
    raise_error(obj, msg::unsupported_conversion);
    return;
  }
  // Rows of pixels come at full size; raw planes may be at any sampling.
  obj->max_h_factor = 1;
  obj->max_v_factor = 1;
  for (int32_t c = 0; c < obj->component_count; ++c) {
    const jpeg_component& comp = obj->components[c];
    const bool full = comp.h_factor == 1 && comp.v_factor == 1;
    if (comp.h_factor < 1 || comp.h_factor > MAX_FACTOR || comp.v_factor < 1 ||
        comp.v_factor > MAX_FACTOR || (!full && !obj->raw_input)) {
      raise_error(obj, msg::bad_sampling);
      return;
    }
    if (comp.h_factor > obj->max_h_factor) obj->max_h_factor = comp.h_factor;
    if (comp.v_factor > obj->max_v_factor) obj->max_v_factor = comp.v_factor;
  }
  for (int32_t c = 0; c < obj->component_count; ++c) {
    jpeg_component& comp = obj->components[c];
    comp.index = c;
    comp.dc_slot = c % HUFF_SLOTS;
    comp.ac_slot = 0;
    comp.quant_slot = 0;  // a lossless frame names no quantization table
    comp.sampled_width = static_cast<uint32_t>(
        div_round_up(static_cast<int32_t>(obj->image_width) * comp.h_factor, obj->max_h_factor));
    comp.sampled_height = static_cast<uint32_t>(
        div_round_up(static_cast<int32_t>(obj->image_height) * comp.v_factor, obj->max_v_factor));
    comp.width_blocks = comp.sampled_width;
    comp.height_blocks = comp.sampled_height;
  }
}

// Repeats the last sample of each row and the last row into the padding
// of whole MCUs (an interleaved scan codes it; repeats cost least).
void pad_plane(uint16_t** plane, uint32_t width, uint32_t height, uint32_t padded_width,
               uint32_t padded_height) {
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = width; x < padded_width; ++x) plane[y][x] = plane[y][width - 1];
  for (uint32_t y = height; y < padded_height; ++y)
    for (uint32_t x = 0; x < padded_width; ++x) plane[y][x] = plane[height - 1][x];
}

void pad_planes(jpeg_compressor* obj) {
  lossless_encoder_state* self = state_of(obj);
  const uint32_t mcu_cols = static_cast<uint32_t>(
      div_round_up(static_cast<int32_t>(obj->image_width), obj->max_h_factor));
  const uint32_t mcu_rows = static_cast<uint32_t>(
      div_round_up(static_cast<int32_t>(obj->image_height), obj->max_v_factor));
  for (int32_t c = 0; c < obj->component_count; ++c) {
    const jpeg_component& comp = obj->components[c];
    pad_plane(self->planes[c], comp.sampled_width, comp.sampled_height,
              mcu_cols * static_cast<uint32_t>(comp.h_factor),
              mcu_rows * static_cast<uint32_t>(comp.v_factor));
  }
}

void finish_image(jpeg_compressor* obj) {
  lossless_encoder_state* self = state_of(obj);
  if (self->streaming) {
    close_lossless_arith_scan(obj, self->arith);
    return;
  }
  pad_planes(obj);
  write_image(obj);
}

// Streaming: writes the frame and scan headers before the first rows (the
// caller's markers are written by then).
void open_streamed_scan(jpeg_compressor* obj, lossless_encoder_state* self) {
  if (!self->streaming || self->scan_open) return;
  obj->marker_writer->emit_frame_header(obj);
  select_scan(obj, self, 0, obj->component_count);
  obj->marker_writer->emit_scan_header(obj);
  open_lossless_arith_scan(obj, self->arith, self->scan_width, self->scan_rows);
  self->restart_number = 0;
  self->scan_open = true;
}

// Streaming: codes the MCU rows that the image rows taken so far complete,
// their padding filled in first.
void code_complete_rows(jpeg_compressor* obj, lossless_encoder_state* self, uint32_t rows_taken) {
  if (!self->streaming) return;
  const uint32_t vmax = static_cast<uint32_t>(obj->max_v_factor);
  const uint32_t complete = rows_taken >= obj->image_height ? self->mcu_rows : rows_taken / vmax;
  for (; self->mcu_rows_coded < complete; ++self->mcu_rows_coded) {
    const uint32_t row = self->mcu_rows_coded;
    for (int32_t c = 0; c < obj->component_count; ++c) {
      const jpeg_component& comp = obj->components[c];
      const uint32_t v = static_cast<uint32_t>(comp.v_factor);
      const uint32_t width = self->mcu_cols * static_cast<uint32_t>(comp.h_factor);
      uint16_t** plane = self->planes[c];
      for (uint32_t y = row * v; y < (row + 1) * v; ++y) {
        if (y >= comp.sampled_height) {
          for (uint32_t x = 0; x < width; ++x) plane[y][x] = plane[comp.sampled_height - 1][x];
        } else {
          for (uint32_t x = comp.sampled_width; x < width; ++x)
            plane[y][x] = plane[y][comp.sampled_width - 1];
        }
      }
    }
    code_arith_mcu_row(obj, self, row);
  }
}

// Checks row bits against the precision; false (after the error) when
// one does not fit.
bool samples_fit(jpeg_compressor* obj, uint32_t seen, const uint16_t* in, uint32_t count) {
  if ((seen >> obj->precision) == 0) return true;
  for (uint32_t x = 0; x < count; ++x) {
    if ((in[x] >> obj->precision) != 0) {
      raise_error(obj, msg::sample_too_wide, in[x], obj->precision);
      return false;
    }
  }
  return true;
}

}  // namespace

void create_lossless_encoder(jpeg_compressor* obj) {
  validate(obj);
  auto* self = alloc_small<lossless_encoder_state>(obj, POOL_PER_IMAGE);
  self->master.prepare_pass = no_pass_step;
  self->master.begin_pass = no_pass_step;
  self->master.end_pass = finish_image;
  self->master.needs_begin_pass = 0;
  self->master.last_pass = 1;
  self->master.pass_kind = PASS_MAIN;
  self->master.pass_index = 0;
  self->master.pass_count = 1;
  self->master.scan_index = 0;
  obj->master = &self->master;
  init_lossless_kernels(&self->kernels, cpu_flags());
  obj->progressive = 0;
  obj->imcu_rows = obj->image_height;

  // Restart intervals count whole rows (MCU rows of an interleaved scan),
  // since prediction starts afresh after each marker.
  const uint32_t mcu_cols = static_cast<uint32_t>(
      div_round_up(static_cast<int32_t>(obj->image_width), obj->max_h_factor));
  const uint32_t mcu_rows = static_cast<uint32_t>(
      div_round_up(static_cast<int32_t>(obj->image_height), obj->max_v_factor));
  uint32_t rows = 0;
  if (obj->restart_rows > 0)
    rows = static_cast<uint32_t>(obj->restart_rows);
  else if (obj->restart_interval != 0)
    rows = (obj->restart_interval + mcu_cols - 1) / mcu_cols;
  if (rows > kMaxRestartInterval / mcu_cols) rows = kMaxRestartInterval / mcu_cols;
  self->restart_rows = rows;
  self->restart_rows_asked = rows;
  obj->restart_interval = rows * mcu_cols;
  self->streaming = obj->use_arithmetic && components_per_scan(obj) == obj->component_count;
  self->scan_open = false;
  self->mcu_rows_coded = 0;

  jpeg_object_header* h = header_of(obj);
  uint32_t diff_size = 0, widest = 0;
  for (int32_t c = 0; c < obj->component_count; ++c) {
    const jpeg_component& comp = obj->components[c];
    // Whole MCUs of an interleaved scan, at least the component's own size
    // (a scan of it alone codes that).
    const uint32_t width = mcu_cols * static_cast<uint32_t>(comp.h_factor);
    const uint32_t height = mcu_rows * static_cast<uint32_t>(comp.v_factor);
    // Streaming, an MCU row is predicted from the one before: two MCU rows
    // of samples serve.
    const uint32_t two = 2 * static_cast<uint32_t>(comp.v_factor);
    const uint32_t held = self->streaming && two < height ? two : height;
    sample_rows bytes = obj->allocator->get_sample_rows(h, POOL_PER_IMAGE, 2 * width, held);
    uint16_t** plane = alloc_large<uint16_t*>(obj, POOL_PER_IMAGE, height);
    for (uint32_t r = 0; r < height; ++r) plane[r] = reinterpret_cast<uint16_t*>(bytes[r % held]);
    self->planes[c] = plane;
    const uint32_t size = width * static_cast<uint32_t>(comp.v_factor);
    if (size > diff_size) diff_size = size;
    if (width > widest) widest = width;
  }
  for (int32_t ci = 0; ci < MAX_SCAN_COMPONENTS; ++ci)
    self->diffs[ci] = alloc_large<int32_t>(obj, POOL_PER_IMAGE, diff_size);
  for (int32_t i = 0; i < HUFF_SLOTS; ++i) {
    self->counts[i] = nullptr;
    self->tables[i] = nullptr;
  }
  self->arith =
      obj->use_arithmetic ? create_lossless_arith_encoder(obj, diff_size, widest) : nullptr;
  create_marker_writer(obj);
  obj->marker_writer->emit_file_header(obj);
}

uint32_t write_lossless_rows(jpeg_compressor* obj, const uint16_t* const* rows,
                             uint32_t row_count) {
  lossless_encoder_state* self = state_of(obj);
  open_streamed_scan(obj, self);
  const uint32_t left = obj->image_height - obj->next_row;
  const uint32_t count = row_count < left ? row_count : left;
  const uint32_t n = static_cast<uint32_t>(obj->component_count);
  const int32_t pt = obj->lossless_point_transform;
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t* in = rows[i];
    const uint32_t y = obj->next_row + i;
    uint32_t seen = 0;  // every bit set in the row
    for (uint32_t c = 0; c < n; ++c) {
      uint16_t* out = self->planes[c][y];
      for (uint32_t x = 0; x < obj->image_width; ++x) {
        const uint16_t v = in[x * n + c];
        seen |= v;
        out[x] = static_cast<uint16_t>(v >> pt);
      }
    }
    if (!samples_fit(obj, seen, in, obj->image_width * n)) return i;
    code_complete_rows(obj, self, y + 1);
  }
  return count;
}

uint32_t write_lossless_planes(jpeg_compressor* obj, const uint16_t* const* const* planes) {
  lossless_encoder_state* self = state_of(obj);
  open_streamed_scan(obj, self);
  const int32_t pt = obj->lossless_point_transform;
  const uint32_t mcu_row = obj->next_row / static_cast<uint32_t>(obj->max_v_factor);
  for (int32_t c = 0; c < obj->component_count; ++c) {
    const jpeg_component& comp = obj->components[c];
    const uint32_t v = static_cast<uint32_t>(comp.v_factor);
    for (uint32_t r = 0; r < v; ++r) {
      const uint32_t y = mcu_row * v + r;
      if (y >= comp.sampled_height) break;  // below the image: padding
      const uint16_t* in = planes[c][r];
      uint16_t* out = self->planes[c][y];
      uint32_t seen = 0;
      for (uint32_t x = 0; x < comp.sampled_width; ++x) {
        seen |= in[x];
        out[x] = static_cast<uint16_t>(in[x] >> pt);
      }
      if (!samples_fit(obj, seen, in, comp.sampled_width)) return 0;
    }
  }
  const uint32_t left = obj->image_height - obj->next_row;
  const uint32_t rows = static_cast<uint32_t>(obj->max_v_factor);
  const uint32_t taken = rows < left ? rows : left;
  code_complete_rows(obj, self, obj->next_row + taken);
  return taken;
}

}  // namespace tessera
