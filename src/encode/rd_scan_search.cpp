// Scan script search: for a progressive image whose script
// jpeg_simple_progression made, once the blocks are decided (before the
// last trellis round), each component's AC coefficients get the variant of
// the script that codes smallest: how many bits successive approximation
// leaves for refinement (none, one or two) and where the band splits. The
// sizes are counted from the decided blocks as the progressive coder codes
// them (end-of-band runs, correction bits) with the optimal code of each
// scan, plus its table and header. DC scans stay those of the generated
// script. The same tallies give the trellis the rates of a progressive
// script's scans (learn_scan_rates).
#include <cstdint>
#include <cstring>

#include "encode/block_coding.h"
#include "encode/encoder_coef_buffer.h"
#include "encode/huff_encoder.h"
#include "encode/rd_internal.h"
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
  uint32_t buffered;    // correction bits waiting with the run
  uint64_t run_blocks;  // blocks that ended in an end-of-band run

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

// The first scans of one band at one point transform, tallied for every
// block from the block's nonzero positions at that transform.
struct band_tally {
  int32_t ss, se, al;
  uint64_t range;  // the band's positions
  scan_tally tally;
};

// One block into its band: the symbols tally_first's zigzag walk makes,
// from the positions of the values nonzero at the band's point transform.
void tally_first_band(band_tally& b, const int32_t* magnitudes, uint64_t nonzero) {
  scan_tally& t = b.tally;
  uint64_t left = nonzero & b.range;
  if (left == 0) {
    t.run_blocks++;
    if (++t.eob_run == kMaxEobRun) t.flush_run();
    return;
  }
  t.flush_run();
  int32_t previous = b.ss - 1;
  while (left != 0) {
    const auto k = static_cast<int32_t>(__builtin_ctzll(left));
    left &= left - 1;
    int32_t run = k - previous - 1;
    for (; run > 15; run -= 16) t.symbol(0xF0);
    const int32_t n = size_of(magnitudes[k] >> b.al);
    t.symbol((run << 4) | n);
    t.extra_bits += static_cast<uint64_t>(n);
    previous = k;
  }
  if (previous < b.se) {
    t.run_blocks++;
    if (++t.eob_run == kMaxEobRun) t.flush_run();
  }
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
    t.run_blocks++;
    t.eob_run++;
    t.buffered += corrections;
    if (t.eob_run == kMaxEobRun || t.buffered > kMaxBufferedBits) t.flush_run();
  }
}

// Bits of one tallied AC scan: its symbols in their optimal code, the bits
// beside them, its table and its header.
void optimal_lengths(jpeg_compressor* obj, scan_tally& t, uint8_t* lengths) {
  t.flush_run();
  jpeg_huff_table table;
  int32_t counts[257];
  std::memcpy(counts, t.counts, sizeof counts);
  build_optimal_huff_table(obj, &table, counts);
  code_lengths(&table, lengths);
}

uint64_t tally_bits(jpeg_compressor* obj, scan_tally& t) {
  uint8_t lengths[256];
  optimal_lengths(obj, t, lengths);
  int32_t used = 0;
  for (int32_t s = 0; s < 256; s++) used += t.counts[s] != 0 ? 1 : 0;
  uint64_t bits = t.extra_bits;
  for (int32_t s = 0; s < 256; s++) bits += static_cast<uint64_t>(t.counts[s]) * lengths[s];
  // The table (class and slot, 16 counts, the symbols) and the scan header.
  constexpr uint64_t kHeaderBytes = 4 + 17 + 10;
  return bits + 8 * (kHeaderBytes + static_cast<uint64_t>(used));
}

block_row block_row_of(jpeg_compressor* obj, int32_t c, uint32_t y) {
  return obj->allocator->access_block_array(header_of(obj), obj->coef_buffer->block_arrays[c], y, 1,
                                            0)[0];
}

// Tallies a refinement scan of a component (the tally zeroed).
void tally_refinement(jpeg_compressor* obj, int32_t c, int32_t ss, int32_t se, int32_t al,
                      scan_tally& t) {
  const jpeg_component* comp = &obj->components[c];
  std::memset(&t, 0, sizeof t);
  for (uint32_t y = 0; y < comp->height_blocks; y++) {
    block_row row = block_row_of(obj, c, y);
    for (uint32_t x = 0; x < comp->width_blocks; x++) tally_refine(t, row[x], ss, se, al);
  }
}

