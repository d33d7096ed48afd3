// Marker writer: SOI/EOI, JFIF and Adobe segments, table segments, DRI, frame
// and scan headers, written byte by byte into the sink; it never suspends.
#include "encode/marker_writer.h"

#include "frame/allocator.h"
#include "frame/arith_codes.h"
#include "frame/errors.h"
#include "frame/utils.h"

namespace tessera {
namespace {

enum : int32_t {
  M_SOF0 = 0xc0,
  M_SOF1 = 0xc1,
  M_SOF2 = 0xc2,
  M_SOF3 = 0xc3,
  M_SOF9 = 0xc9,
  M_SOF10 = 0xca,
  M_SOF11 = 0xcb,
  M_DAC = 0xcc,
  M_DHT = 0xc4,
  M_SOI = 0xd8,
  M_EOI = 0xd9,
  M_SOS = 0xda,
  M_DQT = 0xdb,
  M_DRI = 0xdd,
  M_APP0 = 0xe0,
  M_APP14 = 0xee
};

// Largest payload whose length field (payload + 2) still fits in 16 bits.
constexpr uint32_t kMaxPayload = 65533;
constexpr uint32_t kMaxFrameDimension = 65535;

void put_byte(jpeg_compressor* obj, int32_t value) {
  jpeg_output_sink* sink = obj->sink;
  *sink->next_byte++ = static_cast<uint8_t>(value & 0xff);
  if (--sink->space_left == 0) {
    // The headers have no resume point, so a sink that wants to suspend here
    // cannot be served.
    if (!sink->flush_buffer(obj)) raise_error(obj, msg::cannot_suspend);
  }
}

void put_marker(jpeg_compressor* obj, int32_t code) {
  put_byte(obj, 0xff);
  put_byte(obj, code);
}

void put_u16(jpeg_compressor* obj, uint32_t value) {
  put_byte(obj, static_cast<int32_t>((value >> 8) & 0xff));
  put_byte(obj, static_cast<int32_t>(value & 0xff));
}

bool is_16bit(const jpeg_quant_table* table) {
  for (int32_t i = 0; i < BLOCK_AREA; i++)
    if (table->values[i] > 255) return true;
  return false;
}

// One DQT segment with every table the frame uses that has not been sent.
// Returns whether any table the frame uses (sent or not) needs 16-bit entries.
bool write_dqt(jpeg_compressor* obj) {
  // A tables-only datastream is written without the start-up checks, so the
  // component list is bounded here as well.
  int32_t components = obj->components == nullptr ? 0 : obj->component_count;
  if (components > MAX_COMPONENTS) components = MAX_COMPONENTS;
  bool used[QUANT_SLOTS] = {};
  bool wide[QUANT_SLOTS] = {};
  for (int32_t c = 0; c < components; c++) {
    int32_t slot = obj->components[c].quant_slot;
    if (slot < 0 || slot >= QUANT_SLOTS || obj->quant_tables[slot] == nullptr) continue;
    used[slot] = true;
    if (is_16bit(obj->quant_tables[slot])) wide[slot] = true;
  }
  bool any_wide = false;
  uint32_t length = 2;
  for (int32_t slot = 0; slot < QUANT_SLOTS; slot++) {
    if (!used[slot]) continue;
    any_wide = any_wide || wide[slot];
    if (!obj->quant_tables[slot]->sent) length += wide[slot] ? 129 : 65;
  }
  if (length == 2) return any_wide;

  put_marker(obj, M_DQT);
  put_u16(obj, length);
  for (int32_t c = 0; c < components; c++) {
    int32_t slot = obj->components[c].quant_slot;
    if (slot < 0 || slot >= QUANT_SLOTS) continue;
    jpeg_quant_table* table = obj->quant_tables[slot];
    if (table == nullptr || table->sent) continue;
    put_byte(obj, (wide[slot] ? 0x10 : 0) + slot);
    for (int32_t k = 0; k < BLOCK_AREA; k++) {
      uint32_t value = table->values[natural_order[k]];
      if (wide[slot])
        put_u16(obj, value);
      else
        put_byte(obj, static_cast<int32_t>(value));
    }
    table->sent = 1;
  }
  return any_wide;
}

int32_t symbol_count(const jpeg_huff_table* table) {
  int32_t count = 0;
  for (int32_t len = 1; len <= 16; len++) count += table->bits[len];
  return count;
}

// The DHT body of one table: index byte, 16 counts, the symbols.
void write_huff_table_body(jpeg_compressor* obj, int32_t index, jpeg_huff_table* table) {
  put_byte(obj, index);
  for (int32_t len = 1; len <= 16; len++) put_byte(obj, table->bits[len]);
  int32_t count = symbol_count(table);
  for (int32_t i = 0; i < count; i++) put_byte(obj, table->values[i]);
  table->sent = 1;
}

jpeg_huff_table* huff_table(jpeg_compressor* obj, int32_t slot, bool is_ac) {
  if (slot < 0 || slot >= HUFF_SLOTS) return nullptr;
  return is_ac ? obj->ac_huff_tables[slot] : obj->dc_huff_tables[slot];
}

// A tables-only datastream lists every defined table in its own segment.
void write_single_dht(jpeg_compressor* obj, int32_t slot, bool is_ac) {
  int32_t index = is_ac ? slot + 0x10 : slot;
  jpeg_huff_table* table = huff_table(obj, slot, is_ac);
  if (table == nullptr) {
    raise_error(obj, msg::huff_table_undefined, index);
    return;
  }
  if (table->sent) return;
  put_marker(obj, M_DHT);
  put_u16(obj, static_cast<uint32_t>(19 + symbol_count(table)));
  write_huff_table_body(obj, index, table);
}

struct huff_table_ref {
  int32_t slot;
  jpeg_bool is_ac;
};

// One DHT segment with every table of the current scan, each once, in order
// of first use. Tables already sent are written again: a decoder needs them
// at hand for every scan, and a later scan may use freshly optimized ones.
void write_scan_dht(jpeg_compressor* obj) {
  huff_table_ref list[2 * MAX_SCAN_COMPONENTS];
  int32_t entries = 0;
  auto append = [&](int32_t slot, bool is_ac) {
    for (int32_t i = 0; i < entries; i++)
      if (list[i].slot == slot && (list[i].is_ac != 0) == is_ac) return;
    if (entries == 2 * MAX_SCAN_COMPONENTS) return;  // the master allows at most four components
    list[entries++] = {slot, static_cast<jpeg_bool>(is_ac)};
  };
  for (int32_t i = 0; i < obj->scan_component_count; i++) {
    const jpeg_component* comp = obj->scan_components[i];
    if (obj->lossless) {
      append(comp->dc_slot, false);  // differences use the DC table class
    } else if (!obj->progressive) {
      append(comp->dc_slot, false);
      append(comp->ac_slot, true);
    } else if (obj->Ss == 0) {
      if (obj->Ah == 0) append(comp->dc_slot, false);
    } else {
      append(comp->ac_slot, true);
    }
  }
  if (entries == 0) return;

  uint32_t length = 2;
  for (int32_t i = 0; i < entries; i++) {
    jpeg_huff_table* table = huff_table(obj, list[i].slot, list[i].is_ac);
    if (table == nullptr) {
      // The entropy encoder rejects missing tables when its pass starts;
      // this keeps the writer safe should it be reached without one.
      raise_error(obj, msg::huff_table_undefined,
                  list[i].is_ac ? list[i].slot + 0x10 : list[i].slot);
      return;
    }
    length += 17 + static_cast<uint32_t>(symbol_count(table));
  }
  put_marker(obj, M_DHT);
  put_u16(obj, length);
  for (int32_t i = 0; i < entries; i++) {
    int32_t index = list[i].is_ac ? list[i].slot | 0x10 : list[i].slot;
    write_huff_table_body(obj, index, huff_table(obj, list[i].slot, list[i].is_ac));
  }
}

void write_jfif(jpeg_compressor* obj) {
  put_marker(obj, M_APP0);
  put_u16(obj, 16);
  put_byte(obj, 'J');
  put_byte(obj, 'F');
  put_byte(obj, 'I');
  put_byte(obj, 'F');
  put_byte(obj, 0);
  put_byte(obj, obj->jfif_major);
  put_byte(obj, obj->jfif_minor);
  put_byte(obj, obj->density_units);
  put_u16(obj, obj->x_density);
  put_u16(obj, obj->y_density);
  put_byte(obj, 0);  // no thumbnail
  put_byte(obj, 0);
}

void write_adobe(jpeg_compressor* obj) {
  put_marker(obj, M_APP14);
  put_u16(obj, 14);
  put_byte(obj, 'A');
  put_byte(obj, 'd');
  put_byte(obj, 'o');
  put_byte(obj, 'b');
  put_byte(obj, 'e');
  put_u16(obj, 100);  // version
  put_u16(obj, 0);    // flags 0
  put_u16(obj, 0);    // flags 1
  // Transform: tells a reader whether the components were color-converted.
  int32_t transform = 0;
  if (obj->file_color_space == CS_YCC) transform = 1;
  if (obj->file_color_space == CS_YCCK) transform = 2;
  put_byte(obj, transform);
}

void emit_file_header(jpeg_compressor* obj) {
  put_marker(obj, M_SOI);
  obj->marker_writer->restart_interval_written = 0;
  obj->marker_writer->dac_written = 0;
  if (obj->emit_jfif) write_jfif(obj);
  if (obj->emit_adobe) write_adobe(obj);
}

void emit_frame_header(jpeg_compressor* obj) {
  // A lossless frame quantizes nothing.
  bool any_wide = obj->lossless ? false : write_dqt(obj);

  bool baseline = !obj->use_arithmetic && !obj->progressive && obj->precision == 8;
  for (int32_t c = 0; c < obj->component_count && baseline; c++) {
    const jpeg_component& comp = obj->components[c];
    if (comp.dc_slot > 1 || comp.ac_slot > 1) baseline = false;
  }
  if (baseline && any_wide) {
    trace(obj, 0, msg::tables_too_coarse);
    baseline = false;
  }
  int32_t code = M_SOF1;
  if (obj->lossless)
    code = obj->use_arithmetic ? M_SOF11 : M_SOF3;
  else if (obj->use_arithmetic)
    code = obj->progressive ? M_SOF10 : M_SOF9;
  else if (obj->progressive)
    code = M_SOF2;
  else if (baseline)
    code = M_SOF0;

  put_marker(obj, code);
  put_u16(obj, 8 + 3 * static_cast<uint32_t>(obj->component_count));
  if (obj->image_height > kMaxFrameDimension || obj->image_width > kMaxFrameDimension) {
    raise_error(obj, msg::image_too_big, kMaxFrameDimension);
    return;
  }
  put_byte(obj, obj->precision);
  put_u16(obj, obj->image_height);
  put_u16(obj, obj->image_width);
  put_byte(obj, obj->component_count);
  for (int32_t c = 0; c < obj->component_count; c++) {
    const jpeg_component& comp = obj->components[c];
    put_byte(obj, comp.id);
    put_byte(obj, (comp.h_factor << 4) + comp.v_factor);
    put_byte(obj, comp.quant_slot);
  }
}

// The conditioning of the tables this scan uses, for those whose values a
// decoder would not assume without a DAC segment and that no earlier DAC of
// this datastream carried.
void write_scan_dac(jpeg_compressor* obj) {
  marker_writer* writer = obj->marker_writer;
  const bool uses_dc = !obj->progressive || (obj->Ss == 0 && obj->Ah == 0);
  const bool uses_ac = !obj->lossless && (!obj->progressive || obj->Ss != 0);
  int32_t entries[2 * MAX_SCAN_COMPONENTS][2];
  int32_t count = 0;
  for (int32_t i = 0; i < obj->scan_component_count; i++) {
    const jpeg_component* comp = obj->scan_components[i];
    for (int32_t is_ac = 0; is_ac < 2; is_ac++) {
      const int32_t slot = is_ac ? comp->ac_slot : comp->dc_slot;
      if (!(is_ac ? uses_ac : uses_dc) || slot < 0 || slot >= ARITH_SLOTS) continue;
      const uint32_t bit = 1u << (slot + (is_ac ? ARITH_SLOTS : 0));
      if (writer->dac_written & bit) continue;
      int32_t value;
      if (is_ac) {
        value = obj->arith_ac_kx[slot];
        if (value == kDefaultAcKx) continue;
      } else {
        value = obj->arith_dc_upper[slot] << 4 | obj->arith_dc_lower[slot];
        if (value == (kDefaultDcUpper << 4 | kDefaultDcLower)) continue;
      }
      writer->dac_written |= bit;
      entries[count][0] = is_ac << 4 | slot;
      entries[count][1] = value;
      count++;
    }
  }
  if (count == 0) return;
  put_marker(obj, M_DAC);
  put_u16(obj, 2 + 2 * static_cast<uint32_t>(count));
  for (int32_t i = 0; i < count; i++) {
    put_byte(obj, entries[i][0]);
    put_byte(obj, entries[i][1]);
  }
}

void emit_scan_header(jpeg_compressor* obj) {
  marker_writer* writer = obj->marker_writer;
  if (obj->use_arithmetic)
    write_scan_dac(obj);
  else
    write_scan_dht(obj);

  if (obj->restart_interval != writer->restart_interval_written) {
    put_marker(obj, M_DRI);
    put_u16(obj, 4);
    put_u16(obj, obj->restart_interval);
    writer->restart_interval_written = obj->restart_interval;
  }

  put_marker(obj, M_SOS);
  put_u16(obj, 6 + 2 * static_cast<uint32_t>(obj->scan_component_count));
  put_byte(obj, obj->scan_component_count);
  for (int32_t i = 0; i < obj->scan_component_count; i++) {
    const jpeg_component* comp = obj->scan_components[i];
    int32_t td = comp->dc_slot;
    int32_t ta = comp->ac_slot;
    if (obj->lossless) {
      ta = 0;
    } else if (obj->progressive) {
      // A progressive scan names only the table class it actually uses.
      if (obj->Ss == 0) {
        ta = 0;
        if (obj->Ah != 0 && !obj->use_arithmetic) td = 0;
      } else {
        td = 0;
      }
    }
    put_byte(obj, comp->id);
    put_byte(obj, (td << 4) + ta);
  }
  put_byte(obj, obj->Ss);
  put_byte(obj, obj->Se);
  put_byte(obj, (obj->Ah << 4) + obj->Al);
}

void emit_file_trailer(jpeg_compressor* obj) { put_marker(obj, M_EOI); }

void emit_tables_only(jpeg_compressor* obj) {
  put_marker(obj, M_SOI);
  write_dqt(obj);
  if (!obj->use_arithmetic) {
    for (int32_t slot = 0; slot < HUFF_SLOTS; slot++) {
      if (obj->dc_huff_tables[slot] != nullptr) write_single_dht(obj, slot, false);
      if (obj->ac_huff_tables[slot] != nullptr) write_single_dht(obj, slot, true);
    }
  }
  put_marker(obj, M_EOI);
}

void begin_marker(jpeg_compressor* obj, int32_t marker, uint32_t payload_length) {
  if (payload_length > kMaxPayload) {
    raise_error(obj, msg::bad_marker_length);
    return;
  }
  put_marker(obj, marker);
  put_u16(obj, payload_length + 2);
}

void put_marker_byte(jpeg_compressor* obj, int32_t value) { put_byte(obj, value); }

}  // namespace

void create_marker_writer(jpeg_compressor* obj) {
  marker_writer* writer = alloc_small<marker_writer>(obj, POOL_PER_IMAGE);
  writer->emit_file_header = emit_file_header;
  writer->emit_frame_header = emit_frame_header;
  writer->emit_scan_header = emit_scan_header;
  writer->emit_file_trailer = emit_file_trailer;
  writer->emit_tables_only = emit_tables_only;
  writer->begin_marker = begin_marker;
  writer->put_marker_byte = put_marker_byte;
  writer->restart_interval_written = 0;
  writer->dac_written = 0;
  obj->marker_writer = writer;
}

}  // namespace tessera
