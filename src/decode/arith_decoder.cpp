// Arithmetic entropy decoder. The code register holds its 16-bit window
// below its top bit and up to 47 bits of look-ahead below that, so that
// bytes are fetched a few at a time rather than one per renormalization;
// past the end of a segment (a marker)
// zero bytes are supplied, as the coder's flush relies on.
//
// Suspension: an MCU is decoded with a working copy of the register, and
// when the source might run dry inside it (fewer bytes buffered than an MCU
// can use) the statistics and blocks it may change are saved first, so that
// a suspended MCU leaves no trace and is simply decoded again. Every byte
// the coder uses costs one buffered byte other than 0xFF (a stuffed 0xFF is
// the 0x00 after it; fill bytes before a marker cost nothing but the
// marker ends the segment), so the buffered bytes other than 0xFF are what
// is counted: a stuffed pair, or a run of fill bytes, cannot take an MCU
// past the end of the buffer.
#include "decode/arith_decoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "decode/arith_decision.h"
#include "decode/bit_reader.h"
#include "decode/huff_decoder.h"
#include "decode/marker_reader.h"
#include "decode/progressive_huff_decoder.h"
#include "frame/allocator.h"
#include "frame/arith_codes.h"
#include "frame/errors.h"
#include "frame/utils.h"

