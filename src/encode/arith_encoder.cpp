// Arithmetic entropy encoder. The code register and the byte output follow
// the standard's encoder: a byte that a later carry could still change is
// held back, and 0xFF bytes, which a carry would turn into zeros, are
// counted until the next other byte settles them.
#include "encode/arith_encoder.h"

#include <bit>
#include <cstring>

#include "dsp/cpu.h"
#include "dsp/entropy_prep.h"
#include "encode/bit_writer.h"
#include "encode/huff_encoder.h"
#include "frame/allocator.h"
#include "frame/arith_codes.h"
#include "frame/errors.h"
#include "frame/utils.h"

namespace tessera {
namespace {

struct arith_encoder : entropy_encoder {
  uint32_t c;
  uint32_t a;
  int32_t ct;        // shifts left until the next byte is complete
  int32_t held;      // the byte a carry may still reach, or -1
  uint32_t stacked;  // 0xFF bytes after it
  byte_output out;
  int32_t dc_context[MAX_SCAN_COMPONENTS];
  int32_t last_dc[MAX_SCAN_COMPONENTS];
  uint32_t restarts_left;
  int32_t restart_number;
  arith_bin fixed_bin;
  arith_scan_tables tables;
  entropy_prep_kernels kernels;
  void (*code_blocks)(arith_encoder* enc, jpeg_compressor* obj, coef_block* const* blocks);
};

arith_encoder* encoder_of(jpeg_compressor* obj) {
  return static_cast<arith_encoder*>(obj->entropy);
}

// ---- Bytes ----

// One data byte into the sink, with a zero stuffed after 0xFF.
inline void emit(arith_encoder* enc, uint32_t byte) {
  store_bytes_slow(enc->out, static_cast<uint64_t>(byte) << 56, 1);
}

// Moves the completed byte (bits 19..26 of the register, with a possible
// carry in bit 27) towards the output.
void byte_out(arith_encoder* enc) {
  const uint32_t t = enc->c >> 19;
  if (t > 0xFF) {
    // The carry reaches the held byte; the 0xFF bytes after it become zeros.
    if (enc->held >= 0) emit(enc, static_cast<uint32_t>(enc->held) + 1);
    for (; enc->stacked != 0; enc->stacked--) emit(enc, 0);
    enc->held = static_cast<int32_t>(t & 0xFF);
  } else if (t == 0xFF) {
    enc->stacked++;
  } else {
    if (enc->held >= 0) emit(enc, static_cast<uint32_t>(enc->held));
    for (; enc->stacked != 0; enc->stacked--) emit(enc, 0xFF);
    enc->held = static_cast<int32_t>(t);
  }
  enc->c &= 0x7FFFF;
}

void start_segment(arith_encoder* enc) {
  enc->c = 0;
  enc->a = 0x10000;
  enc->ct = 11;
  enc->held = -1;
  enc->stacked = 0;
}

// Ends a segment: picks the value in the final interval with the most
// trailing zero bits and writes its significant bytes; the decoder reads
// zeros past the end, so a final zero byte is left out.
void finish_segment(arith_encoder* enc) {
  uint32_t t = (enc->c + enc->a - 1) & 0xFFFF0000u;
  if (t < enc->c) t += 0x8000;
  enc->c = t << enc->ct;
  byte_out(enc);
  enc->c <<= 8;
  byte_out(enc);
  if (enc->held > 0 || (enc->held == 0 && enc->stacked != 0))
    emit(enc, static_cast<uint32_t>(enc->held));
  for (; enc->stacked != 0; enc->stacked--) emit(enc, 0xFF);
  enc->held = -1;
}

// ---- Decisions ----

inline void renormalize(arith_encoder* enc, uint32_t a) {
  const int32_t shift = std::countl_zero(a) - 16;
  int32_t n = shift;
  while (n >= enc->ct) {
    enc->c <<= enc->ct;
    n -= enc->ct;
    byte_out(enc);
    enc->ct = 8;
  }
  enc->c <<= n;
  enc->ct -= n;
  enc->a = a << shift;
}

// Codes `bit` with the estimate in *bin, which it updates: the mirror of
// the decoder's decision.
inline void encode(arith_encoder* enc, arith_bin* bin, int32_t bit) {
  const arith_bin word = *bin;
  const uint32_t qe = word >> 16;
  uint32_t a = enc->a - qe;
  if (bit != (static_cast<int32_t>(word >> 7) & 1)) {
    if (a >= qe) {
      enc->c += a;
      a = qe;
    }
    *bin = kBinTransitions.next[1][word & 0xFF];
  } else {
    if (a >= 0x8000) {
      enc->a = a;
      return;
    }
    if (a < qe) {
      enc->c += a;
      a = qe;
    }
    *bin = kBinTransitions.next[0][word & 0xFF];
  }
  renormalize(enc, a);
}

// ---- Coefficients ----

// The magnitude minus one, `sz`, of a nonzero value after its sign: whether
// it exceeds 0 in `first`, its leading bit's position in the category bins
// from x1, the bits below in the matching magnitude bin. Returns the
// leading bit (0 when sz is 0).
inline int32_t encode_magnitude(arith_encoder* enc, arith_bin* first, arith_bin* x1, int32_t sz) {
  if (sz == 0) {
    encode(enc, first, 0);
    return 0;
  }
  encode(enc, first, 1);
  const int32_t m = static_cast<int32_t>(std::bit_floor(static_cast<uint32_t>(sz)));
  arith_bin* bin = x1;
  for (int32_t t = m >> 1; t != 0; t >>= 1) encode(enc, bin++, 1);
  encode(enc, bin, 0);
  bin += kMagnitudeBitsOffset;
  for (int32_t t = m >> 1; t != 0; t >>= 1) encode(enc, bin, (sz & t) != 0);
  return m;
}

inline void encode_dc_diff(arith_encoder* enc, jpeg_compressor* obj, arith_bin* stats,
                           int32_t& context, int32_t lower, int32_t upper, int32_t diff) {
  arith_bin* bin = stats + context;
  if (diff == 0) {
    encode(enc, bin, 0);
    context = kDcContextZero;
    return;
  }
  encode(enc, bin, 1);
  const int32_t negative = diff < 0;
  encode(enc, bin + 1, negative);
  const int32_t sz = (negative ? -diff : diff) - 1;
  if (sz >= 0x8000) {
    raise_error(obj, msg::coef_out_of_range);
    return;
  }
  const int32_t m = encode_magnitude(enc, bin + 2 + negative, stats + kDcX1, sz);
  context = dc_context_of(m, negative != 0, lower, upper);
}

// Positions ss..se of `coded` (the nonzero values after the point
// transform, by zigzag position), the decoder's walk in reverse.
void encode_ac_band(arith_encoder* enc, jpeg_compressor* obj, arith_bin* stats, int32_t kx,
                    const coef_t* block, uint64_t coded, int32_t ss, int32_t se, int32_t al) {
  const int32_t eob = coded != 0 ? 63 - std::countl_zero(coded) : ss - 1;
  for (int32_t k = ss; k <= se; k++) {
    arith_bin* bin = stats + 3 * (k - 1);
    if (k > eob) {
      encode(enc, bin, 1);
      return;
    }
    encode(enc, bin, 0);
    while (((coded >> k) & 1) == 0) {
      encode(enc, bin + 1, 0);
      bin += 3;
      k++;
    }
    encode(enc, bin + 1, 1);
    const int32_t value = block[natural_order[k]];
    const int32_t negative = value < 0;
    encode(enc, &enc->fixed_bin, negative);
    const int32_t magnitude = (negative ? -value : value) >> al;
    if (magnitude > 0x8000) {
      raise_error(obj, msg::coef_out_of_range);
      return;
    }
    encode_magnitude(enc, bin + 2, stats + (k <= kx ? kAcX1Low : kAcX1High), magnitude - 1);
  }
}

// ---- Scan kinds ----

void code_sequential(arith_encoder* enc, jpeg_compressor* obj, coef_block* const* blocks) {
  for (int32_t b = 0; b < obj->blocks_per_mcu; b++) {
    const int32_t ci = obj->mcu_block_component[b];
    const coef_t* block = *blocks[b];
    encode_dc_diff(enc, obj, enc->tables.block_dc[b], enc->dc_context[ci],
                   enc->tables.block_lower[b], enc->tables.block_upper[b],
                   block[0] - enc->last_dc[ci]);
    enc->last_dc[ci] = block[0];
    encode_ac_band(enc, obj, enc->tables.block_ac[b], enc->tables.block_kx[b], block,
                   enc->kernels.zigzag_nonzero(block, 0) & ~uint64_t{1}, 1, BLOCK_AREA - 1, 0);
  }
}

void code_dc_first(arith_encoder* enc, jpeg_compressor* obj, coef_block* const* blocks) {
  for (int32_t b = 0; b < obj->blocks_per_mcu; b++) {
    const int32_t ci = obj->mcu_block_component[b];
    const int32_t v = static_cast<int32_t>((*blocks[b])[0]) >> obj->Al;
    encode_dc_diff(enc, obj, enc->tables.block_dc[b], enc->dc_context[ci],
                   enc->tables.block_lower[b], enc->tables.block_upper[b], v - enc->last_dc[ci]);
    enc->last_dc[ci] = v;
  }
}

void code_dc_refine(arith_encoder* enc, jpeg_compressor* obj, coef_block* const* blocks) {
  for (int32_t b = 0; b < obj->blocks_per_mcu; b++)
    encode(enc, &enc->fixed_bin, (static_cast<int32_t>((*blocks[b])[0]) >> obj->Al) & 1);
}

// Bits lo..hi set (0 <= lo, hi <= 63).
inline uint64_t band_mask(int32_t lo, int32_t hi) {
  return (~uint64_t{0} >> (63 - hi)) & (~uint64_t{0} << lo);
}

void code_ac_first(arith_encoder* enc, jpeg_compressor* obj, coef_block* const* blocks) {
  const coef_t* block = *blocks[0];
  const uint64_t coded = enc->kernels.zigzag_nonzero(block, obj->Al) & band_mask(obj->Ss, obj->Se);
  encode_ac_band(enc, obj, enc->tables.block_ac[0], enc->tables.block_kx[0], block, coded, obj->Ss,
                 obj->Se, obj->Al);
}

// End-of-band decisions only past the last position already nonzero
// before this scan; those positions send a correction bit, the others
// whether they become nonzero now.
void code_ac_refine(arith_encoder* enc, jpeg_compressor* obj, coef_block* const* blocks) {
  const coef_t* block = *blocks[0];
  const int32_t ss = obj->Ss, se = obj->Se, al = obj->Al;
  uint64_t masks[2];
  enc->kernels.zigzag_refine_masks(block, al, masks);
  const uint64_t band = band_mask(ss, se);
  const uint64_t coded = masks[0] & band;
  const uint64_t known = masks[0] & ~masks[1] & band;
  const int32_t eob = coded != 0 ? 63 - std::countl_zero(coded) : ss - 1;
  const int32_t last_known = known != 0 ? 63 - std::countl_zero(known) : ss - 1;
  arith_bin* stats = enc->tables.block_ac[0];
  for (int32_t k = ss; k <= se; k++) {
    arith_bin* bin = stats + 3 * (k - 1);
    if (k > last_known) {
      if (k > eob) {
        encode(enc, bin, 1);
        return;
      }
      encode(enc, bin, 0);
    }
    for (;;) {
      const int32_t value = block[natural_order[k]];
      const int32_t magnitude = (value < 0 ? -value : value) >> al;
      if ((known >> k) & 1) {
        encode(enc, bin + 2, magnitude & 1);
        break;
      }
      if (magnitude != 0) {
        encode(enc, bin + 1, 1);
        encode(enc, &enc->fixed_bin, value < 0);
        break;
      }
      encode(enc, bin + 1, 0);
      bin += 3;
      k++;
    }
  }
}

// ---- Pass frame ----

void reset_statistics(arith_encoder* enc) {
  reset_arith_bins(enc->tables);
  for (int32_t ci = 0; ci < MAX_SCAN_COMPONENTS; ci++) {
    enc->dc_context[ci] = kDcContextZero;
    enc->last_dc[ci] = 0;
  }
  start_segment(enc);
}

// The writer's sink refusals are fatal, so this encoder never suspends.
bool encode_mcu_blocks(jpeg_compressor* obj, coef_block* const* blocks) {
  arith_encoder* enc = encoder_of(obj);
  open_output(enc->out, obj, true);
  if (obj->restart_interval != 0) {
    if (enc->restarts_left == 0) {
      finish_segment(enc);
      store_marker_byte(enc->out, 0xFF);
      store_marker_byte(enc->out, static_cast<uint8_t>(0xD0 + enc->restart_number));
      enc->restart_number = (enc->restart_number + 1) & 7;
      enc->restarts_left = obj->restart_interval;
      reset_statistics(enc);
    }
    enc->restarts_left--;
  }
  enc->code_blocks(enc, obj, blocks);
  commit_sink(enc->out);
  return true;
}

void close_pass(jpeg_compressor* obj) {
  arith_encoder* enc = encoder_of(obj);
  open_output(enc->out, obj, true);
  finish_segment(enc);
  commit_sink(enc->out);
}

// Nothing to gather: the coder adapts as it goes, and the master runs no
// statistics pass for it.
void setup_pass(jpeg_compressor* obj, bool) {
  arith_encoder* enc = encoder_of(obj);
  init_entropy_prep_kernels(&enc->kernels, cpu_flags());
  const bool dc_scan = obj->Ss == 0;
  const bool refining = obj->Ah != 0;
  if (!obj->progressive)
    enc->code_blocks = code_sequential;
  else if (dc_scan)
    enc->code_blocks = refining ? code_dc_refine : code_dc_first;
  else
    enc->code_blocks = refining ? code_ac_refine : code_ac_first;
  if (!select_arith_tables(obj, enc->tables)) return;
  reset_statistics(enc);
  enc->restarts_left = obj->restart_interval;
  enc->restart_number = 0;
}

}  // namespace

void create_arith_encoder(jpeg_compressor* obj) {
  auto* enc = alloc_small<arith_encoder>(obj, POOL_PER_IMAGE);
  std::memset(static_cast<void*>(enc), 0, sizeof *enc);
  obj->entropy = enc;
  enc->setup_pass = setup_pass;
  enc->encode_mcu_blocks = encode_mcu_blocks;
  enc->close_pass = close_pass;
  enc->out = byte_output{nullptr, 0, obj, true};
  enc->fixed_bin = kFixedBin;
  enc->code_blocks = code_sequential;
  init_entropy_prep_kernels(&enc->kernels, cpu_flags());
  start_segment(enc);
}

// ---- Lossless ----

struct lossless_arith_encoder {
  arith_encoder coder;  // its register and byte output
  lossless_arith_context context;
};

namespace {

// A difference modulo 2^16 as coded: -32768..32767 (32768 and -32768 are
// the same difference; it goes as -32768, whose magnitude minus one still
// fits the 15 magnitude bits).
inline int32_t wrapped_diff(int32_t diff) {
  const int32_t d = diff & 0xFFFF;
  return d >= 32768 ? d - 65536 : d;
}

inline uint8_t encode_lossless_diff(arith_encoder* enc, arith_bin* stats, int32_t above,
                                    int32_t left, int32_t lower, int32_t upper, int32_t diff) {
  arith_bin* bin = stats + lossless_context(above, left);
  if (diff == 0) {
    encode(enc, bin, 0);
    return kDcContextZero;
  }
  encode(enc, bin, 1);
  const int32_t negative = diff < 0;
  encode(enc, bin + 1, negative);
  const int32_t sz = (negative ? -diff : diff) - 1;
  const int32_t m = encode_magnitude(enc, bin + 2 + negative, stats + lossless_x1(above), sz);
  return static_cast<uint8_t>(dc_context_of(m, negative != 0, lower, upper));
}

}  // namespace

lossless_arith_encoder* create_lossless_arith_encoder(jpeg_compressor* obj, uint32_t row_samples,
                                                      uint32_t width) {
  auto* self = alloc_small<lossless_arith_encoder>(obj, POOL_PER_IMAGE);
  std::memset(static_cast<void*>(self), 0, sizeof *self);
  self->coder.out = byte_output{nullptr, 0, obj, true};
  allocate_lossless_context(obj, self->context, row_samples, width);
  return self;
}

void open_lossless_arith_scan(jpeg_compressor* obj, lossless_arith_encoder* self,
                              const uint32_t* scan_width, const int32_t* scan_rows) {
  if (!select_lossless_tables(obj, self->context, scan_width, scan_rows)) return;
  reset_arith_bins(self->context.tables);
  start_segment(&self->coder);
}

void encode_lossless_arith_row(jpeg_compressor* obj, lossless_arith_encoder* self,
                               const int32_t* const* diffs, bool interval_start) {
  arith_encoder* enc = &self->coder;
  lossless_arith_context& t = self->context;
  open_output(enc->out, obj, true);
  walk_lossless_row(
      obj, t, interval_start,
      [&](int32_t ci, int32_t row, uint32_t x, int32_t above, int32_t left) {
        const int32_t d = diffs[ci][static_cast<uint32_t>(row) * t.scan_width[ci] + x];
        return encode_lossless_diff(enc, t.stats[ci], above, left, t.lower[ci], t.upper[ci],
                                    wrapped_diff(d));
      },
      [] { return false; });
  commit_sink(enc->out);
}

void write_lossless_arith_restart(jpeg_compressor* obj, lossless_arith_encoder* self, int32_t n) {
  arith_encoder* enc = &self->coder;
  open_output(enc->out, obj, true);
  finish_segment(enc);
  store_marker_byte(enc->out, 0xFF);
  store_marker_byte(enc->out, static_cast<uint8_t>(0xD0 + n));
  commit_sink(enc->out);
  reset_arith_bins(self->context.tables);
  start_segment(enc);
}

void close_lossless_arith_scan(jpeg_compressor* obj, lossless_arith_encoder* self) {
  arith_encoder* enc = &self->coder;
  open_output(enc->out, obj, true);
  finish_segment(enc);
  commit_sink(enc->out);
}

}  // namespace tessera
