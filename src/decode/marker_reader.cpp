// Marker reader: parses everything outside the entropy-coded segments.
// Every routine reads through a local copy of the source position and writes
// it back only at fixed points, so a suspended routine is simply run again
// from its start (or, for a marker being saved, from the byte it stopped at).
#include "decode/marker_reader.h"

#include <cstring>

#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/icc_chunks.h"
#include "frame/lifecycle.h"
#include "frame/utils.h"

namespace tessera {
namespace {

// Each value is the byte that follows 0xFF in a marker. The code relies on the APPn and RSTn codes
// being consecutive: code - M_APP0 indexes the handler arrays, and M_RST0 + n names restart n.
enum : int32_t {
  M_SOF0 = 0xC0,
  M_SOF1 = 0xC1,
  M_SOF2 = 0xC2,
  M_SOF3 = 0xC3,
  M_DHT = 0xC4,
  M_SOF5 = 0xC5,
  M_SOF6 = 0xC6,
  M_SOF7 = 0xC7,
  M_JPG = 0xC8,
  M_SOF9 = 0xC9,
  M_SOF10 = 0xCA,
  M_SOF11 = 0xCB,
  M_DAC = 0xCC,
  M_SOF13 = 0xCD,
  M_SOF14 = 0xCE,
  M_SOF15 = 0xCF,
  M_RST0 = 0xD0,
  M_RST7 = 0xD7,
  M_SOI = 0xD8,
  M_EOI = 0xD9,
  M_SOS = 0xDA,
  M_DQT = 0xDB,
  M_DNL = 0xDC,
  M_DRI = 0xDD,
  M_DHP = 0xDE,
  M_EXP = 0xDF,
  M_APP0 = 0xE0,
  M_APP14 = 0xEE,
  M_APP15 = 0xEF,
  M_COM = 0xFE,
  M_TEM = 0x01,
};

// Bytes of an APP0 / APP14 segment that the JFIF / Adobe examination needs.
constexpr int32_t kJfifBytes = 14;
// The bytes are counted from after the length field: 5 for the name, 2 each for the version and
// two flag words, and 1 for the transform code, which makes 12. The 14 for JFIF is 5 for the name
// with its zero, 2 for the revision, 1 for the units, 4 for the densities and 2 for the thumbnail
// size.
constexpr int32_t kAdobeBytes = 12;

// A local copy of the source position. Reads refill through the source;
// commit() writes the position back (the only way the source ever moves).
struct byte_cursor {
  jpeg_decompressor* obj;
  // These two run ahead of the source's own position until commit(). A routine that returns false
  // without committing has consumed nothing, and its next run reads the same bytes again.
  const uint8_t* next;
  size_t left;

  explicit byte_cursor(jpeg_decompressor* o)
      : obj(o), next(o->source->next_byte), left(o->source->bytes_left) {}