// The first AC scans tried: per point transform, the whole band, then the
// low and high band of each split.
constexpr int32_t kBandsPerTransform = 2 * kSplitCount - 1;
constexpr int32_t kBandCount = (kMaxPointTransform + 1) * kBandsPerTransform;

inline uint64_t positions(int32_t ss, int32_t se) {
  return (se == BLOCK_AREA - 1 ? ~uint64_t{0} : (uint64_t{1} << (se + 1)) - 1) &
         ~((uint64_t{1} << ss) - 1);
}

// Tallies first scans of a component (their tallies zeroed) in one pass
// over its blocks: each block's magnitudes are read once, and each band
// walks only the values nonzero at its point transform.
void tally_bands(jpeg_compressor* obj, int32_t c, band_tally* bands, int32_t count) {
  constexpr int32_t kMostShift = 15;
  int32_t most = 0;
  for (int32_t i = 0; i < count; i++) {
    bands[i].al = bands[i].al < kMostShift ? bands[i].al : kMostShift;
    most = bands[i].al > most ? bands[i].al : most;
  }
  const jpeg_component* comp = &obj->components[c];
  for (uint32_t y = 0; y < comp->height_blocks; y++) {
    block_row row = block_row_of(obj, c, y);
    for (uint32_t x = 0; x < comp->width_blocks; x++) {
      int32_t magnitudes[BLOCK_AREA];
      uint64_t nonzero[kMostShift + 1] = {};
      for (int32_t k = 1; k < BLOCK_AREA; k++) {
        const int32_t m = magnitude_at(row[x], k, 0);
        magnitudes[k] = m;
        for (int32_t al = 0; al <= most; al++)
          nonzero[al] |= static_cast<uint64_t>((m >> al) != 0) << k;
      }
      for (int32_t i = 0; i < count; i++)
        tally_first_band(bands[i], magnitudes, nonzero[bands[i].al]);
    }
  }
}

// Tallies every candidate first scan of a component in one pass over its
// blocks: each block's magnitudes are read once, and each band walks only
// the values nonzero at its point transform.
void tally_first_scans(jpeg_compressor* obj, int32_t c, band_tally* bands) {
  for (int32_t al = 0; al <= kMaxPointTransform; al++) {
    band_tally* b = bands + al * kBandsPerTransform;
    b[0].ss = 1;
    b[0].se = BLOCK_AREA - 1;
    for (int32_t i = 1; i < kSplitCount; i++) {
      b[2 * i - 1].ss = 1;
      b[2 * i - 1].se = kSplits[i];
      b[2 * i].ss = kSplits[i] + 1;
      b[2 * i].se = BLOCK_AREA - 1;
    }
    for (int32_t i = 0; i < kBandsPerTransform; i++) {
      b[i].al = al;
      b[i].range = positions(b[i].ss, b[i].se);
      std::memset(&b[i].tally, 0, sizeof b[i].tally);
    }
  }
  tally_bands(obj, c, bands, kBandCount);
}

// One component's choice: the first scans' point transform and split.
struct ac_plan {
  int32_t point_transform;
  int32_t split;
};

