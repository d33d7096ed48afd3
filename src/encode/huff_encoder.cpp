// Sequential Huffman entropy encoder: writes MCUs with byte stuffing and
// restart markers into the sink, or gathers symbol statistics and builds
// optimal tables from them.
#include "encode/huff_encoder.h"

#include <bit>

#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/huff_codes.h"
#include "frame/utils.h"

namespace tessera {
namespace {

// Largest magnitude classes of 8-bit data: DC differences up to 2047
// (11 bits), AC values up to 1023 (10 bits).
constexpr int32_t kMaxDcClass = 11;
constexpr int32_t kMaxAcClass = 10;

huff_encoder* encoder_of(jpeg_compressor* obj) { return static_cast<huff_encoder*>(obj->entropy); }

// Number of bits of |v| (0 for 0).
inline int32_t magnitude_class(int32_t v) {
  const auto m = static_cast<uint32_t>(v < 0 ? -v : v);
  return static_cast<int32_t>(std::bit_width(m));
}

// Working copy of the output state for one MCU; committed only when the
// whole MCU has been written, so a suspension leaves no trace.
struct bit_writer {
  uint8_t* out_ptr;
  size_t out_space;
  uint32_t bit_word;
  int32_t bit_word_count;
  int32_t dc_predictor[MAX_SCAN_COMPONENTS];
  jpeg_compressor* obj;
};

void load_writer(bit_writer& w, jpeg_compressor* obj) {
  huff_encoder* enc = encoder_of(obj);
  w.out_ptr = obj->sink->next_byte;
  w.out_space = obj->sink->space_left;
  w.bit_word = static_cast<uint32_t>(enc->bit_word);
  w.bit_word_count = enc->bit_word_count;
  for (int32_t ci = 0; ci < MAX_SCAN_COMPONENTS; ci++) w.dc_predictor[ci] = enc->dc_predictor[ci];
  w.obj = obj;
}

void commit_writer(const bit_writer& w) {
  jpeg_compressor* obj = w.obj;
  huff_encoder* enc = encoder_of(obj);
  obj->sink->next_byte = w.out_ptr;
  obj->sink->space_left = w.out_space;
  enc->bit_word = static_cast<int32_t>(w.bit_word);
  enc->bit_word_count = w.bit_word_count;
  for (int32_t ci = 0; ci < MAX_SCAN_COMPONENTS; ci++) enc->dc_predictor[ci] = w.dc_predictor[ci];
}

inline bool store_byte(bit_writer& w, uint8_t byte) {
  *w.out_ptr++ = byte;
  if (--w.out_space == 0) {
    jpeg_output_sink* sink = w.obj->sink;
    if (!sink->flush_buffer(w.obj)) return false;
    w.out_ptr = sink->next_byte;
    w.out_space = sink->space_left;
  }
  return true;
}

inline bool write_bits(bit_writer& w, uint32_t code, int32_t length) {
  if (length == 0) raise_error(w.obj, msg::huff_missing_code);
  w.bit_word_count += length;
  w.bit_word |= (code & ((1u << length) - 1)) << (24 - w.bit_word_count);
  while (w.bit_word_count >= 8) {
    const auto byte = static_cast<uint8_t>(w.bit_word >> 16);
    if (!store_byte(w, byte)) return false;
    if (byte == 0xFF && !store_byte(w, 0)) return false;
    w.bit_word = (w.bit_word << 8) & 0xFFFFFFu;
    w.bit_word_count -= 8;
  }
  return true;
}

inline bool write_symbol(bit_writer& w, const huff_encode_table* table, int32_t symbol) {
  return write_bits(w, table->code_of[symbol], table->length_of[symbol]);
}

// Completes the last byte with 1-bits and drops the rest.
bool pad_to_byte(bit_writer& w) {
  if (!write_bits(w, 0x7F, 7)) return false;
  w.bit_word = 0;
  w.bit_word_count = 0;
  return true;
}

bool write_restart_marker(bit_writer& w, int32_t n) {
  if (!pad_to_byte(w)) return false;
  if (!store_byte(w, 0xFF)) return false;
  if (!store_byte(w, static_cast<uint8_t>(0xD0 + n))) return false;
  for (int32_t ci = 0; ci < w.obj->scan_component_count; ci++) w.dc_predictor[ci] = 0;
  return true;
}

// Extra bits of a value of class s: the value itself when positive, the low
// s bits of its one's complement when negative.
inline uint32_t extra_bits(int32_t v) { return static_cast<uint32_t>(v < 0 ? v - 1 : v); }

bool encode_block(bit_writer& w, const coef_t* block, int32_t last_dc,
                  const huff_encode_table* dc_table, const huff_encode_table* ac_table) {
  const int32_t diff = block[0] - last_dc;
  const int32_t s = magnitude_class(diff);
  if (s > kMaxDcClass) {
    raise_error(w.obj, msg::coef_out_of_range);
    return false;
  }
  if (!write_symbol(w, dc_table, s)) return false;
  if (s > 0 && !write_bits(w, extra_bits(diff), s)) return false;

  int32_t run = 0;
  for (int32_t k = 1; k < BLOCK_AREA; k++) {
    const int32_t v = block[natural_order[k]];
    if (v == 0) {
      run++;
      continue;
    }
    while (run > 15) {
      if (!write_symbol(w, ac_table, 0xF0)) return false;
      run -= 16;
    }
    const int32_t size = magnitude_class(v);
    if (size > kMaxAcClass) {
      raise_error(w.obj, msg::coef_out_of_range);
      return false;
    }
    if (!write_symbol(w, ac_table, (run << 4) + size)) return false;
    if (!write_bits(w, extra_bits(v), size)) return false;
    run = 0;
  }
  if (run > 0 && !write_symbol(w, ac_table, 0x00)) return false;
  return true;
}

bool encode_mcu_emit(jpeg_compressor* obj, coef_block* const* blocks) {
  huff_encoder* enc = encoder_of(obj);
  bit_writer w;
  load_writer(w, obj);
  if (obj->restart_interval != 0 && enc->restarts_left == 0)
    if (!write_restart_marker(w, enc->restart_number)) return false;
  for (int32_t b = 0; b < obj->blocks_per_mcu; b++) {
    const int32_t ci = obj->mcu_block_component[b];
    const jpeg_component* comp = obj->scan_components[ci];
    const coef_t* block = *blocks[b];
    if (!encode_block(w, block, w.dc_predictor[ci], enc->dc_encode_tables[comp->dc_slot],
                      enc->ac_encode_tables[comp->ac_slot]))
      return false;
    w.dc_predictor[ci] = block[0];
  }
  commit_writer(w);
  if (obj->restart_interval != 0) {
    if (enc->restarts_left == 0) {
      enc->restarts_left = obj->restart_interval;
      enc->restart_number = (enc->restart_number + 1) & 7;
    }
    enc->restarts_left--;
  }
  return true;
}

void close_pass_emit(jpeg_compressor* obj) {
  bit_writer w;
  load_writer(w, obj);
  if (!pad_to_byte(w)) {
    raise_error(obj, msg::cannot_suspend);
    return;
  }
  commit_writer(w);
}

void count_block(jpeg_compressor* obj, const coef_t* block, int32_t last_dc, int32_t* dc_counts,
                 int32_t* ac_counts) {
  const int32_t s = magnitude_class(block[0] - last_dc);
  if (s > kMaxDcClass) {
    raise_error(obj, msg::coef_out_of_range);
    return;
  }
  dc_counts[s]++;

  int32_t run = 0;
  for (int32_t k = 1; k < BLOCK_AREA; k++) {
    const int32_t v = block[natural_order[k]];
    if (v == 0) {
      run++;
      continue;
    }
    ac_counts[0xF0] += run >> 4;
    run &= 15;
    const int32_t size = magnitude_class(v);
    if (size > kMaxAcClass) {
      raise_error(obj, msg::coef_out_of_range);
      return;
    }
    ac_counts[(run << 4) + size]++;
    run = 0;
  }
  if (run > 0) ac_counts[0]++;
}

bool encode_mcu_count(jpeg_compressor* obj, coef_block* const* blocks) {
  huff_encoder* enc = encoder_of(obj);
  if (obj->restart_interval != 0) {
    if (enc->restarts_left == 0) {
      for (int32_t ci = 0; ci < obj->scan_component_count; ci++) enc->dc_predictor[ci] = 0;
      enc->restarts_left = obj->restart_interval;
    }
    enc->restarts_left--;
  }
  for (int32_t b = 0; b < obj->blocks_per_mcu; b++) {
    const int32_t ci = obj->mcu_block_component[b];
    const jpeg_component* comp = obj->scan_components[ci];
    const coef_t* block = *blocks[b];
    count_block(obj, block, enc->dc_predictor[ci], enc->dc_frequencies[comp->dc_slot],
                enc->ac_frequencies[comp->ac_slot]);
    enc->dc_predictor[ci] = block[0];
  }
  return true;
}

void close_pass_count(jpeg_compressor* obj) {
  huff_encoder* enc = encoder_of(obj);
  bool dc_done[HUFF_SLOTS] = {}, ac_done[HUFF_SLOTS] = {};
  for (int32_t ci = 0; ci < obj->scan_component_count; ci++) {
    const jpeg_component* comp = obj->scan_components[ci];
    const int32_t d = comp->dc_slot, a = comp->ac_slot;
    if (!dc_done[d]) {
      store_optimal_huff_table(obj, true, d, enc->dc_frequencies[d]);
      dc_done[d] = true;
    }
    if (!ac_done[a]) {
      store_optimal_huff_table(obj, false, a, enc->ac_frequencies[a]);
      ac_done[a] = true;
    }
  }
}

void setup_pass(jpeg_compressor* obj, bool gather_statistics) {
  huff_encoder* enc = encoder_of(obj);
  if (gather_statistics) {
    enc->encode_mcu_blocks = encode_mcu_count;
    enc->close_pass = close_pass_count;
  } else {
    enc->encode_mcu_blocks = encode_mcu_emit;
    enc->close_pass = close_pass_emit;
  }
  for (int32_t ci = 0; ci < obj->scan_component_count; ci++) {
    const jpeg_component* comp = obj->scan_components[ci];
    const int32_t d = comp->dc_slot, a = comp->ac_slot;
    if (gather_statistics) {
      if (d < 0 || d >= HUFF_SLOTS) raise_error(obj, msg::huff_table_undefined, d);
      if (a < 0 || a >= HUFF_SLOTS) raise_error(obj, msg::huff_table_undefined, a);
      reset_symbol_counts(obj, enc->dc_frequencies[d]);
      reset_symbol_counts(obj, enc->ac_frequencies[a]);
    } else {
      build_huff_encode_table(obj, true, d, &enc->dc_encode_tables[d]);
      build_huff_encode_table(obj, false, a, &enc->ac_encode_tables[a]);
    }
    enc->dc_predictor[ci] = 0;
  }
  enc->bit_word = 0;
  enc->bit_word_count = 0;
  enc->restarts_left = obj->restart_interval;
  enc->restart_number = 0;
}

}  // namespace

void create_huffman_encoder(jpeg_compressor* obj) {
  huff_encoder* enc = alloc_small<huff_encoder>(obj, POOL_PER_IMAGE);
  obj->entropy = enc;
  enc->setup_pass = setup_pass;
  enc->encode_mcu_blocks = encode_mcu_emit;
  enc->close_pass = close_pass_emit;
  enc->bit_word = 0;
  enc->bit_word_count = 0;
  for (int32_t i = 0; i < MAX_SCAN_COMPONENTS; i++) enc->dc_predictor[i] = 0;
  enc->restarts_left = 0;
  enc->restart_number = 0;
  for (int32_t i = 0; i < HUFF_SLOTS; i++) {
    enc->dc_encode_tables[i] = nullptr;
    enc->ac_encode_tables[i] = nullptr;
    enc->dc_frequencies[i] = nullptr;
    enc->ac_frequencies[i] = nullptr;
  }
}

void build_huff_encode_table(jpeg_compressor* obj, bool is_dc, int32_t slot,
                             huff_encode_table** table) {
  if (slot < 0 || slot >= HUFF_SLOTS) {
    raise_error(obj, msg::huff_table_undefined, slot);
    return;
  }
  const jpeg_huff_table* source = is_dc ? obj->dc_huff_tables[slot] : obj->ac_huff_tables[slot];
  if (source == nullptr) {
    raise_error(obj, msg::huff_table_undefined, slot);
    return;
  }
  if (*table == nullptr) *table = alloc_small<huff_encode_table>(obj, POOL_PER_IMAGE);
  huff_encode_table* out = *table;

  huff_code_list list;
  if (!generate_huff_codes(source, &list)) {
    raise_error(obj, msg::bad_huff_table);
    return;
  }

  for (int32_t s = 0; s < 256; s++) out->length_of[s] = 0;
  const int32_t max_symbol = is_dc ? 15 : 255;
  for (int32_t p = 0; p < list.count; p++) {
    const int32_t symbol = source->values[p];
    if (symbol > max_symbol || out->length_of[symbol] != 0) {
      raise_error(obj, msg::bad_huff_table);
      return;
    }
    out->code_of[symbol] = list.codes[p];
    out->length_of[symbol] = static_cast<int8_t>(list.sizes[p]);
  }
}

void reset_symbol_counts(jpeg_compressor* obj, int32_t*& counts) {
  if (counts == nullptr) counts = alloc_small<int32_t>(obj, POOL_PER_IMAGE, 257);
  for (int32_t i = 0; i < 257; i++) counts[i] = 0;
}

void store_optimal_huff_table(jpeg_compressor* obj, bool is_dc, int32_t slot, int32_t* freq) {
  jpeg_huff_table*& table = is_dc ? obj->dc_huff_tables[slot] : obj->ac_huff_tables[slot];
  if (table == nullptr) table = jpeg_alloc_huff_table(header_of(obj));
  build_optimal_huff_table(obj, table, freq);
}

void build_optimal_huff_table(jpeg_compressor* obj, jpeg_huff_table* dest, int32_t* freq) {
  // Merged frequencies are summed in 64 bits: the counts of a huge image may
  // together exceed the range of one count.
  int64_t weight[257];
  for (int32_t i = 0; i < 256; i++) weight[i] = freq[i];
  // A pseudo-symbol of least weight keeps every real symbol off the all-ones
  // code of its length.
  weight[256] = 1;
  freq[256] = 1;

  int32_t bits[MAX_CODE_LENGTH_WORK + 1] = {};
  int32_t tree_depth[257] = {};
  int32_t chain_next[257];
  for (int32_t i = 0; i < 257; i++) chain_next[i] = -1;

  for (;;) {
    // Smallest nonzero weight; among equals the highest symbol wins.
    int32_t c1 = -1, c2 = -1;
    int64_t best = INT64_MAX;
    for (int32_t i = 0; i <= 256; i++)
      if (weight[i] != 0 && weight[i] <= best) {
        best = weight[i];
        c1 = i;
      }
    best = INT64_MAX;
    for (int32_t i = 0; i <= 256; i++)
      if (weight[i] != 0 && weight[i] <= best && i != c1) {
        best = weight[i];
        c2 = i;
      }
    if (c2 < 0) break;

    weight[c1] += weight[c2];
    weight[c2] = 0;
    int32_t s = c1;
    tree_depth[s]++;
    while (chain_next[s] >= 0) {
      s = chain_next[s];
      tree_depth[s]++;
    }
    chain_next[s] = c2;
    s = c2;
    tree_depth[s]++;
    while (chain_next[s] >= 0) {
      s = chain_next[s];
      tree_depth[s]++;
    }
  }

  for (int32_t i = 0; i <= 256; i++) {
    if (tree_depth[i] == 0) continue;
    if (tree_depth[i] > MAX_CODE_LENGTH_WORK) {
      raise_error(obj, msg::huff_code_size_overflow);
      return;
    }
    bits[tree_depth[i]]++;
  }

  // Limit lengths to 16: move pairs of the longest codes up, splitting a
  // shorter code to make room.
  for (int32_t i = MAX_CODE_LENGTH_WORK; i > 16; i--) {
    while (bits[i] > 0) {
      int32_t j = i - 2;
      while (j > 1 && bits[j] == 0) j--;
      bits[i] -= 2;
      bits[i - 1] += 1;
      bits[j + 1] += 2;
      bits[j] -= 1;
    }
  }

  // Remove the pseudo-symbol's code, the longest one.
  for (int32_t i = 16; i > 0; i--)
    if (bits[i] > 0) {
      bits[i]--;
      break;
    }

  for (int32_t i = 0; i <= 16; i++) dest->bits[i] = static_cast<uint8_t>(bits[i]);
  int32_t p = 0;
  for (int32_t length = 1; length <= MAX_CODE_LENGTH_WORK; length++)
    for (int32_t s = 0; s < 256; s++)
      if (tree_depth[s] == length) dest->values[p++] = static_cast<uint8_t>(s);
  dest->sent = 0;
}

}  // namespace tessera
