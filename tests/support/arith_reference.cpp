// The flowchart arithmetic decoder: INITDEC, DECODE with its conditional
// exchanges, RENORMD and BYTE_IN, and the procedures that decode DC
// differences, AC coefficients and the refinement bits of progressive scans.
#include "support/arith_reference.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

namespace tessera_test {
namespace {

// The estimator table: Qe, the next index after an MPS and after an LPS,
// and whether an LPS switches the MPS sense.
const uint16_t kQe[113] = {
    0x5A1D, 0x2586, 0x1114, 0x080B, 0x03D8, 0x01DA, 0x00E5, 0x006F, 0x0036, 0x001A, 0x000D, 0x0006,
    0x0003, 0x0001, 0x5A7F, 0x3F25, 0x2CF2, 0x207C, 0x17B9, 0x1182, 0x0CEF, 0x09A1, 0x072F, 0x055C,
    0x0406, 0x0303, 0x0240, 0x01B1, 0x0144, 0x00F5, 0x00B7, 0x008A, 0x0068, 0x004E, 0x003B, 0x002C,
    0x5AE1, 0x484C, 0x3A0D, 0x2EF1, 0x261F, 0x1F33, 0x19A8, 0x1518, 0x1177, 0x0E74, 0x0BFB, 0x09F8,
    0x0861, 0x0706, 0x05CD, 0x04DE, 0x040F, 0x0363, 0x02D4, 0x025C, 0x01F8, 0x01A4, 0x0160, 0x0125,
    0x00F6, 0x00CB, 0x00AB, 0x008F, 0x5B12, 0x4D04, 0x412C, 0x37D8, 0x2FE8, 0x293C, 0x2379, 0x1EDF,
    0x1AA9, 0x174E, 0x1424, 0x119C, 0x0F6B, 0x0D51, 0x0BB6, 0x0A40, 0x5832, 0x4D1C, 0x438E, 0x3BDD,
    0x34EE, 0x2EAE, 0x299A, 0x2516, 0x5570, 0x4CA9, 0x44D9, 0x3E22, 0x3824, 0x32B4, 0x2E17, 0x56A8,
    0x4F46, 0x47E5, 0x41CF, 0x3C3D, 0x375E, 0x5231, 0x4C0F, 0x4639, 0x415E, 0x5627, 0x50E7, 0x4B85,
    0x5597, 0x504F, 0x5A10, 0x5522, 0x59EB};
// Following this table through a run of likely symbols walks toward smaller estimates until index
// 13, which maps to itself, so the state stays at the smallest Qe of 0x0001 until a less probable
// symbol arrives.
const uint8_t kNextMps[113] = {
    1,  2,  3,  4,  5,   6,  7,   8,   9,   10, 11,  12,  13,  13,  15,  16,  17,  18, 19,
    20, 21, 22, 23, 24,  25, 26,  27,  28,  29, 30,  31,  32,  33,  34,  35,  9,   37, 38,
    39, 40, 41, 42, 43,  44, 45,  46,  47,  48, 49,  50,  51,  52,  53,  54,  55,  56, 57,
    58, 59, 60, 61, 62,  63, 32,  65,  66,  67, 68,  69,  70,  71,  72,  73,  74,  75, 76,
    77, 78, 79, 48, 81,  82, 83,  84,  85,  86, 87,  71,  89,  90,  91,  92,  93,  94, 86,
    96, 97, 98, 99, 100, 93, 102, 103, 104, 99, 106, 107, 103, 109, 107, 111, 109, 111};
// An LPS moves the state to the index given here. Where switches() also holds for the old index,
// the caller flips the MPS sense, so both lookups must use the index from before the move.
const uint8_t kNextLps[113] = {
    1,  14,  16,  18,  20,  23, 25,  28,  30,  33,  35,  9,   10,  12,  15,  36,  38,  39, 40,
    42, 43,  45,  46,  48,  49, 51,  52,  54,  56,  57,  59,  60,  62,  63,  32,  33,  37, 64,
    65, 67,  68,  69,  70,  72, 73,  74,  75,  77,  78,  79,  48,  50,  50,  51,  52,  53, 54,
    55, 56,  57,  58,  59,  61, 61,  65,  80,  81,  82,  83,  84,  86,  87,  87,  72,  72, 74,
    74, 75,  77,  77,  80,  88, 89,  90,  91,  92,  93,  86,  88,  95,  96,  97,  99,  99, 93,
    95, 101, 102, 103, 104, 99, 105, 106, 107, 103, 105, 108, 109, 110, 111, 110, 112, 112};
bool switches(int i) {
  return i == 0 || i == 14 || i == 36 || i == 64 || i == 80 || i == 88 || i == 95 || i == 105 ||
         i == 110 || i == 112;
}

// Maps a position in coded order to its row-major place in an 8 x 8 block. Position 2, for
// example, goes to 8, the first entry of the second row. Coefficients and quantization tables both
// pass through it, so they end up in the same order.
const int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                         12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                         35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                         58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// One adaptive binary context: an index into the estimator tables and the symbol value currently
// held more probable. The zero defaults are the starting state, so assigning a freshly built
// object is a complete reset.
struct bin {
  int index = 0;
  int mps = 0;
};

// Keeps the interval size in a and the code value in c, whose upper 16 bits are compared with a
// while new bytes enter in bits 8 to 15. ct counts the shifts left before another byte is due. The
// input is held by reference and must outlive the coder. bp must point at the interval's first
// byte before initdec().
struct coder {
  const std::vector<uint8_t>& d;
  size_t bp;
  uint32_t a = 0, c = 0;
  int ct = 0;
  bool at_marker = false;