// `refinements[a]` and `bands` keep the tallies of the scans tried.
ac_plan choose_plan(jpeg_compressor* obj, int32_t c, band_tally* bands, scan_tally* refinements) {
  // refinement[a]: the scan from bit a to a - 1 over the whole band, the same
  // whatever the first scans were.
  uint64_t refinement[kMaxPointTransform + 1] = {};
  for (int32_t a = 1; a <= kMaxPointTransform; a++) {
    tally_refinement(obj, c, 1, BLOCK_AREA - 1, a - 1, refinements[a]);
    refinement[a] = tally_bits(obj, refinements[a]);
  }
  tally_first_scans(obj, c, bands);
  uint64_t band_bits[kBandCount];
  for (int32_t i = 0; i < kBandCount; i++) band_bits[i] = tally_bits(obj, bands[i].tally);
  ac_plan best{0, BLOCK_AREA - 1};
  uint64_t best_bits = UINT64_MAX;
  for (int32_t al = 0; al <= kMaxPointTransform; al++) {
    uint64_t refined = 0;
    for (int32_t a = 1; a <= al; a++) refined += refinement[a];
    const uint64_t* b = band_bits + al * kBandsPerTransform;
    for (int32_t i = 0; i < kSplitCount; i++) {
      const uint64_t bits = refined + (i == 0 ? b[0] : b[2 * i - 1] + b[2 * i]);
      if (bits < best_bits) {
        best_bits = bits;
        best = {al, kSplits[i]};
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

namespace {

// A component's rates from the tallies of its script's scans: the first
// scans' bands in order, and its refinement scans.
void rates_from_tallies(jpeg_compressor* obj, int32_t c, band_tally* bands, int32_t count,
                        scan_tally* refinements, int32_t refinement_count) {
  rd_quantizer* rd = obj->rd;
  if (rd->scan_rates[c] == nullptr)
    rd->scan_rates[c] = alloc_small<rd_scan_rates>(obj, POOL_PER_IMAGE);
  rd_scan_rates* rates = rd->scan_rates[c];
  const jpeg_component* comp = &obj->components[c];
  const uint64_t blocks = uint64_t{comp->width_blocks} * comp->height_blocks;
  for (int32_t i = 0; i < count; i++) {
    rd_band_rates& band = rates->bands[i];
    band.ss = bands[i].ss;
    band.se = bands[i].se;
    band.point_transform = bands[i].al;
    uint8_t lengths[256];
    scan_tally& t = bands[i].tally;
    optimal_lengths(obj, t, lengths);
    make_rates(lengths, &band.rates);
    // A run of blocks that end early costs one symbol and its extra bits,
    // and a block that codes anything ends the run before it. A block
    // that ends early after one that did not starts a run, one that codes
    // something after one that ended early ends one: each pays a run's
    // bits as often as its neighbour is of the other kind.
    double run_bits = 0, runs = 0;
    for (int32_t n = 0; n < 15; n++) {
      run_bits += static_cast<double>(t.counts[n << 4]) *
                  (band.rates.bits[n << 4] + static_cast<double>(n));
      runs += t.counts[n << 4];
    }
    const double per_run = runs > 0 ? run_bits / runs : band.rates.bits[0x00];
    const double in_runs =
        blocks > 0 ? static_cast<double>(t.run_blocks) / static_cast<double>(blocks) : 0;
    band.end_bits = static_cast<float>((1 - in_runs) * per_run);
    band.break_bits = static_cast<float>(in_runs * per_run);
  }
  // What a value new in a refinement scan costs: the mean code length of
  // such symbols over the component's refinement scans.
  double new_bits = 0, news = 0;
  for (int32_t i = 0; i < refinement_count; i++) {
    scan_tally& t = refinements[i];
    uint8_t lengths[256];
    optimal_lengths(obj, t, lengths);
    // The scan's end-of-band runs end where a block brings a value in:
    // their symbols are shared among the values brought in.
    for (int32_t n = 0; n < 15; n++)
      new_bits += static_cast<double>(t.counts[n << 4]) *
                  ((lengths[n << 4] == 0 ? kMissingCodeBits : lengths[n << 4]) + n);
    for (int32_t run = 0; run < 16; run++) {
      const int32_t symbol = run << 4 | 1;
      new_bits += static_cast<double>(t.counts[symbol]) *
                  (lengths[symbol] == 0 ? kMissingCodeBits : lengths[symbol]);
      news += t.counts[symbol];
    }
  }
  rates->refinement_symbol_bits =
      news > 0 ? static_cast<float>(new_bits / news) : static_cast<float>(kMissingCodeBits);
  rates->band_count = count;
}

}  // namespace

bool rd_scan_rates_wanted(const jpeg_compressor* obj) {
  return obj->progressive && obj->tune == TESSERA_TUNE_SSIM;
}

void learn_scan_rates(jpeg_compressor* obj) {
  rd_quantizer* rd = obj->rd;
  band_tally* bands = alloc_small<band_tally>(obj, POOL_PER_IMAGE, kMaxRateBands);
  scan_tally* refinements = alloc_small<scan_tally>(obj, POOL_PER_IMAGE, kMaxRateBands);
  for (int32_t c = 0; c < obj->component_count; c++) {
    if (rd->scan_rates[c] != nullptr) rd->scan_rates[c]->band_count = 0;
    // The component's first AC scans, by their first coefficient.
    int32_t count = 0, refinement_count = 0;
    bool fits = true;
    for (int32_t i = 0; i < obj->scan_count && fits; i++) {
      const jpeg_scan_entry& scan = obj->scan_script[i];
      if (scan.Ss == 0 || scan.component_indices[0] != c) continue;
      if (scan.Ah != 0) {
        fits = refinement_count < kMaxRateBands;
        if (fits)
          tally_refinement(obj, c, scan.Ss, scan.Se, scan.Al, refinements[refinement_count++]);
        continue;
      }
      fits = count < kMaxRateBands;
      if (!fits) break;
      int32_t at = count++;
      for (; at > 0 && bands[at - 1].ss > scan.Ss; at--) bands[at] = bands[at - 1];
      bands[at].ss = scan.Ss;
      bands[at].se = scan.Se;
      bands[at].al = scan.Al;
      bands[at].range = positions(scan.Ss, scan.Se);
      std::memset(&bands[at].tally, 0, sizeof bands[at].tally);
    }
    // Bands one after the other from 1 to the last coefficient, or the
    // sequential rates stay.
    for (int32_t i = 0; i < count && fits; i++)
      fits = bands[i].ss == (i == 0 ? 1 : bands[i - 1].se + 1) && bands[i].se >= bands[i].ss;
    if (!fits || count == 0 || bands[count - 1].se != BLOCK_AREA - 1) continue;
    tally_bands(obj, c, bands, count);
    rates_from_tallies(obj, c, bands, count, refinements, refinement_count);
  }
}

bool rd_choose_scans(jpeg_compressor* obj) {
  if (obj->rd == nullptr || obj->effort < 3 || !obj->progressive ||
      obj->scan_script != obj->generated_script || obj->generated_script == nullptr)
    return false;
  // Chosen once, before the round that weighs the chosen scans' rates.
  if (obj->rd->scans_chosen) return true;
  obj->rd->scans_chosen = true;
  const jpeg_scan_entry* old = obj->scan_script;
  const int32_t old_count = obj->scan_count;
  // The generated script's DC scans: the first ones, and the refinements
  // that come before the last AC refinements.
  int32_t dc_first = 0, dc_refine = 0;
  for (int32_t i = 0; i < old_count; i++)
    if (old[i].Ss == 0) (old[i].Ah == 0 ? dc_first : dc_refine)++;
  ac_plan plans[MAX_COMPONENTS];
  int32_t count = dc_first + dc_refine;
  band_tally* bands = alloc_small<band_tally>(obj, POOL_PER_IMAGE, kBandCount);
  scan_tally* refinements = alloc_small<scan_tally>(obj, POOL_PER_IMAGE, kMaxPointTransform + 1);
  const bool learn = rd_scan_rates_wanted(obj);
  for (int32_t c = 0; c < obj->component_count; c++) {
    const ac_plan plan = choose_plan(obj, c, bands, refinements);
    plans[c] = plan;
    count += (plan.split < BLOCK_AREA - 1 ? 2 : 1) + plan.point_transform;
    if (!learn) continue;
    // The rates of the scans chosen, from their tallies: the low band (or
    // the whole band) and the high band at the chosen point transform, and
    // the refinements from that bit down.
    band_tally* chosen = bands + plan.point_transform * kBandsPerTransform;
    int32_t band_count = 1;
    for (int32_t i = 1; i < kSplitCount; i++)
      if (kSplits[i] == plan.split) {
        chosen[0] = chosen[2 * i - 1];
        chosen[1] = chosen[2 * i];
        band_count = 2;
      }
    rates_from_tallies(obj, c, chosen, band_count, refinements + 1, plan.point_transform);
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
