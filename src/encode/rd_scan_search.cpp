// Scan script search: for a progressive image whose script
// jpeg_simple_progression made, once every block is decided, each
// component's AC coefficients get the variant of the script that codes
// smallest: how many bits successive approximation leaves for refinement
// (none, one or two) and where the band splits. The sizes are counted from
// the decided blocks as the progressive coder codes them (end-of-band runs,
// correction bits) with the optimal code of each scan, plus its table and
// header. DC scans stay those of the generated script.
#include <cstdint>
#include <cstring>

#include "encode/block_coding.h"
#include "encode/encoder_coef_buffer.h"
#include "encode/huff_encoder.h"
#include "encode/rd_quantizer.h"
#include "frame/allocator.h"
#include "frame/lifecycle.h"
#include "frame/utils.h"

namespace tessera {
namespace {

// The variants tried per component: the point transform of the first scans
// and the last coefficient of the low band (BLOCK_AREA - 1: one band).
constexpr int32_t kMaxPointTransform = 2;
constexpr int32_t kSplits[] = {BLOCK_AREA - 1, 2, 5, 9, 15};
constexpr int32_t kSplitCount = sizeof kSplits / sizeof kSplits[0];

// The most end-of-band runs and buffered correction bits the coder allows.
constexpr uint32_t kMaxEobRun = 0x7FFF;
constexpr uint32_t kMaxBufferedBits = 1000 - (BLOCK_AREA - 1);

// Counts of one scan's symbols and the bits written beside them.
struct scan_tally {
  int32_t counts[257];
  uint64_t extra_bits;
  uint32_t eob_run;
  uint32_t buffered;  // correction bits waiting with the run