  // BYTE_IN: a stuffed 0xFF is data; at a marker the decoder adds zeros.
  void byte_in() {
    // Adding nothing is what feeds the zeros, since the shifts in renormd() have already cleared
    // the low bits. The end of the input is treated like a marker.
    if (at_marker || bp >= d.size()) return;
    const uint8_t b = d[bp];
    if (b == 0xFF) {
      if (bp + 1 < d.size() && d[bp + 1] == 0) {
        c += 0xFF00;
        bp += 2;
      } else {
        // bp stays on the 0xFF, so the search for the restart marker or the next segment can start
        // from it. The flag holds until initdec() clears it for the next interval.
        at_marker = true;
      }
    } else {
      c += static_cast<uint32_t>(b) << 8;
      bp++;
    }
  }
  void initdec() {
    at_marker = false;
    a = 0x10000;
    c = 0;
    byte_in();
    // Two rounds of read and shift put the first two bytes in the upper half of c: 0x12 then 0x34
    // gives 0x12340000. With ct at 0, the first renormalization fetches the third byte straight
    // away.
    c <<= 8;
    byte_in();
    c <<= 8;
    ct = 0;
  }
  void renormd() {
    // Runs at least once, because decode() gets here only with a below 0x8000. Both registers
    // double together, which keeps their relation. An interval of 0x0001 takes 15 shifts, so a new
    // byte can be needed in the middle of the loop.
    do {
      if (ct == 0) {
        byte_in();
        ct = 8;
      }
      a <<= 1;
      c <<= 1;
      ct--;
    } while (a < 0x8000);
  }
  // Splits the interval into a lower part of a - Qe for the MPS and an upper part of Qe for the
  // LPS, then picks the one holding c. When the lower part has become smaller than Qe the two
  // meanings swap, so the likelier symbol keeps the larger part. The context adapts only when the
  // interval is renormalized.
  int decode(bin& s) {
    const uint32_t qe = kQe[s.index];
    a -= qe;
    int d_;
    if ((c >> 16) < a) {
      // The interval is still large enough, so there is neither a shift nor an update of the
      // estimate. From a fresh start, 0x10000 - 0x5A1D = 0xA5E3 returns here.
      if (a >= 0x8000) return s.mps;
      // Cond_MPS_exchange
      if (a < qe) {
        // A second MPS-side decision at index 0 leaves 0xA5E3 - 0x5A1D = 0x4BC6, which is below
        // Qe, so the lower part now means the LPS. The result is taken before the MPS sense may
        // flip on the next line.
        d_ = 1 - s.mps;
        if (switches(s.index)) s.mps = 1 - s.mps;
        s.index = kNextLps[s.index];
      } else {
        d_ = s.mps;
        s.index = kNextMps[s.index];
      }
    } else {
      // Cond_LPS_exchange
      c -= a << 16;
      if (a < qe) {
        d_ = s.mps;
        s.index = kNextMps[s.index];
      } else {
        d_ = 1 - s.mps;
        if (switches(s.index)) s.mps = 1 - s.mps;
        s.index = kNextLps[s.index];
      }
      // The upper part is Qe wide whichever symbol it stood for. This must follow the comparison
      // above, which needs the size of the lower part. Every table entry is below 0x8000, so
      // renormalization is always due.
      a = qe;
    }
    renormd();
    return d_;
  }
  // The fixed estimate of sign and refinement bits: Qe 0x5A1D, MPS 0,
  // never updated.
  int decode_fixed() {
    // The changes decode() makes to the context land in this local and are dropped, while the
    // interval and code registers advance as for any other decision.
    bin s;
    const int d_ = decode(s);
    return d_;
  }
};

// Coefficients are stored for the padded grid, because interleaved scans also code blocks beyond
// the component's own edge. wb and hb bound what a single-component scan visits and what the
// result keeps.
struct component {
  int id, h, v, tq;
  uint32_t wb, hb;              // own blocks
  uint32_t padded_w, padded_h;  // blocks in whole MCUs
  std::vector<int16_t> coefs;
  int16_t* block(uint32_t x, uint32_t y) {
    return coefs.data() + (static_cast<size_t>(y) * padded_w + x) * 64;
  }
};

// Each row belongs to one conditioning table, so components that name the same table share its
// adaptive bins.
struct statistics {
  bin dc[4][64];
  bin ac[4][256];
};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("reference: " + what); }

// After a scan's data: the next marker that is not a restart marker.
size_t next_segment_marker(const std::vector<uint8_t>& d, size_t q) {
  // Skips stuffed zeros, fill bytes and restart markers, and returns the index of the 0xFF. If
  // there is no such marker, the result lies too close to the end for the marker check of the
  // caller's loop, which then fails.
  while (q + 1 < d.size() && !(d[q] == 0xFF && d[q + 1] != 0 && d[q + 1] != 0xFF &&
                               (d[q + 1] < 0xD0 || d[q + 1] > 0xD7)))
    q++;
  return q;
}

// Past restart marker RSTn at or after q.
size_t after_restart_marker(const std::vector<uint8_t>& d, size_t q, int n) {
  while (q + 1 < d.size() && !(d[q] == 0xFF && d[q + 1] != 0 && d[q + 1] != 0xFF)) q++;
  // The search stops at the first real marker of whatever kind, so a missing or out-of-sequence
  // restart marker is an error and is not skipped.
  if (q + 1 >= d.size() || d[q + 1] != 0xD0 + n) fail("restart marker");
  return q + 2;
}

// The magnitude after the sign: whether it exceeds one in `first` (SP or
// SN), the leading bit's position in the category bins from x1, the bits
// below it in the matching M bins. `m` gets the leading bit of the
// magnitude minus one (0 for a magnitude of one).
int decode_magnitude(coder& cd, bin* first, bin* x1, int& m, const char* what) {
  // Worked case: decisions 1, then 1, 1, 0 in the x1 bins give m = 4 at x1 + 2. The two lower bits
  // are then read from x1 + 16. If they are 0 and 1, v is 5 and the function returns 6.
  bin* s = first;
  m = cd.decode(*s);
  if (m != 0) {
    s = x1;
    while (cd.decode(*s)) {
      m <<= 1;
      // The limit also bounds the bin pointer: it reaches x1 + 14 at most, and so x1 + 28 for the
      // lower bits.
      if (m == 0x8000) fail(what);
      s++;
    }
  }
  int v = m;
  s += 14;  // the M bin of the category
  for (int bit = m >> 1; bit != 0; bit >>= 1)
    if (cd.decode(*s)) v |= bit;
  return v + 1;
}

// The class of a nonzero difference by the bounds L and U: 0 zero, 1 / 2
// small positive / negative, 3 / 4 large positive / negative.
int difference_class(int m, int sign, int lower, int upper) {
  // m is the leading bit of the magnitude minus one. With bounds 0 and 1 nothing falls in class 0
  // here, magnitudes 1 and 2 (m of 0 and 1) are small, and 3 (m of 2) is the first large one.
  if (m < ((1 << lower) >> 1)) return 0;
  if (m > ((1 << upper) >> 1)) return 3 + sign;
  return 1 + sign;
}

// Decode_DC_DIFF with the context of the previous difference.
int decode_dc_diff(coder& cd, bin* st, int& dc_context, int lower, int upper) {
  // The context is a class times four and selects a group of four bins: zero test, sign, then one
  // magnitude bin for each sign. Five classes fill bins 0 to 19, which is why the shared category
  // bins start at 20.
  bin* s0 = st + dc_context;
  if (cd.decode(s0[0]) == 0) {
    dc_context = 0;
    return 0;
  }
  const int sign = cd.decode(s0[1]);
  int m;
  const int v = decode_magnitude(cd, &s0[2 + sign], &st[20], m, "DC magnitude");
  dc_context = 4 * difference_class(m, sign, lower, upper);
  return sign ? -v : v;
}

// Decode_AC_coefficients over positions ss..se, values scaled by 2^al.
void decode_ac(coder& cd, bin* st, int kx, int16_t* block, int ss, int se, int al) {
  int k = ss;
  while (k <= se) {
    // End of band is asked at the start and after each nonzero coefficient, not inside the zero
    // run below. Once a run has begun, a nonzero coefficient must follow within the band.
    if (cd.decode(st[3 * (k - 1)])) return;  // SE: end of band
    while (cd.decode(st[3 * (k - 1) + 1]) == 0) {
      k++;
      if (k > se) fail("AC run past the band");
    }
    const int sign = cd.decode_fixed();
    bin* s = &st[3 * (k - 1) + 2];
    int m = cd.decode(*s);
    if (m != 0) {
      s = &st[k <= kx ? 189 : 217];
      while (cd.decode(*s)) {
        m <<= 1;
        if (m == 0x8000) fail("AC magnitude");
        s++;
      }
    }
    int v = m;
    s += 14;
    while (m >>= 1)
      if (cd.decode(*s)) v |= m;
    v += 1;
    block[kZigzag[k]] = static_cast<int16_t>((sign ? -v : v) * (1 << al));
    k++;
  }
}

// Adds one bit of precision at weight 2^al to a band that earlier scans have partly filled. Known
// coefficients get a correction decision, and zero ones may become plus or minus 2^al.
void decode_ac_refine(coder& cd, bin* st, int16_t* block, int ss, int se, int al) {
  const int p1 = 1 << al;
  // Finds the last coefficient already nonzero before this scan changes any. The band cannot end
  // before that position, so no end-of-band decision is coded up to it. Computing it inside the
  // loop would count newly set coefficients and lose step with the data.
  int eobx = se;
  while (eobx >= ss && block[kZigzag[eobx]] == 0) eobx--;
  for (int k = ss; k <= se; k++) {
    if (k > eobx && cd.decode(st[3 * (k - 1)])) return;
    for (;;) {
      int16_t& coef = block[kZigzag[k]];
      if (coef != 0) {
        // The correction moves the value away from zero: with al = 1, a 4 becomes 6 and a -4
        // becomes -6.
        if (cd.decode(st[3 * (k - 1) + 2]))
          coef = static_cast<int16_t>(coef < 0 ? coef - p1 : coef + p1);
        break;
      }
      if (cd.decode(st[3 * (k - 1) + 1])) {
        coef = static_cast<int16_t>(cd.decode_fixed() ? -p1 : p1);
        break;
      }
      // Moving on here bypasses the end-of-band test, which is coded only at the start and after a
      // coefficient that was corrected, kept or newly set.
      if (++k > se) fail("refinement run past the band");
    }
  }
}

}  // namespace

