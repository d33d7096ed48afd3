// Lossless encoder: rows of 16-bit samples are kept, point-transformed, in
// whole-image planes; jpeg_finish_compress (through the master's end_pass)
// then runs per scan a statistics pass over the differences, builds the
// optimal Huffman tables and writes the scan with its restart markers.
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
  uint16_t** planes[MAX_COMPONENTS];    // point-transformed samples
  int32_t* diffs[MAX_SCAN_COMPONENTS];  // one row of differences per scan component
  int32_t* counts[HUFF_SLOTS];
  huff_encode_table* tables[HUFF_SLOTS];
  uint32_t restart_rows;  // rows per restart interval; 0 = none
  lossless_kernels kernels;
  lossless_arith_encoder* arith;  // for arithmetic coding, else null
};

lossless_encoder_state* state_of(jpeg_compressor* obj) {
  return reinterpret_cast<lossless_encoder_state*>(obj->master);
}

// The differences of row y of every scan component.
void difference_scan_row(jpeg_compressor* obj, lossless_encoder_state* self, uint32_t y) {
  const bool first = y == 0 || (self->restart_rows != 0 && y % self->restart_rows == 0);
  const int32_t initial = lossless_initial_prediction(obj->precision, obj->Al);
  for (int32_t ci = 0; ci < obj->scan_component_count; ++ci) {
    uint16_t** plane = self->planes[obj->scan_components[ci]->index];
    if (first)
      self->kernels.difference_first(plane[y], self->diffs[ci], obj->image_width, initial);
    else
      self->kernels.difference[obj->Ss](plane[y], plane[y - 1], self->diffs[ci], obj->image_width);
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
  for (int32_t ci = 0; ci < obj->scan_component_count; ++ci)
    reset_symbol_counts(obj, self->counts[obj->scan_components[ci]->dc_slot]);
  for (uint32_t y = 0; y < obj->image_height; ++y) {
    difference_scan_row(obj, self, y);
    for (int32_t ci = 0; ci < obj->scan_component_count; ++ci) {
      int32_t* counts = self->counts[obj->scan_components[ci]->dc_slot];
      const int32_t* d = self->diffs[ci];
      uint32_t bits;
      for (uint32_t x = 0; x < obj->image_width; ++x) counts[diff_category(d[x], bits)]++;
    }
  }
  for (int32_t ci = 0; ci < obj->scan_component_count; ++ci) {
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

bool restart_due(const lossless_encoder_state* self, uint32_t y) {
  return y != 0 && self->restart_rows != 0 && y % self->restart_rows == 0;
}

// The arithmetic-coded scan: the coder adapts as it goes, so the rows need
// no statistics pass.
void write_arith_scan(jpeg_compressor* obj, lossless_encoder_state* self) {
  open_lossless_arith_scan(obj, self->arith);
  int32_t restart_number = 0;
  for (uint32_t y = 0; y < obj->image_height; ++y) {
    const bool restart = restart_due(self, y);
    if (restart) {
      write_lossless_arith_restart(obj, self->arith, restart_number);
      restart_number = (restart_number + 1) & 7;
    }
    difference_scan_row(obj, self, y);
    encode_lossless_arith_row(obj, self->arith, self->diffs, y == 0 || restart);
  }
  close_lossless_arith_scan(obj, self->arith);
}

// Writes the scan's entropy-coded data: in each MCU (one sample of every
// scan component) the components in scan order.
void write_scan(jpeg_compressor* obj, lossless_encoder_state* self) {
  byte_output out;
  open_output(out, obj, true);
  bit_writer w;
  begin_bits(w, &out, 0, 0);
  const int32_t n = obj->scan_component_count;
  const huff_encode_table* tables[MAX_SCAN_COMPONENTS];
  for (int32_t ci = 0; ci < n; ++ci) tables[ci] = self->tables[obj->scan_components[ci]->dc_slot];
  int32_t restart_number = 0;
  for (uint32_t y = 0; y < obj->image_height; ++y) {
    if (restart_due(self, y)) {
      pad_to_byte(w);
      put_marker_byte(w, 0xFF);
      put_marker_byte(w, static_cast<uint8_t>(0xD0 + restart_number));
      restart_number = (restart_number + 1) & 7;
    }
    difference_scan_row(obj, self, y);
    if (n == 1) {
      const int32_t* d = self->diffs[0];
      for (uint32_t x = 0; x < obj->image_width; ++x) put_diff(w, tables[0], d[x]);
    } else {
      for (uint32_t x = 0; x < obj->image_width; ++x)
        for (int32_t ci = 0; ci < n; ++ci) put_diff(w, tables[ci], self->diffs[ci][x]);
    }
  }
  pad_to_byte(w);
  sync_output(w);
  commit_sink(out);
}

void no_pass_step(jpeg_compressor*) {}

// All of the datastream after the file header (and the caller's markers):
// the frame, then one scan of every component when there are at most four,
// otherwise one scan each.
void write_image(jpeg_compressor* obj) {
  lossless_encoder_state* self = state_of(obj);
  obj->marker_writer->emit_frame_header(obj);
  const int32_t per_scan = obj->component_count <= MAX_SCAN_COMPONENTS ? obj->component_count : 1;
  obj->Ss = obj->lossless_predictor;
  obj->Se = 0;
  obj->Ah = 0;
  obj->Al = obj->lossless_point_transform;
  obj->mcus_per_row = obj->image_width;
  obj->mcu_rows_in_scan = obj->image_height;
  obj->blocks_per_mcu = per_scan;
  for (int32_t first = 0; first < obj->component_count; first += per_scan) {
    obj->scan_component_count = per_scan;
    for (int32_t ci = 0; ci < per_scan; ++ci) {
      obj->scan_components[ci] = &obj->components[first + ci];
      obj->mcu_block_component[ci] = ci;
    }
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
  if (obj->raw_input) {
    raise_error_text(obj, msg::lossless_unsupported, "raw data input");
    return;
  }
  // Coding fewer chroma samples, or converted colors, would not be lossless.
  if (obj->input_color_space != obj->file_color_space) {
    raise_error(obj, msg::unsupported_conversion);
    return;
  }
  obj->max_h_factor = 1;
  obj->max_v_factor = 1;
  for (int32_t c = 0; c < obj->component_count; ++c) {
    jpeg_component& comp = obj->components[c];
    if (comp.h_factor != 1 || comp.v_factor != 1) {
      raise_error(obj, msg::bad_sampling);
      return;
    }
    comp.index = c;
    comp.dc_slot = c % HUFF_SLOTS;
    comp.ac_slot = 0;
    comp.quant_slot = 0;  // a lossless frame names no quantization table
    comp.sampled_width = obj->image_width;
    comp.sampled_height = obj->image_height;
    comp.width_blocks = obj->image_width;
    comp.height_blocks = obj->image_height;
  }
}

}  // namespace

void create_lossless_encoder(jpeg_compressor* obj) {
  validate(obj);
  auto* self = alloc_small<lossless_encoder_state>(obj, POOL_PER_IMAGE);
  self->master.prepare_pass = no_pass_step;
  self->master.begin_pass = no_pass_step;
  self->master.end_pass = write_image;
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

  // Restart intervals count whole rows, since prediction starts afresh
  // after each marker.
  const uint32_t width = obj->image_width;
  uint32_t rows = 0;
  if (obj->restart_rows > 0)
    rows = static_cast<uint32_t>(obj->restart_rows);
  else if (obj->restart_interval != 0)
    rows = (obj->restart_interval + width - 1) / width;
  if (rows > kMaxRestartInterval / width) rows = kMaxRestartInterval / width;
  self->restart_rows = rows;
  obj->restart_interval = rows * width;

  jpeg_object_header* h = header_of(obj);
  for (int32_t c = 0; c < obj->component_count; ++c) {
    sample_rows bytes =
        obj->allocator->get_sample_rows(h, POOL_PER_IMAGE, 2 * width, obj->image_height);
    uint16_t** plane = alloc_large<uint16_t*>(obj, POOL_PER_IMAGE, obj->image_height);
    for (uint32_t r = 0; r < obj->image_height; ++r)
      plane[r] = reinterpret_cast<uint16_t*>(bytes[r]);
    self->planes[c] = plane;
  }
  for (int32_t ci = 0; ci < MAX_SCAN_COMPONENTS; ++ci)
    self->diffs[ci] = alloc_large<int32_t>(obj, POOL_PER_IMAGE, width);
  for (int32_t i = 0; i < HUFF_SLOTS; ++i) {
    self->counts[i] = nullptr;
    self->tables[i] = nullptr;
  }
  self->arith = obj->use_arithmetic ? create_lossless_arith_encoder(obj, width) : nullptr;
  create_marker_writer(obj);
  obj->marker_writer->emit_file_header(obj);
}

uint32_t write_lossless_rows(jpeg_compressor* obj, const uint16_t* const* rows,
                             uint32_t row_count) {
  lossless_encoder_state* self = state_of(obj);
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
    if ((seen >> obj->precision) != 0) {
      for (uint32_t x = 0; x < obj->image_width * n; ++x) {
        if ((in[x] >> obj->precision) != 0) {
          raise_error(obj, msg::sample_too_wide, in[x], obj->precision);
          return i;
        }
      }
    }
  }
  return count;
}

}  // namespace tessera
