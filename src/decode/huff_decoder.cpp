// Sequential Huffman decoder and the shared pieces of Huffman decoding: the
// derived table builder, the bit reader with its refill rules at markers and
// at the end of data, and the bit-by-bit slow path.
#include "decode/huff_decoder.h"

#include "decode/marker_reader.h"
#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/huff_codes.h"
#include "frame/utils.h"

namespace tessera {

namespace {

constexpr int32_t kFastAcBits = 9;
constexpr int32_t kFastAcSize = 1 << kFastAcBits;

struct seq_huff_decoder {
  entropy_decoder pub;
  int32_t bit_buffer;  // carried from one MCU to the next
  int32_t bit_count;
  int32_t dc_predictor[MAX_SCAN_COMPONENTS];  // by position in scan_components
  uint32_t restarts_left;
  huff_decode_table* dc_tables[HUFF_SLOTS];
  huff_decode_table* ac_tables[HUFF_SLOTS];
  const huff_decode_table* block_dc_table[MAX_MCU_BLOCKS];
  const huff_decode_table* block_ac_table[MAX_MCU_BLOCKS];
  jpeg_bool block_wants_dc[MAX_MCU_BLOCKS];
  jpeg_bool block_wants_ac[MAX_MCU_BLOCKS];  // otherwise AC values are decoded and dropped
  // Per AC slot, indexed by the next 9 bits: a code and its value bits that
  // fit in them, decoded at once (value << 16 | run << 8 | bits used), or 0.
  int32_t (*fast_ac)[kFastAcSize];
  const int32_t* block_fast_ac[MAX_MCU_BLOCKS];
};

seq_huff_decoder* state_of(jpeg_decompressor* obj) {
  return reinterpret_cast<seq_huff_decoder*>(obj->entropy);
}

// The out-of-line routines get a copy of the reader, so that the caller's own
// reader never has its address taken and stays in registers.
inline bool refill_copy(bit_reader& br, int32_t min_bits) {
  bit_reader copy = br;
  if (!refill_bit_buffer(&copy, br.bit_buffer, br.bit_count, min_bits)) return false;
  br = copy;
  return true;
}

inline int32_t slow_copy(bit_reader& br, const huff_decode_table* table, int32_t min_length) {
  bit_reader copy = br;
  int32_t symbol = decode_symbol_slow(&copy, br.bit_buffer, br.bit_count, table, min_length);
  br = copy;
  return symbol;
}

// The refill's common case inline: plain data bytes already in the buffer.
// At a 0xFF, at the end of the buffer or once a marker is pending the full
// refill takes over, so the bits and the marker handling are the same.
inline bool fill_bits(bit_reader& br, int32_t min_bits) {
  if (br.decompressor->pending_marker == 0) {
    while (br.bytes_left != 0 && *br.next_byte != 0xFF) {
      br.bit_buffer =
          static_cast<int32_t>(static_cast<uint32_t>(br.bit_buffer) << 8 | *br.next_byte);
      ++br.next_byte;
      --br.bytes_left;
      br.bit_count += 8;
      if (br.bit_count >= REFILL_TARGET) return true;
    }
  }
  return refill_copy(br, min_bits);
}

// Next Huffman symbol, or -1 when the source suspended. Codes of up to 8 bits
// take one table lookup.
inline int32_t decode_symbol(bit_reader& br, const huff_decode_table* table) {
  if (br.bit_count < LOOKAHEAD_BITS) {
    if (!fill_bits(br, 0)) return -1;
    // A marker stopped the refill short of 8 bits.
    if (br.bit_count < LOOKAHEAD_BITS) return slow_copy(br, table, 1);
  }
  int32_t look = (br.bit_buffer >> (br.bit_count - LOOKAHEAD_BITS)) & 0xFF;
  int32_t length = table->lookahead_length[look];
  if (length != 0) {
    br.bit_count -= length;
    return table->lookahead_symbol[look];
  }
  return slow_copy(br, table, LOOKAHEAD_BITS + 1);
}

// Makes sure s bits are buffered; false when the source suspended.
inline bool need_bits(bit_reader& br, int32_t s) { return br.bit_count >= s || fill_bits(br, s); }

// Fills the combined table from the lookahead of an AC table. Only entries
// whose code (up to 8 bits) and value bits lie wholly within the next 9 bits
// are filled, so using them consumes exactly the bits the symbol-by-symbol
// path would, with no refill in between.
void build_fast_ac(const huff_decode_table* table, int32_t* fast) {
  for (int32_t i = 0; i < kFastAcSize; ++i) {
    fast[i] = 0;
    const int32_t look = i >> (kFastAcBits - LOOKAHEAD_BITS);
    const int32_t length = table->lookahead_length[look];
    if (length == 0) continue;
    const int32_t rs = table->lookahead_symbol[look];
    const int32_t run = rs >> 4, size = rs & 15;
    if (size == 0 || length + size > kFastAcBits) continue;
    const int32_t bits = (i >> (kFastAcBits - length - size)) & ((1 << size) - 1);
    const int32_t value = extend(bits, size);
    fast[i] = static_cast<int32_t>(static_cast<uint32_t>(value) << 16) | run << 8 | (length + size);
  }
}

void setup_pass(jpeg_decompressor* obj) {
  seq_huff_decoder* self = state_of(obj);
  if (obj->Ss != 0 || obj->Se != BLOCK_AREA - 1 || obj->Ah != 0 || obj->Al != 0)
    warn(obj, msg::bad_sequential_sos);

  for (int32_t ci = 0; ci < obj->scan_component_count; ++ci) {
    const jpeg_component* comp = obj->scan_components[ci];
    build_huff_decode_table(obj, true, comp->dc_slot, &self->dc_tables[comp->dc_slot & 3]);
    build_huff_decode_table(obj, false, comp->ac_slot, &self->ac_tables[comp->ac_slot & 3]);
    build_fast_ac(self->ac_tables[comp->ac_slot & 3], self->fast_ac[comp->ac_slot & 3]);
    self->dc_predictor[ci] = 0;
  }
  for (int32_t b = 0; b < obj->blocks_per_mcu; ++b) {
    const jpeg_component* comp = obj->scan_components[obj->mcu_block_component[b]];
    self->block_dc_table[b] = self->dc_tables[comp->dc_slot & 3];
    self->block_ac_table[b] = self->ac_tables[comp->ac_slot & 3];
    self->block_fast_ac[b] = self->fast_ac[comp->ac_slot & 3];
    // At 1/8 scale a component needs only its DC values.
    self->block_wants_dc[b] = comp->needed;
    self->block_wants_ac[b] = comp->needed && comp->scaled_block > 1;
  }
  self->bit_buffer = 0;
  self->bit_count = 0;
  self->pub.data_exhausted = false;
  self->restarts_left = obj->restart_interval;
}

bool process_restart(jpeg_decompressor* obj) {
  seq_huff_decoder* self = state_of(obj);
  // Whole bytes still buffered were data the encoder padded past; count them
  // as skipped so the marker reader's warning reports them.
  obj->marker_reader->skipped_bytes += static_cast<uint32_t>(self->bit_count / 8);
  self->bit_count = 0;
  if (!obj->marker_reader->take_restart_marker(obj)) return false;
  for (int32_t ci = 0; ci < obj->scan_component_count; ++ci) self->dc_predictor[ci] = 0;
  self->restarts_left = obj->restart_interval;
  // A marker right after the restart marker means an empty segment: keep
  // treating it as exhausted instead of decoding it from zero bits.
  if (obj->pending_marker == 0) self->pub.data_exhausted = false;
  return true;
}

bool decode_mcu_blocks(jpeg_decompressor* obj, coef_block** blocks) {
  seq_huff_decoder* self = state_of(obj);
  if (obj->restart_interval != 0 && self->restarts_left == 0) {
    if (!process_restart(obj)) return false;
  }

  if (!self->pub.data_exhausted) {
    jpeg_input_source* src = obj->source;
    bit_reader br{src->next_byte, src->bytes_left, self->bit_buffer, self->bit_count, obj};
    // Predictors are 32-bit and wrap (unsigned) on hostile input.
    uint32_t predictor[MAX_SCAN_COMPONENTS];
    for (int32_t ci = 0; ci < MAX_SCAN_COMPONENTS; ++ci)
      predictor[ci] = static_cast<uint32_t>(self->dc_predictor[ci]);

    for (int32_t b = 0; b < obj->blocks_per_mcu; ++b) {
      coef_t* block = *blocks[b];
      int32_t s = decode_symbol(br, self->block_dc_table[b]);
      if (s < 0) return false;
      int32_t diff = 0;
      if (s != 0) {
        if (!need_bits(br, s)) return false;
        diff = extend(take_bits(br, s), s);
      }
      if (self->block_wants_dc[b]) {
        uint32_t& p = predictor[obj->mcu_block_component[b]];
        p += static_cast<uint32_t>(diff);
        block[0] = static_cast<coef_t>(p);
      }

      const huff_decode_table* ac = self->block_ac_table[b];
      const int32_t* fast = self->block_fast_ac[b];
      if (self->block_wants_ac[b]) {
        for (int32_t k = 1; k < BLOCK_AREA; ++k) {
          if (br.bit_count >= kFastAcBits) {
            const int32_t entry =
                fast[(br.bit_buffer >> (br.bit_count - kFastAcBits)) & (kFastAcSize - 1)];
            if (entry != 0) {
              k += (entry >> 8) & 15;
              br.bit_count -= entry & 0xFF;
              block[natural_order[k]] = static_cast<coef_t>(entry >> 16);
              continue;
            }
          }
          int32_t rs = decode_symbol(br, ac);
          if (rs < 0) return false;
          int32_t r = rs >> 4;
          s = rs & 15;
          if (s != 0) {
            k += r;
            if (!need_bits(br, s)) return false;
            // A run past 63 lands on the guard entries (position 63).
            block[natural_order[k]] = static_cast<coef_t>(extend(take_bits(br, s), s));
          } else {
            if (r != 15) break;
            k += 15;
          }
        }
      } else {
        for (int32_t k = 1; k < BLOCK_AREA; ++k) {
          int32_t rs = decode_symbol(br, ac);
          if (rs < 0) return false;
          int32_t r = rs >> 4;
          s = rs & 15;
          if (s != 0) {
            k += r;
            if (!need_bits(br, s)) return false;
            br.bit_count -= s;
          } else {
            if (r != 15) break;
            k += 15;
          }
        }
      }
    }

    src->next_byte = br.next_byte;
    src->bytes_left = br.bytes_left;
    self->bit_buffer = br.bit_buffer;
    self->bit_count = br.bit_count;
    for (int32_t ci = 0; ci < MAX_SCAN_COMPONENTS; ++ci)
      self->dc_predictor[ci] = static_cast<int32_t>(predictor[ci]);
  }

  --self->restarts_left;
  return true;
}

}  // namespace

void create_huff_decoder(jpeg_decompressor* obj) {
  auto* self = alloc_small<seq_huff_decoder>(obj, POOL_PER_IMAGE);
  obj->entropy = &self->pub;
  self->pub.setup_pass = setup_pass;
  self->pub.decode_mcu_blocks = decode_mcu_blocks;
  self->pub.data_exhausted = false;
  self->bit_buffer = 0;
  self->bit_count = 0;
  self->restarts_left = 0;
  for (int32_t i = 0; i < HUFF_SLOTS; ++i) self->dc_tables[i] = self->ac_tables[i] = nullptr;
  for (int32_t ci = 0; ci < MAX_SCAN_COMPONENTS; ++ci) self->dc_predictor[ci] = 0;
  self->fast_ac = alloc_small<int32_t[kFastAcSize]>(obj, POOL_PER_IMAGE, HUFF_SLOTS);
}

void build_huff_decode_table(jpeg_decompressor* obj, bool is_dc, int32_t slot,
                             huff_decode_table** table_ptr) {
  if (slot < 0 || slot >= HUFF_SLOTS) {
    raise_error(obj, msg::huff_table_undefined, slot);
    return;
  }
  const jpeg_huff_table* source = is_dc ? obj->dc_huff_tables[slot] : obj->ac_huff_tables[slot];
  if (source == nullptr) {
    raise_error(obj, msg::huff_table_undefined, slot);
    return;
  }
  if (*table_ptr == nullptr) *table_ptr = alloc_small<huff_decode_table>(obj, POOL_PER_IMAGE);
  huff_decode_table* table = *table_ptr;
  table->source_table = source;

  huff_code_list list;
  if (!generate_huff_codes(source, &list)) {
    raise_error(obj, msg::bad_huff_table);
    return;
  }
  const uint32_t* codes = list.codes;
  const int32_t count = list.count;

  for (int32_t p = 0, l = 1; l <= 16; ++l) {
    int32_t n = source->bits[l];
    if (n != 0) {
      table->value_index_delta[l] = p - static_cast<int32_t>(codes[p]);
      p += n;
      table->last_code_of_length[l] = static_cast<int32_t>(codes[p - 1]);
    } else {
      table->value_index_delta[l] = 0;
      table->last_code_of_length[l] = -1;
    }
  }
  table->last_code_of_length[0] = -1;
  table->value_index_delta[0] = 0;
  table->last_code_of_length[17] = 0xFFFFF;  // ends the slow loop after 16 bits

  for (int32_t i = 0; i < 256; ++i) {
    table->lookahead_length[i] = 0;
    table->lookahead_symbol[i] = 0;
  }
  for (int32_t p = 0, l = 1; l <= LOOKAHEAD_BITS; ++l) {
    for (int32_t i = 0; i < source->bits[l]; ++i, ++p) {
      uint32_t look = codes[p] << (LOOKAHEAD_BITS - l);
      for (uint32_t j = 0; j < (1u << (LOOKAHEAD_BITS - l)); ++j) {
        table->lookahead_length[look + j] = l;
        table->lookahead_symbol[look + j] = source->values[p];
      }
    }
  }

  // DC symbols are bit counts of a difference: at most 15.
  if (is_dc) {
    for (int32_t i = 0; i < count; ++i) {
      if (source->values[i] > 15) {
        raise_error(obj, msg::bad_huff_table);
        return;
      }
    }
  }
}

bool refill_bit_buffer(bit_reader* reader, int32_t bit_buffer, int32_t bit_count,
                       int32_t min_bits) {
  jpeg_decompressor* obj = reader->decompressor;
  const uint8_t* next = reader->next_byte;
  size_t left = reader->bytes_left;

  auto next_byte = [&](int32_t& byte) -> bool {
    if (left == 0) {
      if (!obj->source->fill_buffer(obj)) return false;
      next = obj->source->next_byte;
      left = obj->source->bytes_left;
    }
    --left;
    byte = *next++;
    return true;
  };

  if (obj->pending_marker == 0) {
    while (bit_count < REFILL_TARGET) {
      int32_t byte;
      if (!next_byte(byte)) return false;
      if (byte == 0xFF) {
        // Fill bytes 0xFF may repeat; 0xFF 0x00 is a stuffed data byte and
        // anything else is a marker, which ends the segment.
        do {
          if (!next_byte(byte)) return false;
        } while (byte == 0xFF);
        if (byte != 0) {
          obj->pending_marker = byte;
          break;
        }
        byte = 0xFF;
      }
      bit_buffer = static_cast<int32_t>(static_cast<uint32_t>(bit_buffer) << 8) | byte;
      bit_count += 8;
    }
  }
  if (obj->pending_marker != 0 && min_bits > bit_count) {
    // Out of data inside the segment: warn once and go on with zero bits.
    if (!obj->entropy->data_exhausted) {
      warn(obj, msg::premature_segment_end);
      obj->entropy->data_exhausted = true;
    }
    bit_buffer =
        static_cast<int32_t>(static_cast<uint32_t>(bit_buffer) << (REFILL_TARGET - bit_count));
    bit_count = REFILL_TARGET;
  }

  reader->next_byte = next;
  reader->bytes_left = left;
  reader->bit_buffer = bit_buffer;
  reader->bit_count = bit_count;
  return true;
}

int32_t decode_symbol_slow(bit_reader* reader, int32_t bit_buffer, int32_t bit_count,
                           const huff_decode_table* table, int32_t min_length) {
  int32_t l = min_length;
  if (bit_count < l) {
    if (!refill_bit_buffer(reader, bit_buffer, bit_count, l)) return -1;
    bit_buffer = reader->bit_buffer;
    bit_count = reader->bit_count;
  }
  bit_count -= l;
  int32_t code = (bit_buffer >> bit_count) & ((1 << l) - 1);
  while (code > table->last_code_of_length[l]) {
    code <<= 1;
    if (bit_count < 1) {
      if (!refill_bit_buffer(reader, bit_buffer, bit_count, 1)) return -1;
      bit_buffer = reader->bit_buffer;
      bit_count = reader->bit_count;
    }
    --bit_count;
    code |= (bit_buffer >> bit_count) & 1;
    ++l;
  }
  reader->bit_buffer = bit_buffer;
  reader->bit_count = bit_count;

  if (l > 16) {
    warn(reader->decompressor, msg::bad_huff_code);
    return 0;
  }
  return table->source_table->values[code + table->value_index_delta[l]];
}

}  // namespace tessera