  void symbol(int32_t s) { counts[s]++; }
  void flush_run() {
    if (eob_run == 0) return;
    const auto n = static_cast<int32_t>(31 - __builtin_clz(eob_run));
    symbol(n << 4);
    extra_bits += static_cast<uint64_t>(n) + buffered;
    eob_run = 0;
    buffered = 0;
  }
};

inline int32_t magnitude_at(const coef_t* block, int32_t k, int32_t al) {
  const int32_t v = block[natural_order[k]];
  return (v < 0 ? -v : v) >> al;
}

inline int32_t size_of(int32_t m) { return 32 - __builtin_clz(static_cast<uint32_t>(m)); }

void tally_first(scan_tally& t, const coef_t* block, int32_t ss, int32_t se, int32_t al) {
  int32_t run = 0;
  for (int32_t k = ss; k <= se; k++) {
    const int32_t m = magnitude_at(block, k, al);
    if (m == 0) {
      run++;
      continue;
    }
    t.flush_run();
    for (; run > 15; run -= 16) t.symbol(0xF0);
    const int32_t n = size_of(m);
    t.symbol((run << 4) | n);
    t.extra_bits += static_cast<uint64_t>(n);
    run = 0;
  }
  if (run > 0 && ++t.eob_run == kMaxEobRun) t.flush_run();
}

void tally_refine(scan_tally& t, const coef_t* block, int32_t ss, int32_t se, int32_t al) {
  int32_t last_new = 0;  // the last coefficient that becomes nonzero here
  for (int32_t k = ss; k <= se; k++)
    if (magnitude_at(block, k, al) == 1) last_new = k;
  int32_t run = 0;
  uint32_t corrections = 0;
  for (int32_t k = ss; k <= se; k++) {
    const int32_t m = magnitude_at(block, k, al);
    if (m == 0) {
      run++;
      continue;
    }
    for (; run > 15 && k <= last_new; run -= 16) {
      t.flush_run();
      t.symbol(0xF0);
      t.extra_bits += corrections;
      corrections = 0;
    }
    if (m > 1) {
      corrections++;
      continue;
    }
    t.flush_run();
    t.symbol((run << 4) | 1);
    t.extra_bits += 1 + corrections;
    corrections = 0;
    run = 0;
  }
  if (run > 0 || corrections > 0) {
    t.eob_run++;
    t.buffered += corrections;
    if (t.eob_run == kMaxEobRun || t.buffered > kMaxBufferedBits) t.flush_run();
  }
}

// Bits of one AC scan of a component: its symbols in their optimal code,
// the bits beside them, its table and its header.
uint64_t scan_bits(jpeg_compressor* obj, int32_t c, int32_t ss, int32_t se, int32_t ah,
                   int32_t al) {
  const jpeg_component* comp = &obj->components[c];
  jpeg_object_header* h = header_of(obj);
  scan_tally t;
  std::memset(&t, 0, sizeof t);
  for (uint32_t y = 0; y < comp->height_blocks; y++) {
    block_row row =
        obj->allocator->access_block_array(h, obj->coef_buffer->block_arrays[c], y, 1, 0)[0];
    for (uint32_t x = 0; x < comp->width_blocks; x++) {
      if (ah == 0)
        tally_first(t, row[x], ss, se, al);
      else
        tally_refine(t, row[x], ss, se, al);
    }
  }
  t.flush_run();
  int32_t used = 0;
  for (int32_t s = 0; s < 256; s++) used += t.counts[s] != 0 ? 1 : 0;
  jpeg_huff_table table;
  int32_t counts[257];
  std::memcpy(counts, t.counts, sizeof counts);
  build_optimal_huff_table(obj, &table, counts);
  uint8_t lengths[256] = {};
  int32_t index = 0;
  for (int32_t length = 1; length <= 16; length++)
    for (int32_t n = 0; n < table.bits[length] && index < 256; n++)
      lengths[table.values[index++]] = static_cast<uint8_t>(length);
  uint64_t bits = t.extra_bits;
  for (int32_t s = 0; s < 256; s++) bits += static_cast<uint64_t>(t.counts[s]) * lengths[s];
  // The table (class and slot, 16 counts, the symbols) and the scan header.
  constexpr uint64_t kHeaderBytes = 4 + 17 + 10;
  return bits + 8 * (kHeaderBytes + static_cast<uint64_t>(used));
}

// One component's choice: the first scans' point transform and split.
struct ac_plan {
  int32_t point_transform;
  int32_t split;
};

ac_plan choose_plan(jpeg_compressor* obj, int32_t c) {
  // refinement[a]: the scan from bit a to a - 1 over the whole band, the same
  // whatever the first scans were.
  uint64_t refinement[kMaxPointTransform + 1] = {};
  for (int32_t a = 1; a <= kMaxPointTransform; a++)
    refinement[a] = scan_bits(obj, c, 1, BLOCK_AREA - 1, a, a - 1);
  ac_plan best{0, BLOCK_AREA - 1};
  uint64_t best_bits = UINT64_MAX;
  for (int32_t al = 0; al <= kMaxPointTransform; al++) {
    uint64_t refinements = 0;
    for (int32_t a = 1; a <= al; a++) refinements += refinement[a];
    for (int32_t i = 0; i < kSplitCount; i++) {
      const int32_t split = kSplits[i];
      uint64_t bits = refinements + scan_bits(obj, c, 1, split, 0, al);
      if (split < BLOCK_AREA - 1) bits += scan_bits(obj, c, split + 1, BLOCK_AREA - 1, 0, al);
      if (bits < best_bits) {
        best_bits = bits;
        best = {al, split};
      }
    }
  }
  return best;
}

jpeg_scan_entry ac_scan(int32_t c, int32_t ss, int32_t se, int32_t ah, int32_t al) {
  jpeg_scan_entry s;
  std::memset(&s, 0, sizeof s);
  s.component_count = 1;
  s.component_indices[0] = c;
  s.Ss = ss;
  s.Se = se;
  s.Ah = ah;
  s.Al = al;
  return s;
}

}  // namespace

bool rd_choose_scans(jpeg_compressor* obj) {
  if (obj->rd == nullptr || obj->effort < 3 || !obj->progressive ||
      obj->scan_script != obj->generated_script || obj->generated_script == nullptr)
    return false;
  const jpeg_scan_entry* old = obj->scan_script;
  const int32_t old_count = obj->scan_count;
  // The generated script's DC scans: the first ones, and the refinements
  // that come before the last AC refinements.
  int32_t dc_first = 0, dc_refine = 0;
  for (int32_t i = 0; i < old_count; i++)
    if (old[i].Ss == 0) (old[i].Ah == 0 ? dc_first : dc_refine)++;
  ac_plan plans[MAX_COMPONENTS];
  int32_t count = dc_first + dc_refine;
  for (int32_t c = 0; c < obj->component_count; c++) {
    plans[c] = choose_plan(obj, c);
    count += (plans[c].split < BLOCK_AREA - 1 ? 2 : 1) + plans[c].point_transform;
  }
  if (count > obj->generated_script_len) {
    obj->generated_script =
        alloc_small<jpeg_scan_entry>(obj, POOL_LONG_LIVED, static_cast<size_t>(count));
    obj->generated_script_len = count;
  }
  // Built aside: the old script may be the buffer written.
  jpeg_scan_entry* script =
      alloc_small<jpeg_scan_entry>(obj, POOL_PER_IMAGE, static_cast<size_t>(count));
  int32_t n = 0;
  for (int32_t i = 0; i < old_count; i++)
    if (old[i].Ss == 0 && old[i].Ah == 0) script[n++] = old[i];
  // Every component's first AC scans, the low bands before the high ones.
  for (int32_t c = 0; c < obj->component_count; c++)
    script[n++] = ac_scan(c, 1, plans[c].split, 0, plans[c].point_transform);
  for (int32_t c = 0; c < obj->component_count; c++)
    if (plans[c].split < BLOCK_AREA - 1)
      script[n++] = ac_scan(c, plans[c].split + 1, BLOCK_AREA - 1, 0, plans[c].point_transform);
  // Refinements, one bit at a time from the highest; DC's before the last.
  for (int32_t a = kMaxPointTransform; a >= 1; a--) {
    if (a == 1)
      for (int32_t i = 0; i < old_count; i++)
        if (old[i].Ss == 0 && old[i].Ah != 0) script[n++] = old[i];
    for (int32_t c = 0; c < obj->component_count; c++)
      if (plans[c].point_transform >= a) script[n++] = ac_scan(c, 1, BLOCK_AREA - 1, a, a - 1);
  }
  std::memcpy(obj->generated_script, script, sizeof(jpeg_scan_entry) * static_cast<size_t>(n));
  obj->scan_script = obj->generated_script;
  obj->scan_count = n;
  return true;
}

}  // namespace tessera