// Walks the marker segments with i always on the next expected marker. Tables and frame data are
// stored as they appear, and each scan adds to the coefficients kept in comps, so progressive
// scans build on each other. The result is assembled only after the end marker, and malformed
// input that is detected throws.
coef_image reference_arith_decode(const std::vector<uint8_t>& d) {
  coef_image out;
  std::vector<component> comps;
  uint16_t quant[4][64] = {};
  int dc_lower[16], dc_upper[16], ac_kx[16];
  // These conditioning values apply to any table that no conditioning segment sets.
  for (int i = 0; i < 16; i++) {
    dc_lower[i] = 0;
    dc_upper[i] = 1;
    ac_kx[i] = 5;
  }
  uint32_t restart_interval = 0;
  int hmax = 1, vmax = 1;
  bool progressive = false;
  size_t i = 2;
  if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8) fail("no SOI");
  for (;;) {
    if (i + 2 > d.size() || d[i] != 0xFF)
      fail("marker expected at " + std::to_string(i) + " of " + std::to_string(d.size()));
    const int code = d[i + 1];
    if (code == 0xD9) break;
    // The length counts its own two bytes but not the marker. A length of 67 therefore leaves a
    // payload of 65: one table byte and 64 entries.
    const size_t length = static_cast<size_t>(d[i + 2] << 8 | d[i + 3]);
    const uint8_t* p = &d[i + 4];
    const size_t payload = length - 2;
    const size_t next = i + 2 + length;
    if (code == 0xDB) {
      for (size_t q = 0; q < payload; q += 65) {
        if (p[q] >> 4) fail("16-bit table");
        for (int k = 0; k < 64; k++) quant[p[q] & 3][kZigzag[k]] = p[q + 1 + k];
      }
    } else if (code == 0xC9 || code == 0xCA) {
      progressive = code == 0xCA;
      out.height = static_cast<uint32_t>(p[1] << 8 | p[2]);
      out.width = static_cast<uint32_t>(p[3] << 8 | p[4]);
      for (int n = 0; n < p[5]; n++) {
        const uint8_t* cp = p + 6 + 3 * n;
        comps.push_back({cp[0], cp[1] >> 4, cp[1] & 15, cp[2], 0, 0, 0, 0, {}});
        hmax = std::max(hmax, cp[1] >> 4);
        vmax = std::max(vmax, cp[1] & 15);
      }
      // At width 17 with hmax 2, a component with h = 2 has 3 own blocks across but 4 in whole
      // MCUs. The extra column needs storage because interleaved scans code it.
      const uint32_t mcu_cols = (out.width + 8 * hmax - 1) / (8 * hmax);
      const uint32_t mcu_rows = (out.height + 8 * vmax - 1) / (8 * vmax);
      for (auto& c : comps) {
        const uint32_t w = (out.width * c.h + hmax - 1) / hmax;
        const uint32_t h = (out.height * c.v + vmax - 1) / vmax;
        c.wb = (w + 7) / 8;
        c.hb = (h + 7) / 8;
        c.padded_w = mcu_cols * c.h;
        c.padded_h = mcu_rows * c.v;
        c.coefs.assign(static_cast<size_t>(c.padded_w) * c.padded_h * 64, 0);
      }
    } else if (code == 0xCC) {
      for (size_t q = 0; q + 1 < payload; q += 2) {
        const int tb = p[q] & 15;
        if (p[q] >> 4) {
          ac_kx[tb] = p[q + 1];
        } else {
          // The low half of the byte is the lower bound and the high half the upper one, so 0x10
          // gives the defaults of 0 and 1.
          dc_lower[tb] = p[q + 1] & 15;
          dc_upper[tb] = p[q + 1] >> 4;
        }
      }
    } else if (code == 0xDD) {
      restart_interval = static_cast<uint32_t>(p[0] << 8 | p[1]);
    } else if (code == 0xDA) {
      const int n = p[0];
      // Points into comps, which does not grow while a scan is being read, so the pointers stay
      // valid.
      std::vector<component*> scan;
      std::vector<int> td, ta;
      for (int s = 0; s < n; s++) {
        component* found = nullptr;
        for (auto& c : comps)
          if (c.id == p[1 + 2 * s]) found = &c;
        if (found == nullptr) fail("scan component");
        scan.push_back(found);
        td.push_back(p[2 + 2 * s] >> 4);
        ta.push_back(p[2 + 2 * s] & 15);
      }
      const int ss = p[1 + 2 * n], se = p[2 + 2 * n], ah = p[3 + 2 * n] >> 4,
                al = p[3 + 2 * n] & 15;
      if (!progressive && (ss != 0 || se != 63 || ah != 0 || al != 0)) fail("sequential SOS");

      // The MCUs of the scan, in order: interleaved, or the component's own blocks.
      struct mcu_block {
        int comp;
        uint32_t x, y;
      };
      std::vector<std::vector<mcu_block>> mcus;
      // A scan of one component codes only its own blocks, one per MCU and without padding. This
      // also changes how many blocks a restart interval covers.
      if (n == 1) {
        for (uint32_t y = 0; y < scan[0]->hb; y++)
          for (uint32_t x = 0; x < scan[0]->wb; x++) mcus.push_back({{0, x, y}});
      } else {
        const uint32_t mcu_cols = (out.width + 8 * hmax - 1) / (8 * hmax);
        const uint32_t mcu_rows = (out.height + 8 * vmax - 1) / (8 * vmax);
        for (uint32_t my = 0; my < mcu_rows; my++)
          for (uint32_t mx = 0; mx < mcu_cols; mx++) {
            std::vector<mcu_block> m;
            for (int s = 0; s < n; s++)
              for (int by = 0; by < scan[s]->v; by++)
                for (int bx = 0; bx < scan[s]->h; bx++)
                  m.push_back({s,
                               mx * static_cast<uint32_t>(scan[s]->h) + static_cast<uint32_t>(bx),
                               my * static_cast<uint32_t>(scan[s]->v) + static_cast<uint32_t>(by)});
            mcus.push_back(m);
          }
      }

      coder cd{d, next};
      statistics stats;
      int dc_context[4] = {}, last_dc[4] = {};
      // Everything adaptive starts afresh: bins, difference contexts, DC predictions and the
      // arithmetic registers. cd.bp must already be past the restart marker, since initdec() reads
      // from it at once.
      auto reset = [&] {
        stats = statistics{};
        for (int s = 0; s < 4; s++) dc_context[s] = last_dc[s] = 0;
        cd.initdec();
      };
      reset();
      uint32_t in_interval = 0;
      int expected_rst = 0;
      for (const auto& m : mcus) {
        // Testing before an MCU, not after it, means that no restart marker is demanded behind the
        // last one.
        if (restart_interval != 0 && in_interval == restart_interval) {
          cd.bp = after_restart_marker(d, cd.bp, expected_rst);
          expected_rst = (expected_rst + 1) & 7;
          in_interval = 0;
          reset();
        }
        in_interval++;
        for (const mcu_block& b : m) {
          const int s = b.comp;
          int16_t* block = scan[s]->block(b.x, b.y);
          // Sequential scans were checked to have all four parameters at their fixed values, so
          // they take this branch too and then read their AC coefficients below. The bins go by
          // table, but the context and prediction go by component.
          if (ss == 0 && ah == 0) {
            last_dc[s] += decode_dc_diff(cd, stats.dc[td[s]], dc_context[s], dc_lower[td[s]],
                                         dc_upper[td[s]]);
            block[0] = static_cast<int16_t>(last_dc[s] * (1 << al));
          } else if (ss == 0) {
            // Setting the bit also works for negative values in two's complement: -4 refined with
            // a 1 at al = 0 becomes -3.
            if (cd.decode_fixed()) block[0] = static_cast<int16_t>(block[0] | (1 << al));
          } else if (ah == 0) {
            decode_ac(cd, stats.ac[ta[s]], ac_kx[ta[s]], block, ss, se, al);
          } else {
            decode_ac_refine(cd, stats.ac[ta[s]], block, ss, se, al);
          }
          // In a sequential scan the 63 AC coefficients of a block directly follow its DC
          // difference, so this has to stay inside the block loop.
          if (!progressive) decode_ac(cd, stats.ac[ta[s]], ac_kx[ta[s]], block, 1, 63, 0);
        }
      }

      i = next_segment_marker(d, cd.bp);
      continue;
    }
    i = next;
  }

  out.progressive = progressive;
  for (const auto& c : comps) {
    coef_image::component oc;
    oc.id = c.id;
    oc.h = c.h;
    oc.v = c.v;
    oc.width_blocks = c.wb;
    oc.height_blocks = c.hb;
    // Tables are copied after the last scan, so a table defined more than once appears with its
    // final contents.
    for (int k = 0; k < 64; k++) oc.quant[static_cast<size_t>(k)] = quant[c.tq & 3][k];
    // Copies row by row because the stored rows are padded_w blocks wide, while the result holds
    // just the wb own blocks of each.
    for (uint32_t y = 0; y < c.hb; y++)
      for (uint32_t x = 0; x < c.wb; x++) {
        const int16_t* b = c.coefs.data() + (static_cast<size_t>(y) * c.padded_w + x) * 64;
        oc.coefs.insert(oc.coefs.end(), b, b + 64);
      }
    out.components.push_back(std::move(oc));
  }
  return out;
}