namespace tessera {
namespace {

// The window's place in the code register: bits 47..62.
constexpr int32_t kWindowShift = kArithWindowShift;
// Look-ahead is topped up past this many bits below the window (a byte
// more would not fit in the 47 bits below it).
constexpr int32_t kRefillLimit = kWindowShift - 8;
// Bytes of coded data one block can use at most: about 2200 decisions of at
// most 15 bits. Buffered, each is one byte other than 0xFF (and any 0xFF
// bytes before it).
constexpr size_t kMaxBlockBytes = 4200;
// Zero bits a well-formed segment can bring into the window beyond its last
// byte: the window itself, the byte after it and two final zero bytes that
// an encoder may leave out. More means the data ended early. (Zero bits
// mostly decode as the more probable symbol and are used up slowly, so a
// lost tail is not always found.)
constexpr uint32_t kZeroSlackBits = 16 + 8 + 24;

// Where the decoder takes its bytes during one MCU. Needed only when the
// look-ahead is topped up, so it stays in memory and the decoding loops
// keep their registers for the code register and the interval.
struct byte_input {
  const uint8_t* next;
  size_t left;
  uint32_t zero_bytes;  // zero bytes supplied since the segment's end
  bool stopped;         // at a marker, or the source suspended: zeros only
  bool suspended;
  bool bad;     // impossible value: the rest of the segment is lost
  bool filled;  // the source's buffer was refilled: its bytes are new ones
  jpeg_decompressor* obj;
};

// The decoder's working state during one MCU.
struct arith_reader {
  uint64_t c;  // the window in bits 47..62, look-ahead below it
  uint64_t a;  // the interval at the window's place (bits 47..63)
  int32_t ct;  // look-ahead bits below the window
  byte_input* in;
};

// Register state carried from one decoding step (an MCU, a lossless MCU
// row) to the next within a segment.
struct register_state {
  uint64_t c;
  uint64_t a;
  int32_t ct;
  uint32_t zero_bytes;
  bool stopped;
  bool segment_started;  // false: the next step starts a segment
};

// The bytes at the source's position with the carried state, and a
// working reader on them.
byte_input input_at(jpeg_decompressor* obj, const register_state& s) {
  const jpeg_input_source* src = obj->source;
  return byte_input{src->next_byte, src->bytes_left, s.zero_bytes, s.stopped,
                    false,          false,           false,        obj};
}
arith_reader reader_on(const register_state& s, byte_input& in) {
  return arith_reader{s.c, s.a, s.ct, &in};
}

void start_segment(arith_reader& r);

// Starts the segment when the step is its first (a marker already pending
// means it has no data).
inline void start_if_new(jpeg_decompressor* obj, const register_state& s, arith_reader& r) {
  if (s.segment_started) return;
  r.in->stopped = obj->pending_marker != 0;
  start_segment(r);
}

// Keeps what a completed step left: the source's position and the
// register; true (after a warning) when the segment's data proved
// damaged or cut short.
inline bool keep_register(jpeg_decompressor* obj, register_state& s, const arith_reader& r) {
  const byte_input& in = *r.in;
  obj->source->next_byte = in.next;
  obj->source->bytes_left = in.left;
  s = register_state{r.c, r.a, r.ct, in.zero_bytes, in.stopped, true};
  if (in.bad) {
    warn(obj, msg::bad_arith_code);
    return true;
  }
  if (in.zero_bytes * 8 > static_cast<uint32_t>(r.ct) + kZeroSlackBits) {
    warn(obj, msg::premature_segment_end);
    return true;
  }
  return false;
}

struct arith_decoder {
  entropy_decoder pub;
  register_state reg;
  int32_t dc_context[MAX_SCAN_COMPONENTS];
  uint32_t last_dc[MAX_SCAN_COMPONENTS];
  uint32_t restarts_left;
  arith_scan_tables tables;
  arith_bin* saved_bins;
  coef_block* saved_blocks;
  size_t suspend_margin;  // fewer bytes buffered than this: save first
  // The buffered bytes counted for the margin: a stretch up to counted_to
  // holding ff_counted bytes 0xFF, valid while the source stands at
  // counted_from with counted_left bytes (where the last MCU left it).
  bool counted;
  const uint8_t* counted_from;
  size_t counted_left;
  const uint8_t* counted_to;
  size_t ff_counted;
};

arith_decoder* state_of(jpeg_decompressor* obj) {
  return reinterpret_cast<arith_decoder*>(obj->entropy);
}

// ---- Bytes ----

// The next byte when the fast path cannot take it: a stuffed 0xFF, a marker
// (which ends the segment), fill bytes, or an empty buffer.
uint32_t fetch_byte_slow(byte_input& r) {
  if (!r.stopped) {
    jpeg_decompressor* obj = r.obj;
    auto take = [&](uint32_t& byte) -> bool {
      if (r.left == 0) {
        r.filled = true;
        if (!obj->source->fill_buffer(obj) || obj->source->bytes_left == 0) {
          r.suspended = true;
          r.stopped = true;
          return false;
        }
        r.next = obj->source->next_byte;
        r.left = obj->source->bytes_left;
      }
      r.left--;
      byte = *r.next++;
      return true;
    };
    uint32_t byte;
    if (take(byte)) {
      if (byte != 0xFF) return byte;
      do {
        if (!take(byte)) break;
      } while (byte == 0xFF);
      if (!r.suspended) {
        if (byte == 0) return 0xFF;
        obj->pending_marker = static_cast<int32_t>(byte);
        r.stopped = true;
      }
    }
  }
  r.zero_bytes++;
  return 0;
}

// Tops the look-ahead up past kRefillLimit bits: at once when the next
// eight bytes hold no 0xFF (neither a stuffed byte nor a marker), byte by
// byte otherwise. Needed only every few bytes, so it stays out of line; the
// register and its count go in and come back in registers.
struct window {
  uint64_t c;
  int64_t ct;
};
[[gnu::noinline]] window refilled(uint64_t c, int64_t ct, byte_input* in) {
  if (in->left >= 8 && !in->stopped) {
    const uint64_t w = load_big_endian64(in->next);
    if (!has_ff_byte(w)) {
      const int32_t n = static_cast<int32_t>(kRefillLimit - ct) / 8 + 1;
      c |= (w >> (64 - 8 * n)) << (kRefillLimit + 8 - ct - 8 * n);
      in->next += n;
      in->left -= static_cast<size_t>(n);
      return window{c, ct + 8 * n};
    }
  }
  while (ct <= kRefillLimit) {
    c |= static_cast<uint64_t>(fetch_byte_slow(*in)) << (kRefillLimit - ct);
    ct += 8;
  }
  return window{c, ct};
}

inline void refill(arith_reader& r) {
  const window w = refilled(r.c, r.ct, r.in);
  r.c = w.c;
  r.ct = static_cast<int32_t>(w.ct);
}

// A new segment: the interval is the whole unit and the window holds the
// first two bytes.
void start_segment(arith_reader& r) {
  r.c = 0;
  r.a = uint64_t{0x10000} << kWindowShift;
  r.ct = -16;
  r.in->zero_bytes = 0;
  refill(r);
}

// ---- Decisions ----

// One binary decision with LPS probability qe (a bin word: Qe in its top
// half, the shift that renormalizes Qe in bits 8..15) and the MPS in the
// lower part; returns whether the LPS was decoded and `renormalized`
// whether the interval needed renormalizing. The lower part of the interval
// (below A - Qe) is the MPS unless the parts are exchanged because the LPS
// part has grown the larger. The interval is kept at the window's place in
// the register, so that the step from one decision to the next is two
// subtractions, a selection and a shift: the parts are chosen by conditional
// moves, never by branches on the outcome (an arithmetic-coded decision is
// hard to predict, and its caller branches on the result anyway, so a
// branch here would only add a second misprediction to each surprising
// one). An interval still large enough is renormalized by a shift of zero;
// both parts' shifts are known before the part is.
inline uint32_t decide(arith_reader& r, arith_bin word, bool& renormalized) {
  const uint64_t qe = static_cast<uint64_t>(word >> 16) << kWindowShift;
  const int32_t qe_shift = static_cast<int32_t>(word >> 8) & 0xFF;
  const uint64_t lower = r.a - qe;
  const int32_t lower_shift = lower_part_shift(r.a, qe);
  uint64_t c = r.c;
  uint64_t interval = qe;
  int32_t n = qe_shift;
  const bool in_lower = choose_part(c, lower, interval, n, lower_shift);
  const uint32_t lps = static_cast<uint32_t>(in_lower) ^ static_cast<uint32_t>(lower >= qe);
  r.c = c;
  renormalized = n != 0;
  if (r.ct < n) [[unlikely]]
    refill(r);
  r.ct -= n;
  r.c <<= n;
  r.a = interval << n;
  return lps;
}

// A decision with the estimate in *bin, which it updates (the bins'
// transition table has an unchanged row for an MPS without renormalization).
inline int32_t decode(arith_reader& r, arith_bin* bin) {
  const arith_bin word = *bin;
  bool renormalized;
  const uint32_t lps = decide(r, word, renormalized);
  *bin = kBinTransitions.next[renormalized ? lps : 2][word & 0xFF];
  return static_cast<int32_t>(((word >> 7) ^ lps) & 1);
}

// A decision with the fixed estimate (signs and refinement bits): its bin
// never moves and its MPS is 0, so there is nothing to load or store.
inline int32_t decode_fixed(arith_reader& r) {
  bool renormalized;
  return static_cast<int32_t>(decide(r, kFixedBin, renormalized));
}

// ---- Coefficients ----

// The magnitude of a nonzero value, after its sign: the leading bit's
// position from the category bins starting at x1 (only when the first
// magnitude bin said more than one), then the bits below it. Returns the
// magnitude minus one; `m` gets its leading bit (0 for a magnitude of one).
inline int32_t decode_magnitude(arith_reader& r, arith_bin* first, arith_bin* x1, int32_t& m) {
  m = decode(r, first);
  if (m == 0) return 0;
  arith_bin* bin = x1;
  while (decode(r, bin)) {
    m <<= 1;
    if (m == 0x8000) {
      r.in->bad = true;
      m = 0;
      return 0;
    }
    bin++;
  }
  int32_t v = m;
  bin += kMagnitudeBitsOffset;
  for (int32_t bit = m >> 1; bit != 0; bit >>= 1)
    if (decode(r, bin)) v |= bit;
  return v;
}

// A DC difference in the component's context, which it then updates.
inline int32_t decode_dc_diff(arith_reader& r, arith_bin* stats, int32_t& context, int32_t lower,
                              int32_t upper) {
  arith_bin* bin = stats + context;
  if (!decode(r, bin)) {
    context = kDcContextZero;
    return 0;
  }
  const int32_t negative = decode(r, bin + 1);
  int32_t m;
  const int32_t v = decode_magnitude(r, bin + 2 + negative, stats + kDcX1, m) + 1;
  context = dc_context_of(m, negative != 0, lower, upper);
  return negative ? -v : v;
}

// Values of positions k..se (zigzag) of a first scan, scaled by 2^al:
// before each run an end-of-band decision, then one decision per zero.
inline void decode_ac_band(arith_reader& r, arith_bin* stats, int32_t kx, coef_t* block, int32_t k,
                           int32_t se, int32_t al) {
  for (; k <= se; k++) {
    arith_bin* bin = stats + 3 * (k - 1);
    if (decode(r, bin)) return;  // end of band
    while (!decode(r, bin + 1)) {
      bin += 3;
      if (++k > se) {
        r.in->bad = true;
        return;
      }
    }
    const int32_t negative = decode_fixed(r);
    int32_t m;
    const int32_t v = decode_magnitude(r, bin + 2, stats + (k <= kx ? kAcX1Low : kAcX1High), m) + 1;
    if (r.in->bad) return;
    const uint32_t scaled = static_cast<uint32_t>(v) << al;
    block[natural_order[k]] = static_cast<coef_t>(negative ? 0u - scaled : scaled);
  }
}

// ---- Scan kinds ----

// Each scan kind works on a local copy of the reader (committed at its
// end), so that the register, the interval and the count stay in
// registers: stores to the statistics and the blocks could otherwise alias
// them.

// Sequential: every block has its DC difference and all its AC values.
void decode_sequential(arith_decoder* self, arith_reader* reader, jpeg_decompressor* obj,
                       coef_block** blocks, int32_t* context, uint32_t* last_dc) {
  arith_reader r = *reader;
  for (int32_t b = 0; b < obj->blocks_per_mcu && !r.in->bad && !r.in->suspended; b++) {
    const int32_t ci = obj->mcu_block_component[b];
    coef_t* block = *blocks[b];
    const int32_t diff = decode_dc_diff(r, self->tables.block_dc[b], context[ci],
                                        self->tables.block_lower[b], self->tables.block_upper[b]);
    last_dc[ci] += static_cast<uint32_t>(diff);
    block[0] = static_cast<coef_t>(last_dc[ci]);
    decode_ac_band(r, self->tables.block_ac[b], self->tables.block_kx[b], block, 1, BLOCK_AREA - 1,
                   0);
  }
  *reader = r;
}

void decode_dc_first(arith_decoder* self, arith_reader* reader, jpeg_decompressor* obj,
                     coef_block** blocks, int32_t* context, uint32_t* last_dc) {
  arith_reader r = *reader;
  for (int32_t b = 0; b < obj->blocks_per_mcu && !r.in->bad && !r.in->suspended; b++) {
    const int32_t ci = obj->mcu_block_component[b];
    const int32_t diff = decode_dc_diff(r, self->tables.block_dc[b], context[ci],
                                        self->tables.block_lower[b], self->tables.block_upper[b]);
    last_dc[ci] += static_cast<uint32_t>(diff);
    (*blocks[b])[0] = static_cast<coef_t>(last_dc[ci] << obj->Al);
  }
  *reader = r;
}

void decode_dc_refine(arith_decoder*, arith_reader* reader, jpeg_decompressor* obj,
                      coef_block** blocks, int32_t*, uint32_t*) {
  arith_reader r = *reader;
  const coef_t p1 = static_cast<coef_t>(1 << obj->Al);
  for (int32_t b = 0; b < obj->blocks_per_mcu; b++)
    if (decode_fixed(r)) (*blocks[b])[0] = static_cast<coef_t>((*blocks[b])[0] | p1);
  *reader = r;
}

void decode_ac_first(arith_decoder* self, arith_reader* reader, jpeg_decompressor* obj,
                     coef_block** blocks, int32_t*, uint32_t*) {
  arith_reader r = *reader;
  decode_ac_band(r, self->tables.block_ac[0], self->tables.block_kx[0], *blocks[0], obj->Ss,
                 obj->Se, obj->Al);
  *reader = r;
}

// A refinement band: positions already nonzero get a correction bit in
// their third bin; the others are zero or become +-2^al. End-of-band
// decisions are coded only past the last position already nonzero.
//
// Up to that position there are no end-of-band decisions, and each
// position has one decision, in its third bin when already nonzero and in
// its second otherwise: the bin is chosen by arithmetic, so that the
// pattern of nonzero positions (irregular, and never the same twice)
// costs no branch; only a newly nonzero value (rare) branches off for its
// sign. Past it every position is zero, as in a first scan.
void decode_ac_refine(arith_decoder* self, arith_reader* reader, jpeg_decompressor* obj,
                      coef_block** blocks, int32_t*, uint32_t*) {
  arith_reader r = *reader;
  coef_t* block = *blocks[0];
  arith_bin* stats = self->tables.block_ac[0];
  const int32_t ss = obj->Ss, se = obj->Se;
  const int32_t p1 = 1 << obj->Al;
  const int32_t m1 = -p1;
  // Most bands end in a long stretch of zeros: it is passed over four
  // positions at a time, their loads side by side.
  int32_t last_known = se;
  while (last_known >= ss + 3 &&
         (block[natural_order[last_known]] | block[natural_order[last_known - 1]] |
          block[natural_order[last_known - 2]] | block[natural_order[last_known - 3]]) == 0)
    last_known -= 4;
  while (last_known >= ss && block[natural_order[last_known]] == 0) last_known--;
  int32_t k = ss;
  for (; k <= last_known; k++) {
    coef_t& coef = block[natural_order[k]];
    const int32_t value = coef;
    const int32_t known = value != 0;
    const int32_t bit = decode(r, stats + 3 * (k - 1) + 1 + known);
    if (bit > known) [[unlikely]] {  // newly nonzero
      coef = static_cast<coef_t>(decode_fixed(r) ? m1 : p1);
      continue;
    }
    // The correction bit, added without a branch on it: it steers
    // nothing, and half of them would mispredict.
    const int32_t apply = -(bit & static_cast<int32_t>((value & p1) == 0));
    coef = static_cast<coef_t>(value + ((value >= 0 ? p1 : m1) & apply));
  }
  for (; k <= se; k++) {
    arith_bin* bin = stats + 3 * (k - 1);
    if (decode(r, bin)) break;  // end of band
    while (!decode(r, bin + 1)) {
      bin += 3;
      if (++k > se) {
        r.in->bad = true;
        *reader = r;
        return;
      }
    }
    block[natural_order[k]] = static_cast<coef_t>(decode_fixed(r) ? m1 : p1);
  }
  *reader = r;
}

// ---- MCU frame ----

void reset_statistics(arith_decoder* self, jpeg_decompressor* obj) {
  reset_arith_bins(self->tables);
  for (int32_t ci = 0; ci < MAX_SCAN_COMPONENTS; ci++) {
    self->dc_context[ci] = kDcContextZero;
    self->last_dc[ci] = 0;
  }
  self->reg.segment_started = false;
  (void)obj;
}

bool process_restart(jpeg_decompressor* obj, arith_decoder* self) {
  if (!obj->marker_reader->take_restart_marker(obj)) return false;
  reset_statistics(self, obj);
  self->restarts_left = obj->restart_interval;
  // A marker left pending is one other than the restart marker due (the
  // scan's data ended, or intervals are missing): the interval has no data,
  // and is not decoded from zero bits.
  self->pub.data_exhausted = obj->pending_marker != 0;
  return true;
}

void save_state(arith_decoder* self, jpeg_decompressor* obj, coef_block** blocks) {
  arith_bin* to = self->saved_bins;
  for (int32_t i = 0; i < self->tables.used_count; i++) {
    std::memcpy(to, self->tables.used[i].bins,
                static_cast<size_t>(self->tables.used[i].size) * sizeof(arith_bin));
    to += self->tables.used[i].size;
  }
  for (int32_t b = 0; b < obj->blocks_per_mcu; b++)
    std::memcpy(self->saved_blocks[b], *blocks[b], sizeof(coef_block));
}

void restore_state(arith_decoder* self, jpeg_decompressor* obj, coef_block** blocks) {
  const arith_bin* from = self->saved_bins;
  for (int32_t i = 0; i < self->tables.used_count; i++) {
    std::memcpy(self->tables.used[i].bins, from,
                static_cast<size_t>(self->tables.used[i].size) * sizeof(arith_bin));
    from += self->tables.used[i].size;
  }
  for (int32_t b = 0; b < obj->blocks_per_mcu; b++)
    std::memcpy(*blocks[b], self->saved_blocks[b], sizeof(coef_block));
}

// The 0xFF bytes of [from, to): few in coded data (each stuffed 0xFF is
// one), so they are looked for rather than every byte tested.
size_t ff_bytes(const uint8_t* from, const uint8_t* to) {
  size_t n = 0;
  while (from < to) {
    const void* ff = std::memchr(from, 0xFF, static_cast<size_t>(to - from));
    if (ff == nullptr) break;
    n++;
    from = static_cast<const uint8_t*>(ff) + 1;
  }
  return n;
}

// Counts the buffer again from where the source stands (see might_run_dry).
[[gnu::noinline]] bool count_again(arith_decoder* self, const uint8_t* next, size_t left,
                                   bool same) {
  const size_t need = self->suspend_margin;
  const size_t span = std::min(left, 2 * need);
  if (same && self->counted_to == next + span) return true;  // counted as far as it goes
  self->counted = true;
  self->counted_to = next + span;
  self->ff_counted = ff_bytes(next, self->counted_to);
  self->counted_from = next;
  self->counted_left = left;
  return span < need + self->ff_counted;
}

// Whether the next MCU might run out of buffered bytes: fewer bytes other
// than 0xFF may be buffered than it can use. The count of a stretch of the
// buffer serves the MCUs after it as long as what is left of the stretch,
// less every 0xFF byte counted in it, still holds an MCU's bytes; only then
// is the buffer counted again, from where the source stands.
inline bool might_run_dry(arith_decoder* self, const uint8_t* next, size_t left) {
  const size_t need = self->suspend_margin;
  if (left < need) {
    self->counted = false;
    return true;
  }
  const bool same = self->counted && next == self->counted_from && left == self->counted_left;
  if (same && static_cast<size_t>(self->counted_to - next) >= need + self->ff_counted) [[likely]]
    return false;
  return count_again(self, next, left, same);
}

// After an MCU that left the source at r: the count holds on while the
// source stays where the MCU left it and its buffer was not refilled.
void note_bytes_used(arith_decoder* self, const byte_input& r) {
  if (!self->counted || r.filled || r.next > self->counted_to) {
    self->counted = false;
    return;
  }
  self->counted_from = r.next;
  self->counted_left = r.left;
}

// The decoding of one kind of scan, with its decoding loop inlined.
using block_decoder = void (*)(arith_decoder* self, arith_reader* reader, jpeg_decompressor* obj,
                               coef_block** blocks, int32_t* context, uint32_t* last_dc);

template <block_decoder decode_blocks>
bool decode_mcu_blocks(jpeg_decompressor* obj, coef_block** blocks) {
  arith_decoder* self = state_of(obj);
  if (obj->restart_interval != 0 && self->restarts_left == 0) {
    if (!process_restart(obj, self)) return false;
  }
  if (!self->pub.data_exhausted) {
    byte_input in = input_at(obj, self->reg);
    arith_reader r = reader_on(self->reg, in);
    const bool guarded = might_run_dry(self, in.next, in.left);
    if (guarded) save_state(self, obj, blocks);
    start_if_new(obj, self->reg, r);
    int32_t context[MAX_SCAN_COMPONENTS];
    uint32_t last_dc[MAX_SCAN_COMPONENTS];
    for (int32_t ci = 0; ci < MAX_SCAN_COMPONENTS; ci++) {
      context[ci] = self->dc_context[ci];
      last_dc[ci] = self->last_dc[ci];
    }
    decode_blocks(self, &r, obj, blocks, context, last_dc);
    if (in.suspended) {
      self->counted = false;
      if (guarded) {
        restore_state(self, obj, blocks);
        return false;
      }
      // More bytes than an MCU can use were buffered: not a source this
      // decoder can serve.
      raise_error(obj, msg::cannot_suspend);
      return false;
    }
    note_bytes_used(self, in);
    for (int32_t ci = 0; ci < MAX_SCAN_COMPONENTS; ci++) {
      self->dc_context[ci] = context[ci];
      self->last_dc[ci] = last_dc[ci];
    }
    if (keep_register(obj, self->reg, r)) self->pub.data_exhausted = true;
  }
  self->restarts_left--;
  return true;
}

// ---- Scan set-up ----

void setup_pass(jpeg_decompressor* obj) {
  arith_decoder* self = state_of(obj);
  const bool dc_scan = obj->Ss == 0;
  const bool refining = obj->Ah != 0;
  if (obj->progressive) {
    if (!start_progressive_scan(obj)) return;
    if (dc_scan)
      self->pub.decode_mcu_blocks =
          refining ? decode_mcu_blocks<decode_dc_refine> : decode_mcu_blocks<decode_dc_first>;
    else
      self->pub.decode_mcu_blocks =
          refining ? decode_mcu_blocks<decode_ac_refine> : decode_mcu_blocks<decode_ac_first>;
  } else {
    if (obj->Ss != 0 || obj->Se != BLOCK_AREA - 1 || obj->Ah != 0 || obj->Al != 0)
      warn(obj, msg::bad_sequential_sos);
    self->pub.decode_mcu_blocks = decode_mcu_blocks<decode_sequential>;
  }
  if (!select_arith_tables(obj, self->tables)) return;
  if (self->saved_bins == nullptr) {
    self->saved_bins = alloc_small<arith_bin>(
        obj, POOL_PER_IMAGE, 2 * MAX_SCAN_COMPONENTS * static_cast<size_t>(kAcBins));
    self->saved_blocks = alloc_small<coef_block>(obj, POOL_PER_IMAGE, MAX_MCU_BLOCKS);
  }
  // With this many bytes buffered no MCU of the scan can run out of them.
  self->suspend_margin = static_cast<size_t>(obj->blocks_per_mcu) * kMaxBlockBytes + 16;
  self->counted = false;
  reset_statistics(self, obj);
  self->reg.stopped = false;
  self->pub.data_exhausted = false;
  self->restarts_left = obj->restart_interval;
}

}  // namespace

void create_arith_decoder(jpeg_decompressor* obj) {
  auto* self = alloc_small<arith_decoder>(obj, POOL_PER_IMAGE);
  std::memset(self, 0, sizeof *self);
  obj->entropy = &self->pub;
  self->pub.setup_pass = setup_pass;
  self->pub.decode_mcu_blocks = decode_mcu_blocks<decode_sequential>;
  self->pub.data_exhausted = false;
  if (obj->progressive) allocate_coef_progress(obj);
}

// ---- Lossless ----

struct lossless_arith_decoder {
  register_state reg;  // carried between the MCU rows of a segment
  lossless_arith_context context;
  arith_bin* saved_bins;
  size_t suspend_margin;
};

namespace {

// One difference in the contexts of its neighbours; `cls` gets its class.
inline int32_t decode_lossless_diff(arith_reader& r, arith_bin* stats, int32_t above, int32_t left,
                                    uint8_t& cls, int32_t lower, int32_t upper) {
  // Past damage the rest of the row repeats the prediction.
  if (r.in->bad) {
    cls = kDcContextZero;
    return 0;
  }
  arith_bin* bin = stats + lossless_context(above, left);
  if (!decode(r, bin)) {
    cls = kDcContextZero;
    return 0;
  }
  const int32_t negative = decode(r, bin + 1);
  int32_t m;
  const int32_t v = decode_magnitude(r, bin + 2 + negative, stats + lossless_x1(above), m) + 1;
  cls = static_cast<uint8_t>(dc_context_of(m, negative != 0, lower, upper));
  return negative ? -v : v;
}

void save_lossless_bins(lossless_arith_decoder* self, bool restore) {
  arith_bin* saved = self->saved_bins;
  const arith_scan_tables& tables = self->context.tables;
  for (int32_t i = 0; i < tables.used_count; i++) {
    arith_bin* bins = tables.used[i].bins;
    const size_t bytes = static_cast<size_t>(tables.used[i].size) * sizeof(arith_bin);
    if (restore)
      std::memcpy(bins, saved, bytes);
    else
      std::memcpy(saved, bins, bytes);
    saved += tables.used[i].size;
  }
}

// Decodes the MCU row with the working reader; stops early on suspension
// (the caller looks at the reader's flags).
void decode_lossless_mcu_row(jpeg_decompressor* obj, lossless_arith_decoder* self,
                             arith_reader* reader, int32_t* const* diffs, bool interval_start) {
  arith_reader r = *reader;
  lossless_arith_context& t = self->context;
  walk_lossless_row(
      obj, t, interval_start,
      [&](int32_t ci, int32_t row, uint32_t x, int32_t above, int32_t left) {
        uint8_t cls;
        diffs[ci][static_cast<uint32_t>(row) * t.scan_width[ci] + x] =
            decode_lossless_diff(r, t.stats[ci], above, left, cls, t.lower[ci], t.upper[ci]);
        return cls;
      },
      [&] { return r.in->suspended; });
  *reader = r;
}

}  // namespace

lossless_arith_decoder* create_lossless_arith_decoder(jpeg_decompressor* obj, uint32_t row_samples,
                                                      uint32_t width) {
  auto* self = alloc_small<lossless_arith_decoder>(obj, POOL_PER_IMAGE);
  std::memset(static_cast<void*>(self), 0, sizeof *self);
  allocate_lossless_context(obj, self->context, row_samples, width);
  self->saved_bins =
      alloc_small<arith_bin>(obj, POOL_PER_IMAGE, MAX_SCAN_COMPONENTS * size_t{kLosslessBins});
  return self;
}

bool start_lossless_arith_scan(jpeg_decompressor* obj, lossless_arith_decoder* self,
                               const uint32_t* scan_width, const int32_t* scan_rows) {
  if (!select_lossless_tables(obj, self->context, scan_width, scan_rows)) return false;
  uint64_t samples = 0;
  for (int32_t ci = 0; ci < obj->scan_component_count; ci++)
    samples += uint64_t{scan_width[ci]} * static_cast<uint32_t>(scan_rows[ci]);
  // With this many bytes buffered no MCU row can run out of them: a
  // difference takes at most 32 decisions of at most 15 bits, and a
  // stuffed 0xFF costs two buffered bytes.
  self->suspend_margin = static_cast<size_t>(samples) * 120 + 16;
  self->reg.stopped = false;
  restart_lossless_arith(obj, self);
  return true;
}

void restart_lossless_arith(jpeg_decompressor*, lossless_arith_decoder* self) {
  reset_arith_bins(self->context.tables);
  self->reg.segment_started = false;
}

bool decode_lossless_arith_row(jpeg_decompressor* obj, lossless_arith_decoder* self,
                               int32_t* const* diffs, bool interval_start) {
  byte_input in = input_at(obj, self->reg);
  arith_reader r = reader_on(self->reg, in);
  const bool guarded = in.left < self->suspend_margin;
  if (guarded) save_lossless_bins(self, false);
  start_if_new(obj, self->reg, r);
  decode_lossless_mcu_row(obj, self, &r, diffs, interval_start);
  if (in.suspended) {
    if (guarded) {
      save_lossless_bins(self, true);
      return false;
    }
    raise_error(obj, msg::cannot_suspend);
    return false;
  }
  if (keep_register(obj, self->reg, r)) obj->entropy->data_exhausted = true;
  return true;
}

}  // namespace tessera