  // Makes at least one byte available; false when the source suspends.
  bool ensure() {
    if (left != 0) return true;
    if (!obj->source->fill_buffer(obj)) return false;
    // The refill may have put the data somewhere else, so both fields must be reloaded from the
    // source before the next read.
    next = obj->source->next_byte;
    left = obj->source->bytes_left;
    // A source that claims success without data is treated as suspending,
    // so that it cannot make us spin.
    return left != 0;
  }
  bool byte(int32_t& out) {
    if (!ensure()) return false;
    left--;
    out = *next++;
    return true;
  }
  // Reads a big-endian pair: 0x01 0x2C gives 300. If the second byte is not there, the first has
  // been taken from the local copy only, and out is left unset.
  bool u16(int32_t& out) {
    int32_t hi, lo;
    if (!byte(hi) || !byte(lo)) return false;
    out = (hi << 8) | lo;
    return true;
  }
  void commit() {
    obj->source->next_byte = next;
    obj->source->bytes_left = left;
  }
};

// Reads the two bytes that must open the datastream.
bool read_first_marker(jpeg_decompressor* obj) {
  byte_cursor c(obj);
  int32_t b1, b2;
  if (!c.byte(b1) || !c.byte(b2)) return false;
  // There is no search for SOI here: the first two bytes must be exactly FF D8, whereas later
  // markers may be preceded by garbage.
  if (b1 != 0xFF || b2 != M_SOI) raise_error(obj, msg::not_a_jpeg, b1, b2);
  // The SOI goes through the same dispatch as other markers, so read_soi runs next and sets
  // soi_seen.
  obj->pending_marker = b2;
  c.commit();
  return true;
}

// Finds the next marker, skipping (and counting) anything that is not one.
bool read_next_marker(jpeg_decompressor* obj) {
  marker_reader* mr = obj->marker_reader;
  byte_cursor c(obj);
  int32_t b;
  for (;;) {
    if (!c.byte(b)) return false;
    while (b != 0xFF) {
      // Padding counted so far turns into garbage once a stray byte follows it. After entropy
      // data, FF 00 55 FF D9 gives padding 2, then skipped 2 + 1 = 3, and a warning; FF 00 FF D9
      // gives padding alone and no warning. The count and the commit go together, so a byte is not
      // counted twice after a suspension.
      mr->skipped_bytes += mr->padding_bytes + 1;
      mr->padding_bytes = 0;
      c.commit();  // garbage stays consumed even if the next read suspends
      if (!c.byte(b)) return false;
    }
    do {  // any number of fill bytes
      // The 0xFF before this byte is not committed yet. If the source suspends here, the next call
      // starts at that 0xFF again and does not mistake the marker code for garbage.
      if (!c.byte(b)) return false;
    } while (b == 0xFF);
    if (b != 0) break;
    // A stuffed zero belongs to entropy-coded data: padding there, when
    // the marker follows, and otherwise garbage.
    if (mr->after_entropy_data)
      mr->padding_bytes += 2;
    else
      mr->skipped_bytes += 2;
    c.commit();
  }
  // Both fields describe the gap before one marker, so they are cleared as soon as that marker is
  // found.
  mr->padding_bytes = 0;
  mr->after_entropy_data = 0;
  if (mr->skipped_bytes != 0) {
    warn(obj, msg::extraneous_bytes, mr->skipped_bytes, b);
    mr->skipped_bytes = 0;
  }
  obj->pending_marker = b;
  c.commit();
  return true;
}

// Consumes no bytes, since the marker itself is already read, and so cannot suspend. It puts back
// the defaults that later segments may override. Quantization and Huffman tables are not touched,
// so tables loaded from an earlier datastream stay available.
bool read_soi(jpeg_decompressor* obj) {
  marker_reader* mr = obj->marker_reader;
  trace(obj, 1, msg::trace_soi);
  if (mr->soi_seen) raise_error(obj, msg::two_soi);
  // These are the conditioning values in force until a DAC segment changes them: L = 0 and U = 1
  // for DC, Kx = 5 for AC.
  for (int32_t i = 0; i < ARITH_SLOTS; i++) {
    obj->arith_dc_lower[i] = 0;
    obj->arith_dc_upper[i] = 1;
    obj->arith_ac_kx[i] = 5;
  }
  obj->restart_interval = 0;
  obj->file_color_space = CS_UNKNOWN;
  obj->ccir601_sampling = 0;
  obj->jfif_seen = 0;
  obj->jfif_major = 1;
  obj->jfif_minor = 1;
  obj->density_units = 0;
  obj->x_density = 1;
  obj->y_density = 1;
  obj->adobe_seen = 0;
  obj->adobe_transform_code = 0;
  obj->lossless = 0;
  mr->soi_seen = 1;
  return true;
}

// Reads the frame header. The fixed fields are read before anything is stored; the component loop
// may still suspend half way, and the rerun then writes the same values again.
bool read_sof(jpeg_decompressor* obj, bool progressive, bool arithmetic, bool lossless = false) {
  marker_reader* mr = obj->marker_reader;
  byte_cursor c(obj);
  int32_t length, precision, height, width, count;
  if (!c.u16(length) || !c.byte(precision) || !c.u16(height) || !c.u16(width) || !c.byte(count))
    return false;
  trace(obj, 1, msg::trace_sof, obj->pending_marker, width, height, count);
  // The frame of an earlier SOF stays untouched when this one is refused
  // (its component array was sized by that frame).
  if (mr->sof_seen) {
    raise_error(obj, msg::two_sof);
    return false;
  }
  // A height of 0 would mean that a DNL marker gives it later. That is refused here, which is why
  // handle_marker can simply skip DNL.
  if (height == 0 || width == 0 || count <= 0) {
    raise_error(obj, msg::empty_image);
    return false;
  }
  // The 8 covers the length field (2), precision (1), height and width (4) and the count (1); each
  // component adds 3 bytes. Three components need 17.
  if (length != 8 + 3 * count) {
    raise_error(obj, msg::bad_marker_length);
    return false;
  }
  obj->precision = precision;
  obj->image_height = static_cast<uint32_t>(height);
  obj->image_width = static_cast<uint32_t>(width);
  obj->component_count = count;
  obj->progressive = progressive;
  obj->use_arithmetic = arithmetic;
  obj->lossless = lossless;
  // reset_marker_reader nulls this pointer for each image, so a non-null array here was allocated
  // by a suspended run that read the same count.
  if (obj->components == nullptr)  // a retry after suspension reuses them
    obj->components = alloc_small<jpeg_component>(obj, POOL_PER_IMAGE, count);
  for (int32_t i = 0; i < count; i++) {
    jpeg_component* comp = &obj->components[i];
    int32_t id, factors, slot;
    if (!c.byte(id) || !c.byte(factors) || !c.byte(slot)) return false;
    std::memset(comp, 0, sizeof *comp);
    comp->index = i;
    comp->id = id;
    // The high four bits are the horizontal factor and the low four the vertical one: 0x21 gives 2
    // and 1.
    comp->h_factor = (factors >> 4) & 15;
    comp->v_factor = factors & 15;
    comp->quant_slot = slot;
    trace(obj, 1, msg::trace_sof_component, id, comp->h_factor, comp->v_factor, slot);
  }
  // Set only after the last component is read. Set any earlier, a retry after suspension would be
  // rejected as a second SOF.
  mr->sof_seen = 1;
  c.commit();
  return true;
}

bool read_sos(jpeg_decompressor* obj) {
  marker_reader* mr = obj->marker_reader;
  byte_cursor c(obj);
  if (!mr->sof_seen) raise_error(obj, msg::sos_before_sof);
  int32_t length, n;
  if (!c.u16(length) || !c.byte(n)) return false;
  trace(obj, 1, msg::trace_sos, n);
  // The 6 covers the length field (2), the count (1) and the three parameter bytes after the list;
  // each component adds 2. Three components need 12. The bound on n also keeps the writes to
  // scan_components below within MAX_SCAN_COMPONENTS.
  if (length != 6 + 2 * n || n == 0 || n > MAX_SCAN_COMPONENTS)
    raise_error(obj, msg::bad_marker_length);
  obj->scan_component_count = n;
  for (int32_t i = 0; i < n; i++) {
    int32_t id, tables;
    if (!c.byte(id) || !c.byte(tables)) return false;
    jpeg_component* found = nullptr;
    // The first component with this id wins, so an id listed twice in the scan finds the same
    // component again and is caught by the duplicate check below.
    for (int32_t k = 0; k < obj->component_count; k++) {
      if (obj->components[k].id == id) {
        found = &obj->components[k];
        break;
      }
    }
    // A component named twice would leave another one that the scan
    // claims to cover without a single coded block.
    for (int32_t k = 0; k < i && found != nullptr; k++)
      if (obj->scan_components[k] == found) found = nullptr;
    if (found == nullptr) {
      raise_error(obj, msg::bad_sos_component_id, id);
      return false;  // only reached when a caller's on_fatal returned
    }
    obj->scan_components[i] = found;
    // The high four bits select the DC table and the low four the AC table: 0x10 means DC slot 1
    // and AC slot 0.
    found->dc_slot = (tables >> 4) & 15;
    found->ac_slot = tables & 15;
    trace(obj, 1, msg::trace_sos_component, id, found->dc_slot, found->ac_slot);
  }
  int32_t ss, se, approx;
  if (!c.byte(ss) || !c.byte(se) || !c.byte(approx)) return false;
  obj->Ss = ss;
  obj->Se = se;
  obj->Ah = (approx >> 4) & 15;
  obj->Al = approx & 15;
  trace(obj, 1, msg::trace_sos_params, obj->Ss, obj->Se, obj->Ah, obj->Al);
  // Restart numbering begins again at RST0 in each scan; take_restart_marker counts on from here.
  mr->expected_restart = 0;
  // Done after the last read, so that an SOS which suspends and is run again is counted once.
  obj->input_scan++;
  c.commit();
  return true;
}

// One segment may hold several tables, and the position is committed only after the last. A
// suspension part way makes the next run read the whole segment again and overwrite the tables
// already stored with the same contents.
bool read_dht(jpeg_decompressor* obj) {
  byte_cursor c(obj);
  int32_t length;
  if (!c.u16(length)) return false;
  int32_t remaining = length - 2;
  // A table needs at least 17 bytes, one index and 16 counts, so a remainder of 1 to 16 leaves the
  // loop and is reported as a bad length. With length 31, 29 bytes remain: 17 for the header and
  // 12 symbols bring it to 0.
  while (remaining > 16) {
    int32_t index;
    if (!c.byte(index)) return false;
    trace(obj, 1, msg::trace_dht, index);
    uint8_t bits[17];
    bits[0] = 0;
    int32_t count = 0;
    for (int32_t k = 1; k <= 16; k++) {
      int32_t b;
      if (!c.byte(b)) return false;
      bits[k] = static_cast<uint8_t>(b);
      count += b;
    }
    remaining -= 17;
    trace(obj, 2, msg::trace_huff_bits, bits[1], bits[2], bits[3], bits[4], bits[5], bits[6],
          bits[7], bits[8]);
    trace(obj, 2, msg::trace_huff_bits, bits[9], bits[10], bits[11], bits[12], bits[13], bits[14],
          bits[15], bits[16]);
    // Sixteen counts of up to 255 can add up to 4080, far beyond values[256], so the sum must be
    // checked before any symbol is read. The second test keeps the table within its segment.
    if (count > 256 || count > remaining) {
      raise_error(obj, msg::bad_huff_table);
      return false;
    }
    // Zeroed because the whole array is copied into the table: entries past count are then 0 and
    // not leftovers from the stack.
    uint8_t values[256] = {};
    for (int32_t k = 0; k < count; k++) {
      int32_t b;
      if (!c.byte(b)) return false;
      values[k] = static_cast<uint8_t>(b);
    }
    remaining -= count;
    jpeg_huff_table** slots = obj->dc_huff_tables;
    int32_t slot = index;
    // Bit 0x10 marks an AC table, so 0x11 is AC slot 1. Other high bits stay in slot and are left
    // to the range check.
    if (index & 0x10) {
      slots = obj->ac_huff_tables;
      slot = index - 16;
    }
    if (slot < 0 || slot >= HUFF_SLOTS) {
      raise_error(obj, msg::bad_dht_index, slot);
      return false;
    }
    // A slot's table is allocated once and then reused, so a redefinition overwrites it in place
    // and pointers to it stay valid.
    if (slots[slot] == nullptr) slots[slot] = jpeg_alloc_huff_table(header_of(obj));
    std::memcpy(slots[slot]->bits, bits, sizeof bits);
    std::memcpy(slots[slot]->values, values, sizeof values);
  }
  if (remaining != 0) raise_error(obj, msg::bad_marker_length);
  c.commit();
  return true;
}

bool read_dqt(jpeg_decompressor* obj) {
  byte_cursor c(obj);
  int32_t length;
  if (!c.u16(length)) return false;
  int32_t remaining = length - 2;
  while (remaining > 0) {
    int32_t n;
    if (!c.byte(n)) return false;
    int32_t slot = n & 15;
    int32_t precision = n >> 4;
    trace(obj, 1, msg::trace_dqt, slot, precision);
    // A table that does not fit in what the length leaves is a bad length,
    // whatever the bytes after the segment happen to be.
    if (remaining < (precision != 0 ? 129 : 65)) {
      raise_error(obj, msg::bad_marker_length);
      return false;
    }
    if (slot >= QUANT_SLOTS) {
      raise_error(obj, msg::bad_dqt_index, slot);
      return false;
    }
    if (obj->quant_tables[slot] == nullptr)
      obj->quant_tables[slot] = jpeg_alloc_quant_table(header_of(obj));
    jpeg_quant_table* table = obj->quant_tables[slot];
    for (int32_t k = 0; k < BLOCK_AREA; k++) {
      int32_t v;
      if (precision != 0 ? !c.u16(v) : !c.byte(v)) return false;
      // Values arrive in zigzag order and are stored in natural order, row by row. The table is
      // filled directly, so a suspension leaves it partly updated until the rerun completes it.
      table->values[natural_order[k]] = static_cast<uint16_t>(v);
    }
    if (obj->error_handler->trace_depth >= 2) {
      for (int32_t row = 0; row < BLOCK_AREA; row += 8) {
        const uint16_t* v = &table->values[row];
        trace(obj, 2, msg::trace_quant_values, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
      }
    }
    remaining -= precision != 0 ? 129 : 65;
  }
  if (remaining != 0) raise_error(obj, msg::bad_marker_length);
  c.commit();
  return true;
}

// Arithmetic conditioning: (class << 4 | slot, value) pairs; a DC value
// holds the bounds U << 4 | L, an AC value Kx.
bool read_dac(jpeg_decompressor* obj) {
  byte_cursor c(obj);
  int32_t length;
  if (!c.u16(length)) return false;
  int32_t remaining = length - 2;
  while (remaining > 0) {
    int32_t index, value;
    // A lone last byte cannot hold an index and a value. Stopping here keeps the second read from
    // taking a byte that belongs to the next marker.
    if (remaining < 2) {
      raise_error(obj, msg::bad_marker_length);
      return false;
    }
    if (!c.byte(index) || !c.byte(value)) return false;
    remaining -= 2;
    trace(obj, 1, msg::trace_dac, index, value);
    if (index >= 2 * ARITH_SLOTS) {
      raise_error(obj, msg::dac_index, index);
      return false;
    }
    // The upper half of the index range is the AC class. Kx is a coefficient position and must lie
    // in 1 to 63.
    if (index >= ARITH_SLOTS) {
      if (value < 1 || value > BLOCK_AREA - 1) {
        raise_error(obj, msg::dac_value, value);
        return false;
      }
      obj->arith_ac_kx[index - ARITH_SLOTS] = static_cast<uint8_t>(value);
    } else {
      // A value of 0x53 gives L = 3 and U = 5. L may equal U but not exceed it, so 0x35 is
      // refused.
      const int32_t lower = value & 15, upper = value >> 4;
      if (lower > upper) {
        raise_error(obj, msg::dac_value, value);
        return false;
      }
      obj->arith_dc_lower[index] = static_cast<uint8_t>(lower);
      obj->arith_dc_upper[index] = static_cast<uint8_t>(upper);
    }
  }
  if (remaining != 0) raise_error(obj, msg::bad_marker_length);
  c.commit();
  return true;
}

bool read_dri(jpeg_decompressor* obj) {
  byte_cursor c(obj);
  int32_t length, interval;
  if (!c.u16(length)) return false;
  // The length is fixed: 2 bytes for itself and 2 for the interval. An interval of 0 turns
  // restarts off.
  if (length != 4) raise_error(obj, msg::bad_marker_length);
  if (!c.u16(interval)) return false;
  trace(obj, 1, msg::trace_dri, interval);
  obj->restart_interval = static_cast<uint32_t>(interval);
  c.commit();
  return true;
}

// The default handler for COM and most APPn markers, also called for DNL. A length below 2 gives a
// count of zero or less, and nothing is skipped.
jpeg_bool skip_marker(jpeg_decompressor* obj) {
  byte_cursor c(obj);
  int32_t length;
  if (!c.u16(length)) return 0;
  length -= 2;
  trace(obj, 1, msg::trace_misc_marker, obj->pending_marker, length);
  // skip_bytes moves the source's own position, so the commit must come first; done afterwards, it
  // would undo the skip. Past this point the handler must not report a suspension, because a rerun
  // would read payload as a length.
  c.commit();
  if (length > 0) obj->source->skip_bytes(obj, length);
  return 1;
}

bool has_prefix(const uint8_t* data, int32_t count, const char* prefix, int32_t prefix_len) {
  // The count is tested first, so memcmp does not run on fewer bytes than the prefix, nor on the
  // null data that keep_marker passes with a count of 0. A prefix length of 5 for "JFIF" and
  // "JFXX" includes their terminating zero; "Adobe" has five letters and none.
  return count >= prefix_len && std::memcmp(data, prefix, static_cast<size_t>(prefix_len)) == 0;
}

// JFIF or JFXX APP0: `count` bytes of the segment are at hand, `rest` more
// follow in the datastream.
void examine_app0(jpeg_decompressor* obj, const uint8_t* data, int32_t count, int32_t rest) {
  int32_t total = count + rest;
  if (count >= kJfifBytes && has_prefix(data, count, "JFIF", 5)) {
    obj->jfif_seen = 1;
    obj->jfif_major = data[5];
    obj->jfif_minor = data[6];
    obj->density_units = data[7];
    obj->x_density = static_cast<uint16_t>((data[8] << 8) | data[9]);
    obj->y_density = static_cast<uint16_t>((data[10] << 8) | data[11]);
    if (obj->jfif_major != 1)
      warn(obj, msg::unknown_jfif_revision, obj->jfif_major, obj->jfif_minor);
    trace(obj, 1, msg::trace_jfif, obj->jfif_major, obj->jfif_minor, obj->x_density, obj->y_density,
          obj->density_units);
    if (data[12] != 0 || data[13] != 0)
      trace(obj, 1, msg::trace_jfif_thumbnail, data[12], data[13]);
    // The thumbnail is uncompressed RGB, 3 bytes per pixel: 16 by 16 takes 768, so the segment
    // should hold 14 + 768 = 782 bytes. A mismatch is only traced, and the fields stored above
    // stand.
    int32_t thumbnail = static_cast<int32_t>(data[12]) * data[13] * 3;
    if (total - kJfifBytes != thumbnail)
      trace(obj, 1, msg::trace_thumbnail_size, total - kJfifBytes);
  } else if (count >= 6 && has_prefix(data, count, "JFXX", 5)) {
    // Extension segments are only traced. They store nothing and do not set jfif_seen.
    switch (data[5]) {
      case 0x10:
        trace(obj, 1, msg::trace_thumb_jpeg, total);
        break;
      case 0x11:
        trace(obj, 1, msg::trace_thumb_palette, total);
        break;
      case 0x13:
        trace(obj, 1, msg::trace_thumb_rgb, total);
        break;
      default:
        trace(obj, 1, msg::trace_jfif_extension, data[5], total);
        break;
    }
  } else {
    trace(obj, 1, msg::trace_unknown_app0, total);
  }
}

void examine_app14(jpeg_decompressor* obj, const uint8_t* data, int32_t count, int32_t rest) {
  if (count >= kAdobeBytes && has_prefix(data, count, "Adobe", 5)) {
    int32_t version = (data[5] << 8) | data[6];
    int32_t flags0 = (data[7] << 8) | data[8];
    int32_t flags1 = (data[9] << 8) | data[10];
    int32_t transform = data[11];
    trace(obj, 1, msg::trace_adobe, version, flags0, flags1, transform);
    obj->adobe_seen = 1;
    obj->adobe_transform_code = static_cast<uint8_t>(transform);
  } else {
    trace(obj, 1, msg::trace_unknown_app14, count + rest);
  }
}

jpeg_bool examine_app_marker(jpeg_decompressor* obj) {
  byte_cursor c(obj);
  int32_t length;
  if (!c.u16(length)) return 0;
  int32_t data_length = length - 2;
  uint8_t data[kJfifBytes];
  // Clamped to 0 to 14. A length below 2 gives count 0 and a negative rest, so nothing is read or
  // skipped after the length field.
  int32_t count = data_length > kJfifBytes ? kJfifBytes : (data_length > 0 ? data_length : 0);
  for (int32_t i = 0; i < count; i++) {
    int32_t b;
    if (!c.byte(b)) return 0;
    data[i] = static_cast<uint8_t>(b);
  }
  int32_t rest = data_length - count;
  switch (obj->pending_marker) {
    case M_APP0:
      examine_app0(obj, data, count, rest);
      break;
    case M_APP14:
      examine_app14(obj, data, count, rest);
      break;
    default:
      // jpeg_save_markers and create_marker_reader install this handler for APP0 and APP14 alone,
      // so this case catches a wrong installation.
      raise_error(obj, msg::unsupported_marker, obj->pending_marker);
      return 0;
  }
  c.commit();
  if (rest > 0) obj->source->skip_bytes(obj, rest);
  return 1;
}

// Keeps the first bytes of the marker (up to its save limit) in the object's
// saved_markers list. A suspension while copying resumes at the next byte.
jpeg_bool keep_marker(jpeg_decompressor* obj) {
  // Runs in one of two states. With saving_marker null it reads the length and sets up a record;
  // otherwise an earlier call suspended while copying, the length is already consumed, and the
  // cursor stands on the next payload byte.
  marker_reader* mr = obj->marker_reader;
  byte_cursor c(obj);
  const int32_t code = obj->pending_marker;
  jpeg_marker_record* rec = mr->saving_marker;
  int32_t rest = 0;
  if (rec == nullptr) {
    int32_t length;
    if (!c.u16(length)) return 0;
    int32_t data_length = length - 2;
    if (data_length < 0) {
      rest = data_length;  // nothing to keep
    } else if (code == kIccMarker && mr->keeping_for_icc && mr->app2_kept >= kIccMaxChunks) {
      // A profile has at most that many chunks: a file of thousands would
      // otherwise be held whole only to be found malformed.
      mr->icc_chunks_skipped++;
      // With rec still null, the copying below is passed over and the whole payload is skipped.
      rest = data_length;
    } else {
      if (code == kIccMarker) mr->app2_kept++;
      uint32_t limit = code == M_COM ? mr->com_save_limit : mr->app_save_limits[code - M_APP0];
      if (limit > static_cast<uint32_t>(data_length)) limit = static_cast<uint32_t>(data_length);
      jpeg_object_header* h = header_of(obj);
      // The record and its bytes are one allocation, with the data directly behind the struct.
      // jpeg_save_markers caps its limits so that this sum stays within the allocator's max_chunk.
      rec = static_cast<jpeg_marker_record*>(
          h->allocator->get_large(h, POOL_PER_IMAGE, sizeof(jpeg_marker_record) + limit));
      if (rec == nullptr) return 0;  // only when a caller's on_fatal returned
      rec->next = nullptr;
      rec->marker = static_cast<uint8_t>(code);
      rec->length_in_stream = static_cast<uint32_t>(data_length);
      rec->length_kept = limit;
      rec->data = reinterpret_cast<uint8_t*>(rec + 1);
      // From here on a retry resumes this record, so the record is not allocated twice and
      // app2_kept counts the marker once.
      mr->saving_marker = rec;
      mr->bytes_saved = 0;
    }
  }
  if (rec != nullptr) {
    while (mr->bytes_saved < rec->length_kept) {
      // On the first pass this also consumes the length field, which a resumed call does not read
      // again.
      c.commit();  // a suspension now keeps what was copied
      if (!c.ensure()) return 0;
      size_t n = rec->length_kept - mr->bytes_saved;
      // Copies whatever the buffer holds: with 100 bytes to keep and 30 at hand, it takes 30,
      // refills, and goes on with the other 70.
      if (n > c.left) n = c.left;
      std::memcpy(rec->data + mr->bytes_saved, c.next, n);
      c.next += n;
      c.left -= n;
      mr->bytes_saved += static_cast<uint32_t>(n);
    }
    // The walk starts from the last marker saved (the list is emptied, and
    // last_saved forgotten, with each image).
    jpeg_marker_record** tail = &obj->saved_markers;
    if (*tail != nullptr && mr->last_saved != nullptr) tail = &mr->last_saved->next;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = rec;
    mr->last_saved = rec;
    rest = static_cast<int32_t>(rec->length_in_stream - rec->length_kept);
  }
  // Nothing below can suspend, so the record is finished; left set, the next marker would be taken
  // for a continuation of this one.
  mr->saving_marker = nullptr;
  const uint8_t* data = rec != nullptr ? rec->data : nullptr;
  int32_t kept = rec != nullptr ? static_cast<int32_t>(rec->length_kept) : 0;
  switch (code) {
    case M_APP0:
      examine_app0(obj, data, kept, rest);
      break;
    case M_APP14:
      examine_app14(obj, data, kept, rest);
      break;
    default:
      trace(obj, 1, msg::trace_misc_marker, code, kept + rest);
      break;
  }
  c.commit();
  if (rest > 0) obj->source->skip_bytes(obj, rest);
  return 1;
}

// Prepares for a new image. Handlers and save limits are left alone, because they are the
// application's settings and outlast an image. The component array and a half-filled record are
// dropped without being freed, since both come from the per-image pool.
void reset_marker_reader(jpeg_decompressor* obj) {
  marker_reader* mr = obj->marker_reader;
  obj->components = nullptr;
  obj->input_scan = 0;
  obj->pending_marker = 0;
  // Makes scan_markers demand an SOI at the very start again, through read_first_marker.
  mr->soi_seen = 0;
  mr->sof_seen = 0;
  mr->skipped_bytes = 0;
  mr->padding_bytes = 0;
  mr->after_entropy_data = 0;
  mr->saving_marker = nullptr;
  mr->last_saved = nullptr;
  mr->app2_kept = 0;
  mr->icc_chunks_skipped = 0;
}

// Runs the handler of the pending marker; false means suspend.
bool handle_marker(jpeg_decompressor* obj, int32_t code) {
  marker_reader* mr = obj->marker_reader;
  switch (code) {
    case M_SOF0:
    case M_SOF1:
      return read_sof(obj, false, false);
    case M_SOF2:
      return read_sof(obj, true, false);
    case M_SOF9:
      return read_sof(obj, false, true);
    case M_SOF10:
      return read_sof(obj, true, true);
    case M_SOF3:
      return read_sof(obj, false, false, true);
    case M_SOF11:
      return read_sof(obj, false, true, true);
    case M_JPG:
      raise_error(obj, msg::unsupported_sof, code);
      return true;
    // The differential frames and the markers that only a hierarchical
    // datastream carries.
    case M_SOF5:
    case M_SOF6:
    case M_SOF7:
    case M_SOF13:
    case M_SOF14:
    case M_SOF15:
    case M_DHP:
    case M_EXP:
      raise_error(obj, msg::hierarchical_unsupported, code);
      return true;
    case M_SOI:
      return read_soi(obj);
    case M_DHT:
      return read_dht(obj);
    case M_DQT:
      return read_dqt(obj);
    case M_DRI:
      return read_dri(obj);
    case M_DAC:
      return read_dac(obj);
    case M_DNL:
      return skip_marker(obj);
    case M_COM:
      return mr->com_handler(obj);
    // TEM, like the RSTn codes below, stands alone with no length field, so there is nothing to
    // skip.
    case M_TEM:
      trace(obj, 1, msg::trace_unexpected_marker, code);
      return true;
    default:
      if (code >= M_APP0 && code <= M_APP15) return mr->app_handlers[code - M_APP0](obj);
      if (code >= M_RST0 && code <= M_RST7) {
        trace(obj, 1, msg::trace_unexpected_marker, code);
        return true;
      }
      raise_error(obj, msg::unsupported_marker, code);
      return true;
  }
}

// Runs until SOS, EOI or a suspension. pending_marker carries the state between calls: 0 means
// find the next marker, anything else means that its handler still has to finish. It is therefore
// cleared only after a handler succeeds.
int32_t scan_markers(jpeg_decompressor* obj) {
  marker_reader* mr = obj->marker_reader;
  for (;;) {
    if (obj->pending_marker == 0) {
      bool found = mr->soi_seen ? read_next_marker(obj) : read_first_marker(obj);
      if (!found) return INPUT_SUSPENDED;
    }
    const int32_t code = obj->pending_marker;
    if (code == M_EOI) {
      trace(obj, 1, msg::trace_eoi);
      obj->pending_marker = 0;
      return INPUT_REACHED_EOI;
    }
    if (code == M_SOS) {
      if (!read_sos(obj)) return INPUT_SUSPENDED;
      obj->pending_marker = 0;
      return INPUT_REACHED_SOS;
    }
    if (!handle_marker(obj, code)) return INPUT_SUSPENDED;
    obj->pending_marker = 0;
  }
}

bool take_restart_marker(jpeg_decompressor* obj) {
  marker_reader* mr = obj->marker_reader;
  // A marker may already be pending, for instance one that an earlier resync left in place; the
  // search runs only when there is none.
  if (obj->pending_marker == 0 && !read_next_marker(obj)) return false;
  if (obj->pending_marker == M_RST0 + mr->expected_restart) {
    trace(obj, 3, msg::trace_rst, mr->expected_restart);
    obj->pending_marker = 0;
  } else if (!obj->source->resync(obj, mr->expected_restart)) {
    return false;
  }
  // Advances modulo 8, so RST0 follows RST7, and only on success, so a suspended call retries with
  // the same number. It also advances when resync leaves a later marker pending. If RST3 is
  // expected and RST4 is found, RST4 stays, the count becomes 4, and the next call matches it.
  mr->expected_restart = (mr->expected_restart + 1) & 7;
  return true;
}

}  // namespace

void create_marker_reader(jpeg_decompressor* obj) {
  // Long-lived, so that the installed handlers and limits serve every image this object decodes.
  marker_reader* mr = alloc_small<marker_reader>(obj, POOL_LONG_LIVED);
  if (mr == nullptr) return;  // only when a caller's on_fatal returned
  std::memset(mr, 0, sizeof *mr);
  mr->reset = reset_marker_reader;
  mr->scan_markers = scan_markers;
  mr->take_restart_marker = take_restart_marker;
  mr->com_handler = skip_marker;
  for (int32_t i = 0; i < 16; i++) {
    mr->app_handlers[i] = skip_marker;
    mr->app_save_limits[i] = 0;
  }
  mr->app_handlers[M_APP0 - M_APP0] = examine_app_marker;
  mr->app_handlers[M_APP14 - M_APP0] = examine_app_marker;
  mr->com_save_limit = 0;
  // Must precede the reset, which reaches the reader through obj.
  obj->marker_reader = mr;
  reset_marker_reader(obj);
}

}  // namespace tessera

using namespace tessera;

// Decides what to do when the marker found is not the restart expected. It returns 0 only if the
// source suspends during the search. With desired = 3, RST4 and RST5 are left pending, RST1 and
// RST2 are passed over, and RST6, RST7 and RST0 are accepted as if they were RST3.
TESSERA_API jpeg_bool jpeg_resync_to_restart(jpeg_decompressor* obj, int32_t desired) {
  TESSERA_API_GUARD(obj, 0);
  int32_t marker = obj->pending_marker;
  warn(obj, msg::wrong_restart_marker, marker, desired);
  for (;;) {
    int32_t action;
    if (marker < M_SOF0) {
      action = 2;  // not a valid marker code: scan on
    } else if (marker < M_RST0 || marker > M_RST7) {
      action = 3;  // a real marker: leave it for the marker reader
    } else if (marker == M_RST0 + ((desired + 1) & 7) || marker == M_RST0 + ((desired + 2) & 7)) {
      action = 3;  // a restart just ahead: the missing interval stays empty
    } else if (marker == M_RST0 + ((desired - 1) & 7) || marker == M_RST0 + ((desired - 2) & 7)) {
      action = 2;  // a restart just behind: look further
    } else {
      // This also covers the expected restart itself, when a search under action 2 has just
      // reached it.
      action = 1;  // far off: take it as the one expected
    }
    trace(obj, 4, msg::trace_recovery_action, marker, action);
    switch (action) {
      case 1:
        // Clearing the marker consumes it, so decoding goes on with the data behind it. The
        // default case leaves it set, so it still stands in the way of further data.
        obj->pending_marker = 0;
        return 1;
      case 2:
        if (!read_next_marker(obj)) return 0;
        marker = obj->pending_marker;
        break;
      default:
        return 1;
    }
  }
}

TESSERA_API void jpeg_save_markers(jpeg_decompressor* obj, int32_t marker, uint32_t length_limit) {
  TESSERA_API_GUARD(obj);
  marker_reader* mr = obj->marker_reader;
  // Signed 64-bit arithmetic lets the difference go below zero, where the next line can catch it;
  // unsigned, it would wrap to a huge limit.
  int64_t max_keep = static_cast<int64_t>(obj->allocator->max_chunk) -
                     static_cast<int64_t>(sizeof(jpeg_marker_record));
  if (max_keep < 0) max_keep = 0;
  // A local, not the argument: the guard's longjmp may clobber arguments
  // changed after it.
  uint32_t limit = length_limit;
  if (static_cast<int64_t>(limit) > max_keep) limit = static_cast<uint32_t>(max_keep);
  jpeg_marker_handler handler;
  // A nonzero limit installs keep_marker; 0 brings back the handler that create_marker_reader set
  // up. For APP0 a limit of 5 becomes 14, so the record keeps more than was asked for.
  if (limit != 0) {
    handler = keep_marker;
    // The JFIF and Adobe examinations must still see their bytes.
    if (marker == M_APP0 && limit < static_cast<uint32_t>(kJfifBytes))
      limit = kJfifBytes;
    else if (marker == M_APP14 && limit < static_cast<uint32_t>(kAdobeBytes))
      limit = kAdobeBytes;
  } else {
    handler = (marker == M_APP0 || marker == M_APP14) ? examine_app_marker : skip_marker;
  }
  // Switches off the chunk cap in keep_marker, which applies only while this flag is set.
  if (marker == kIccMarker) mr->keeping_for_icc = 0;  // kept as the caller says
  if (marker == M_COM) {
    mr->com_handler = handler;
    mr->com_save_limit = limit;
  } else if (marker >= M_APP0 && marker <= M_APP15) {
    mr->app_handlers[marker - M_APP0] = handler;
    mr->app_save_limits[marker - M_APP0] = limit;
  } else {
    raise_error(obj, msg::unsupported_marker, marker);
  }
}

namespace tessera {

// True when the COM handler and all 16 APPn handlers are among the three defined in this file, so
// one custom handler is enough to make it false. The comparison has to live here, because those
// functions are local to this file.
bool standard_marker_handlers(const jpeg_decompressor* obj) {
  const marker_reader* mr = obj->marker_reader;
  auto standard = [](jpeg_marker_handler h) {
    return h == skip_marker || h == keep_marker || h == examine_app_marker;
  };
  if (!standard(mr->com_handler)) return false;
  for (jpeg_marker_handler h : mr->app_handlers)
    if (!standard(h)) return false;
  return true;
}

}  // namespace tessera

TESSERA_API void jpeg_set_marker_processor(jpeg_decompressor* obj, int32_t marker,
                                           jpeg_marker_handler handler) {
  TESSERA_API_GUARD(obj);
  marker_reader* mr = obj->marker_reader;
  // Replaces the handler but leaves the save limit as it was. The handler runs with its code in
  // pending_marker and the source standing on the length field. Returning 0 means suspended, and
  // it is then called again for the same marker.
  if (marker == M_COM)
    mr->com_handler = handler;
  else if (marker >= M_APP0 && marker <= M_APP15)
    mr->app_handlers[marker - M_APP0] = handler;
  else
    raise_error(obj, msg::unsupported_marker, marker);
}