namespace {

// Decode_DIFF of the lossless mode: the statistics of a DC table with the
// two-dimensional context of the differences' classes above (ca) and to
// the left (cl), each 0, 1, 2, 3, 4 for zero, small positive, small
// negative, large positive, large negative.
int decode_lossless_difference(coder& cd, bin* st, int ca, int cl, int& cls, int lower, int upper) {
  // Twenty-five context pairs of four bins fill 0 to 99, so the magnitude bins can start at 100.
  // For example, ca = 3 and cl = 1 select bins 64 to 67.
  bin* s0 = st + 4 * (5 * ca + cl);
  if (cd.decode(s0[0]) == 0) {
    cls = 0;
    return 0;
  }
  const int sign = cd.decode(s0[1]);
  int m;
  // X1 has its own set below a large difference.
  const int v =
      decode_magnitude(cd, &s0[2 + sign], &st[ca >= 3 ? 129 : 100], m, "lossless magnitude");
  cls = difference_class(m, sign, lower, upper);
  return sign ? -v : v;
}

}  // namespace

// Uses the same segment walk as the coefficient decoder, but the unit is a sample. Each difference
// is decoded with the classes of its upper and left neighbours, then added to a prediction from
// samples already rebuilt. Samples stay in point-transformed scale until the planes are written.
reference_lossless_image reference_lossless_arith_decode(const std::vector<uint8_t>& d) {
  reference_lossless_image out;
  struct comp {
    int id, h, v;
    uint32_t w, hgt, pw, ph;      // own size, padded to whole MCUs
    std::vector<int> sample;      // pw x ph, before the point transform
    std::vector<int> diff_class;  // of the difference coded at each sample
    int pt = 0;
  };
  std::vector<comp> comps;
  int dc_lower[16], dc_upper[16];
  for (int i = 0; i < 16; i++) {
    dc_lower[i] = 0;
    dc_upper[i] = 1;
  }
  uint32_t restart_interval = 0;
  int hmax = 1, vmax = 1;
  size_t i = 2;
  if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8) fail("no SOI");
  for (;;) {
    if (i + 2 > d.size() || d[i] != 0xFF) fail("marker expected at " + std::to_string(i));
    const int code = d[i + 1];
    if (code == 0xD9) break;
    const size_t length = static_cast<size_t>(d[i + 2] << 8 | d[i + 3]);
    const uint8_t* p = &d[i + 4];
    const size_t payload = length - 2;
    const size_t next = i + 2 + length;
    if (code == 0xCB) {
      out.precision = p[0];
      out.height = static_cast<uint32_t>(p[1] << 8 | p[2]);
      out.width = static_cast<uint32_t>(p[3] << 8 | p[4]);
      for (int n = 0; n < p[5]; n++) {
        const uint8_t* cp = p + 6 + 3 * n;
        comps.push_back({cp[0], cp[1] >> 4, cp[1] & 15, 0, 0, 0, 0, {}, {}, 0});
        hmax = std::max(hmax, cp[1] >> 4);
        vmax = std::max(vmax, cp[1] & 15);
      }
      const uint32_t mcu_cols = (out.width + hmax - 1) / hmax;
      const uint32_t mcu_rows = (out.height + vmax - 1) / vmax;
      for (auto& c : comps) {
        c.w = (out.width * c.h + hmax - 1) / hmax;
        c.hgt = (out.height * c.v + vmax - 1) / vmax;
        // An MCU holds samples here, not 8 x 8 blocks, so no factor of 8 appears. At width 5 with
        // hmax and h both 2, there are 3 MCUs across and 6 stored samples per row, of which 5 are
        // output.
        c.pw = std::max(mcu_cols * c.h, c.w);
        c.ph = std::max(mcu_rows * c.v, c.hgt);
        c.sample.assign(size_t(c.pw) * c.ph, 0);
        c.diff_class.assign(size_t(c.pw) * c.ph, 0);
      }
    } else if (code == 0xC0 || code == 0xC1 || code == 0xC2 || code == 0xC3 || code == 0xC9 ||
               code == 0xCA) {
      fail("not a lossless arithmetic frame");
    } else if (code == 0xCC) {
      for (size_t q = 0; q + 1 < payload; q += 2) {
        // Entries for AC tables are passed over, as this mode codes differences only.
        if (p[q] >> 4) continue;
        dc_lower[p[q] & 15] = p[q + 1] & 15;
        dc_upper[p[q] & 15] = p[q + 1] >> 4;
      }
    } else if (code == 0xDD) {
      restart_interval = static_cast<uint32_t>(p[0] << 8 | p[1]);
    } else if (code == 0xDA) {
      const int n = p[0];
      std::vector<comp*> scan;
      std::vector<int> td;
      for (int s = 0; s < n; s++) {
        comp* found = nullptr;
        for (auto& c : comps)
          if (c.id == p[1 + 2 * s]) found = &c;
        if (found == nullptr) fail("scan component");
        scan.push_back(found);
        td.push_back(p[2 + 2 * s] >> 4);
      }
      // The scan header byte that gives the start of the band in the other decoder selects the
      // predictor here.
      const int predictor = p[1 + 2 * n], pt = p[3 + 2 * n] & 15;
      for (comp* c : scan) c->pt = pt;
      // The samples of the scan in order: (component, x, y).
      struct place {
        int s;
        uint32_t x, y;
      };
      std::vector<std::vector<place>> mcus;  // grouped by MCU
      uint32_t mcus_per_row;
      if (n == 1) {
        mcus_per_row = scan[0]->w;
        for (uint32_t y = 0; y < scan[0]->hgt; y++)
          for (uint32_t x = 0; x < scan[0]->w; x++) mcus.push_back({{0, x, y}});
      } else {
        mcus_per_row = (out.width + hmax - 1) / hmax;
        const uint32_t mcu_rows = (out.height + vmax - 1) / vmax;
        for (uint32_t my = 0; my < mcu_rows; my++)
          for (uint32_t mx = 0; mx < mcus_per_row; mx++) {
            std::vector<place> m;
            for (int s = 0; s < n; s++)
              for (int r = 0; r < scan[s]->v; r++)
                for (int c = 0; c < scan[s]->h; c++)
                  m.push_back({s, mx * uint32_t(scan[s]->h) + uint32_t(c),
                               my * uint32_t(scan[s]->v) + uint32_t(r)});
            mcus.push_back(m);
          }
      }
      // reset() derives the first row of an interval by dividing the MCU index by the row length,
      // which is right only when intervals begin at a row start. An interval of 0, meaning no
      // restarts, passes.
      if (restart_interval % mcus_per_row != 0) fail("restart interval not whole rows");
      coder cd{d, next};
      // The highest bin reachable is 129 + 28 = 157, so 160 bins are enough for each table.
      std::vector<std::array<bin, 160>> stats(4);
      // First sample row (per component) of the current interval.
      std::vector<uint32_t> first_row(size_t(n), 0);
      // Also records where the interval starts, so that prediction does not reach above it. With
      // interleaving and v = 2, an interval that begins in MCU row 3 has its first sample row at
      // 6.
      auto reset = [&](uint32_t mcu_index) {
        for (auto& t : stats) t = std::array<bin, 160>{};
        for (int s = 0; s < n; s++)
          first_row[size_t(s)] =
              n == 1 ? mcu_index / mcus_per_row : mcu_index / mcus_per_row * uint32_t(scan[s]->v);
        cd.initdec();
      };
      reset(0);
      uint32_t in_interval = 0;
      int expected_rst = 0;
      for (uint32_t mi = 0; mi < mcus.size(); mi++) {
        if (restart_interval != 0 && in_interval == restart_interval) {
          cd.bp = after_restart_marker(d, cd.bp, expected_rst);
          expected_rst = (expected_rst + 1) & 7;
          in_interval = 0;
          reset(mi);
        }
        in_interval++;
        for (const place& pl : mcus[mi]) {
          comp& c = *scan[size_t(pl.s)];
          const int t = td[size_t(pl.s)];
          auto at = [&](uint32_t x, uint32_t y) -> size_t { return size_t(y) * c.pw + x; };
          // True for the first row of every restart interval, not just of the image. Such rows use
          // neither the classes nor the samples above them.
          const bool top = pl.y == first_row[size_t(pl.s)];
          const int ca = top ? 0 : c.diff_class[at(pl.x, pl.y - 1)];
          const int cl = pl.x == 0 ? 0 : c.diff_class[at(pl.x - 1, pl.y)];
          int cls;
          const int diff = decode_lossless_difference(cd, stats[size_t(t)].data(), ca, cl, cls,
                                                      dc_lower[t], dc_upper[t]);
          // Must be stored for every sample, zero differences included, because the samples to the
          // right and below read it as their context.
          c.diff_class[at(pl.x, pl.y)] = cls;
          // The prediction: from the middle of the range first, along the
          // row on the first row, down the column at the start of a row.
          int px;
          if (top && pl.x == 0) {
            // With 8-bit precision and no point transform this is 128, and with pt = 2 it is 32,
            // the same middle in reduced scale.
            px = 1 << (out.precision - pt - 1);
          } else if (top) {
            px = c.sample[at(pl.x - 1, pl.y)];
          } else if (pl.x == 0) {
            px = c.sample[at(pl.x, pl.y - 1)];
          } else {
            const int ra = c.sample[at(pl.x - 1, pl.y)], rb = c.sample[at(pl.x, pl.y - 1)],
                      rc = c.sample[at(pl.x - 1, pl.y - 1)];
            // Reached only where left, upper and upper-left samples all exist within the interval,
            // so the predictor number has no effect on first rows and first columns.
            switch (predictor) {
              case 1:
                px = ra;
                break;
              case 2:
                px = rb;
                break;
              case 3:
                px = rc;
                break;
              case 4:
                px = ra + rb - rc;
                break;
              case 5:
                // The difference can be negative, and the shift rounds it down: -3 gives -2, where
                // a division would give -1.
                px = ra + ((rb - rc) >> 1);
                break;
              case 6:
                px = rb + ((ra - rc) >> 1);
                break;
              case 7:
                px = (ra + rb) / 2;
                break;
              default:
                fail("predictor");
            }
          }
          // Wraps modulo 65536, so a prediction of 0 with a difference of -1 gives 65535. Later
          // predictions thus start from values in the 16-bit range.
          c.sample[at(pl.x, pl.y)] = (px + diff) & 0xFFFF;
        }
      }
      i = next_segment_marker(d, cd.bp);
      continue;
    }
    i = next;
  }
  for (const comp& c : comps) {
    reference_lossless_image::plane pl;
    pl.width = c.w;
    pl.height = c.hgt;
    // Leaves out the padding and undoes the point transform: a stored 25 with pt = 2 comes out as
    // 100.
    for (uint32_t y = 0; y < c.hgt; y++)
      for (uint32_t x = 0; x < c.w; x++)
        pl.samples.push_back(uint16_t((c.sample[size_t(y) * c.pw + x] << c.pt) & 0xFFFF));
    out.planes.push_back(std::move(pl));
  }
  return out;
}

}  // namespace tessera_test
