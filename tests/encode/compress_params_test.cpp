// Compression parameters: quality scaling, quantization and Huffman tables,
// color-space layouts, generated progressive scripts and state checks.
#include "encode/compress_params.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "support/test_errors.h"

namespace {

using tessera_test::test_error_handler;

// Gives each test a live compressor for a 16x16 image, so a test body starts from an idle object
// and calls the parameter functions on it directly. The handler is declared before the compressor
// object because the object keeps a pointer into it until the destructor has run.
struct compressor {
  test_error_handler errors;
  jpeg_compressor obj{};
  compressor(color_space in = CS_RGB, int32_t channels = 4) {
    // The handler must be attached before jpeg_create_compress, so that an error raised during
    // creation already has somewhere to go. Later checks read the same handler through `errors`.
    obj.error_handler = errors.get();
    jpeg_create_compress(&obj);
    obj.image_width = 16;
    obj.image_height = 16;
    obj.input_color_space = in;
    obj.input_channels = channels;
  }
  ~compressor() { jpeg_destroy_compress(&obj); }
};

// Quality is first clamped to 1..100. Below 50 the scale is 5000 / quality in integer division, so
// 49 gives 102; from 50 up it is 200 - 2 x quality, so 75 gives 50 and 100 gives 0.
TEST(QualityScaling, Examples) {
  const std::pair<int32_t, int32_t> cases[] = {{-5, 5000}, {0, 5000}, {1, 5000}, {2, 2500},
                                               {49, 102},  {50, 100}, {51, 98},  {75, 50},
                                               {99, 2},    {100, 0},  {101, 0},  {1000, 0}};
  for (auto [quality, scale] : cases) EXPECT_EQ(jpeg_quality_scaling(quality), scale) << quality;
}

TEST(QuantTables, ScaleFiftyRoundsHalvesUp) {
  compressor c;
  jpeg_set_defaults(&c.obj);
  const jpeg_quant_table* luma = c.obj.quant_tables[0];
  ASSERT_NE(luma, nullptr);
  // Each entry is (base x scale + 50) / 100. A base of 11 at scale 50 gives (550 + 50) / 100 = 6,
  // where plain truncation of 5.5 would give 5.
  const uint16_t first_row[8] = {8, 6, 5, 8, 12, 20, 26, 31};
  for (int i = 0; i < 8; i++) EXPECT_EQ(luma->values[i], first_row[i]) << i;
  // 17 x 50 = 850: (850 + 50) / 100 = 9.
  EXPECT_EQ(c.obj.quant_tables[1]->values[0], 9);
  EXPECT_FALSE(luma->sent);
}

TEST(QuantTables, QualityExtremes) {
  compressor c;
  jpeg_set_defaults(&c.obj);
  // Quality 100 means scale 0, so every product is 0 and the lower clamp lifts it to 1. A zero
  // entry could not be used as a divisor.
  jpeg_set_quality(&c.obj, 100, 1);
  for (int slot = 0; slot < 2; slot++)
    for (int i = 0; i < 64; i++) ASSERT_EQ(c.obj.quant_tables[slot]->values[i], 1);

  // Quality 1 means scale 5000, a factor of 50. Even a base entry of 10 becomes 500, so with the
  // baseline flag set the whole table ends at the 8-bit limit of 255.
  jpeg_set_quality(&c.obj, 1, 1);
  for (int slot = 0; slot < 2; slot++)
    for (int i = 0; i < 64; i++) ASSERT_EQ(c.obj.quant_tables[slot]->values[i], 255);

  // With the baseline flag off the same products survive: 16 x 50 = 800, 121 x 50 = 6050 and 99 x
  // 50 = 4950, all below the 15-bit limit.
  jpeg_set_quality(&c.obj, 1, 0);
  EXPECT_EQ(c.obj.quant_tables[0]->values[0], 800);
  EXPECT_EQ(c.obj.quant_tables[0]->values[6 * 8 + 5], 6050);  // luminance entry 121
  EXPECT_EQ(c.obj.quant_tables[1]->values[63], 4950);
}

TEST(QuantTables, AddTableClampsAndChecksSlot) {
  compressor c;
  jpeg_set_defaults(&c.obj);
  uint32_t basic[64];
  // Steps of 1000 put the 32767 limit between two neighbours: entry 32 is 32000 and stays, entry
  // 33 is 33000 and is clamped. Scale 100 leaves the values unchanged.
  for (int i = 0; i < 64; i++) basic[i] = static_cast<uint32_t>(i * 1000);
  jpeg_add_quant_table(&c.obj, 3, basic, 100, 0);
  const jpeg_quant_table* t = c.obj.quant_tables[3];
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->values[0], 1);       // 0 becomes 1
  EXPECT_EQ(t->values[32], 32000);  // in range
  EXPECT_EQ(t->values[33], 32767);  // clamped to 15 bits
  // `t` is still read after this second call, which works only because the slot keeps its table
  // object and just the values are replaced.
  jpeg_add_quant_table(&c.obj, 3, basic, 100, 1);
  EXPECT_EQ(t->values[1], 255);  // forced baseline
  EXPECT_EQ(c.obj.quant_tables[3], t) << "a slot is rewritten in place";
  // Products beyond 32 bits still clamp; a negative scale gives all ones.
  basic[5] = 4000000000u;
  // 4000000000 x 5000 is 2 x 10^13, so the product needs 64-bit arithmetic. A wrapped 32-bit
  // result could land anywhere instead of at the upper clamp.
  jpeg_add_quant_table(&c.obj, 3, basic, 5000, 0);
  EXPECT_EQ(t->values[5], 32767);
  jpeg_add_quant_table(&c.obj, 3, basic, -50, 0);
  EXPECT_EQ(t->values[5], 1);
  EXPECT_EQ(t->values[63], 1);

  // The defaults fill slots 0 and 1 and this test filled slot 3, so slot 2 shows that writing one
  // slot leaves its neighbour empty. Valid slots are 0 to 3, and both sides of that range are
  // tried next.
  EXPECT_EQ(c.obj.quant_tables[2], nullptr);
  EXPECT_JPEG_ERROR_TEXT(jpeg_add_quant_table(&c.obj, 4, basic, 100, 0), 31, "Bogus DQT index 4");
  EXPECT_JPEG_ERROR(jpeg_add_quant_table(&c.obj, -1, basic, 100, 0), 31);
  EXPECT_EQ(c.errors.base.message_params.i[0], -1);
}

// Every standard table must be a complete prefix code over distinct symbols;
// the AC tables cover every (run, size) pair plus EOB and ZRL.
TEST(HuffTables, StandardTablesAreCompleteCodes) {
  const tessera::standard_huff_table* tables[] = {&tessera::std_dc_luma, &tessera::std_dc_chroma,
                                                  &tessera::std_ac_luma, &tessera::std_ac_chroma};
  for (int t = 0; t < 4; t++) {
    const auto& table = *tables[t];
    int count = 0;
    // A code of length L takes up 2^(16 - L) of the 65536 possible 16-bit patterns. A sum of 65535
    // therefore leaves exactly one pattern free, the 16-bit all-ones word.
    uint64_t kraft = 0;  // sum of 2^(16 - length)
    for (int len = 1; len <= 16; len++) {
      count += table.bits[len];
      kraft += static_cast<uint64_t>(table.bits[len]) << (16 - len);
    }
    // The set drops repeats, so a size below `count` means that some symbol was given two codes.
    std::set<int> symbols(table.values, table.values + count);
    EXPECT_EQ(symbols.size(), static_cast<size_t>(count)) << t;
    // A valid prefix code that never uses the all-ones code word; the AC
    // tables use every other code point.
    EXPECT_LE(kraft, (uint64_t{1} << 16) - 1) << t;
    if (t >= 2) {
      EXPECT_EQ(kraft, (uint64_t{1} << 16) - 1) << t;
    }
    // Twelve distinct symbols with a maximum of 11 can only be the values 0 to 11, so these two
    // checks pin down the whole DC alphabet.
    if (t < 2) {
      EXPECT_EQ(count, 12);
      EXPECT_EQ(*symbols.rbegin(), 11);
    } else {
      // 16 runs x 10 sizes + 2 special symbols = 162. As the symbols are distinct, finding all of
      // these also proves that no other symbol is present.
      EXPECT_EQ(count, 162);
      for (int run = 0; run < 16; run++)
        for (int size = 1; size <= 10; size++) EXPECT_TRUE(symbols.count(run << 4 | size)) << t;
      EXPECT_TRUE(symbols.count(0x00));
      EXPECT_TRUE(symbols.count(0xf0));
    }
  }
}

TEST(HuffTables, DefaultsInstallStandardTables) {
  compressor c;
  jpeg_set_defaults(&c.obj);
  ASSERT_NE(c.obj.ac_huff_tables[1], nullptr);
  EXPECT_EQ(c.obj.dc_huff_tables[2], nullptr);
  // The counts are indexed by code length 1 to 16, so the array has 17 entries and entry 0 stands
  // for no length. The comparison covers it as well.
  EXPECT_TRUE(std::equal(c.obj.ac_huff_tables[1]->bits, c.obj.ac_huff_tables[1]->bits + 17,
                         tessera::std_ac_chroma.bits));
  EXPECT_TRUE(std::equal(c.obj.ac_huff_tables[1]->values, c.obj.ac_huff_tables[1]->values + 162,
                         tessera::std_ac_chroma.values));
  EXPECT_EQ(c.obj.dc_huff_tables[0]->bits[3], 5);  // five codes of length 3
  EXPECT_FALSE(c.obj.dc_huff_tables[0]->sent);
}

// The counts must add up to between 1 and 256 codes, since a symbol is one byte. The three arrays
// give totals of 0, 257 and 256, one on each side of the range and one at its upper edge.
TEST(HuffTables, InstallRejectsBadCounts) {
  compressor c;
  jpeg_set_defaults(&c.obj);
  uint8_t symbols[256] = {};
  uint8_t none[17] = {};
  jpeg_huff_table* slot = nullptr;
  EXPECT_JPEG_ERROR(tessera::install_huff_table(&c.obj, &slot, none, symbols), 8);
  ASSERT_NE(slot, nullptr) << "the counts are copied before the check";
  uint8_t too_many[17] = {0, 0, 0, 0, 0, 0, 0, 0, 255, 2};  // 257 codes
  EXPECT_JPEG_ERROR(tessera::install_huff_table(&c.obj, &slot, too_many, symbols), 8);
  // A rejected call still overwrites the counts in the existing table, so a caller that catches
  // the error must not go on using that table's contents.
  EXPECT_EQ(slot->bits[8], 255);
  uint8_t full[17] = {0, 0, 0, 0, 0, 0, 0, 0, 255, 1};  // 256 codes
  // There is no expectation on this line because an error here would escape the test body and fail
  // the test.
  tessera::install_huff_table(&c.obj, &slot, full, symbols);
}

TEST(Defaults, FieldsAfterSetDefaults) {
  compressor c;
  // These three fields get non-default values first, so the checks below prove that
  // jpeg_set_defaults overwrites them and does not merely find them already right.
  c.obj.restart_interval = 9;
  c.obj.optimize_huffman = 1;
  c.obj.dct_method = DCT_FLOAT;
  jpeg_set_defaults(&c.obj);
  EXPECT_EQ(c.obj.precision, 8);
  EXPECT_EQ(c.obj.restart_interval, 0u);
  EXPECT_FALSE(c.obj.optimize_huffman);
  EXPECT_EQ(c.obj.dct_method, DCT_ACCURATE_INT);
  EXPECT_EQ(c.obj.scan_script, nullptr);
  EXPECT_EQ(c.obj.arith_dc_upper[15], 1);
  EXPECT_EQ(c.obj.arith_ac_kx[0], 5);
  EXPECT_EQ(c.obj.jfif_major, 1);
  EXPECT_EQ(c.obj.jfif_minor, 1);
  EXPECT_EQ(c.obj.x_density, 1);
  EXPECT_EQ(c.obj.image_width, 16u) << "the image description is the caller's";
  // RGB input is stored as YCbCr with 2x2 luminance.
  EXPECT_EQ(c.obj.file_color_space, CS_YCC);
  EXPECT_TRUE(c.obj.emit_jfif);
  EXPECT_FALSE(c.obj.emit_adobe);
  EXPECT_EQ(c.obj.component_count, 3);
  EXPECT_EQ(c.obj.components[0].h_factor, 2);
  EXPECT_EQ(c.obj.components[0].v_factor, 2);
  // Later calls reuse the component array and the tables.
  jpeg_component* components = c.obj.components;
  jpeg_quant_table* luma = c.obj.quant_tables[0];
  jpeg_set_defaults(&c.obj);
  // Pointer equality shows that a second call fills the existing storage again. Code that holds
  // these pointers stays valid when defaults are set again.
  EXPECT_EQ(c.obj.components, components);
  EXPECT_EQ(c.obj.quant_tables[0], luma);
}

// One expected row per file color space. `table` is compared with the quantization, DC and AC
// slots alike, and array entries at or beyond `count` are never read.
struct layout_case {
  color_space space;
  int32_t count;
  bool jfif, adobe;
  int32_t id[4], h[4], v[4], table[4];
};

TEST(ColorSpace, ComponentLayouts) {
  const layout_case cases[] = {
      {CS_GRAY, 1, true, false, {1}, {1}, {1}, {0}},
      {CS_RGB, 3, false, true, {'R', 'G', 'B'}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}},
      {CS_YCC, 3, true, false, {1, 2, 3}, {2, 1, 1}, {2, 1, 1}, {0, 1, 1}},
      {CS_CMYK, 4, false, true, {'C', 'M', 'Y', 'K'}, {1, 1, 1, 1}, {1, 1, 1, 1}, {0, 0, 0, 0}},
      {CS_YCCK, 4, false, true, {1, 2, 3, 4}, {2, 1, 1, 2}, {2, 1, 1, 2}, {0, 1, 1, 0}},
  };
  // One compressor runs through all the cases, so each call must also undo what the last one set.
  // Going from YCC to CMYK, for example, must clear the JFIF flag and bring component 0 back from
  // 2x2 to 1x1.
  compressor c;
  jpeg_set_defaults(&c.obj);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.space);
    jpeg_set_colorspace(&c.obj, k.space);
    EXPECT_EQ(c.obj.file_color_space, k.space);
    EXPECT_EQ(c.obj.component_count, k.count);
    EXPECT_EQ(c.obj.emit_jfif != 0, k.jfif);
    EXPECT_EQ(c.obj.emit_adobe != 0, k.adobe);
    for (int i = 0; i < k.count; i++) {
      const jpeg_component& comp = c.obj.components[i];
      EXPECT_EQ(comp.id, k.id[i]);
      EXPECT_EQ(comp.h_factor, k.h[i]);
      EXPECT_EQ(comp.v_factor, k.v[i]);
      EXPECT_EQ(comp.quant_slot, k.table[i]);
      EXPECT_EQ(comp.dc_slot, k.table[i]);
      EXPECT_EQ(comp.ac_slot, k.table[i]);
    }
  }
  EXPECT_JPEG_ERROR_TEXT(jpeg_set_colorspace(&c.obj, static_cast<color_space>(6)), 10,
                         "Bogus JPEG colorspace");
}

TEST(ColorSpace, UnknownTakesInputChannels) {
  compressor c(CS_UNKNOWN, 5);
  jpeg_set_defaults(&c.obj);
  EXPECT_EQ(c.obj.component_count, 5);
  EXPECT_FALSE(c.obj.emit_jfif);
  EXPECT_FALSE(c.obj.emit_adobe);
  for (int i = 0; i < 5; i++) {
    // Identifiers count from 0 here, while the YCC and YCCK layouts count from 1.
    EXPECT_EQ(c.obj.components[i].id, i);
    EXPECT_EQ(c.obj.components[i].h_factor, 1);
    EXPECT_EQ(c.obj.components[i].quant_slot, 0);
  }
  // The channel count is read again on every call, so changing the field is enough to try the
  // limits. 11 and 0 are refused with the same message, and 10 is then accepted on the same
  // object.
  c.obj.input_channels = 11;
  EXPECT_JPEG_ERROR_TEXT(jpeg_set_colorspace(&c.obj, CS_UNKNOWN), 26,
                         "Too many color components: 11, max 10");
  c.obj.input_channels = 0;
  EXPECT_JPEG_ERROR(jpeg_set_colorspace(&c.obj, CS_UNKNOWN), 26);
  c.obj.input_channels = 10;
  jpeg_set_colorspace(&c.obj, CS_UNKNOWN);
  EXPECT_EQ(c.obj.component_count, 10);
}

TEST(ColorSpace, DefaultMapping) {
  const std::pair<color_space, color_space> cases[] = {
      {CS_GRAY, CS_GRAY}, {CS_RGB, CS_YCC},   {CS_YCC, CS_YCC},
      {CS_CMYK, CS_CMYK}, {CS_YCCK, CS_YCCK}, {CS_UNKNOWN, CS_UNKNOWN}};
  for (auto [in, file] : cases) {
    // Three channels are passed for every space, even gray and CMYK. The mapping depends on the
    // input color space alone, and jpeg_set_defaults does not object to a count that fails to
    // match it.
    compressor c(in, 3);
    jpeg_set_defaults(&c.obj);
    EXPECT_EQ(c.obj.file_color_space, file) << in;
  }
  compressor c(CS_GRAY, 3);
  const int32_t bogus = 17;  // as a C caller may store it
  // Copying the bytes stores the value without converting an out-of-range integer to the enum,
  // which C++ may leave undefined. It relies on the enum being as wide as int32_t.
  std::memcpy(&c.obj.input_color_space, &bogus, sizeof bogus);
  EXPECT_JPEG_ERROR_TEXT(jpeg_set_defaults(&c.obj), 9, "Bogus input colorspace");
}

// Without set_defaults the component array is made on demand.
TEST(ColorSpace, SetColorspaceBeforeDefaults) {
  compressor c;
  jpeg_set_colorspace(&c.obj, CS_CMYK);
  ASSERT_NE(c.obj.components, nullptr);
  EXPECT_EQ(c.obj.components[3].id, 'K');
}

// The order matters: the defaults choose a file space from the input, jpeg_set_colorspace replaces
// that choice, and the script is then built from the resulting components.
int scans_of(color_space in, int32_t channels, color_space file) {
  compressor c(in, channels);
  jpeg_set_defaults(&c.obj);
  jpeg_set_colorspace(&c.obj, file);
  jpeg_simple_progression(&c.obj);
  EXPECT_EQ(c.obj.scan_script, c.obj.generated_script);
  // The storage holds at least 10 entries even when the script is shorter, as with the 6 scans of
  // a gray image.
  EXPECT_GE(c.obj.generated_script_len, std::max(c.obj.scan_count, 10));
  return c.obj.scan_count;
}

// YCC has its own script of 10 scans. Otherwise up to four components share two DC scans and take
// four AC scans each, 2 + 4n, so RGB gives 14 and CMYK 18. Above four the DC scans are split too,
// giving 6n, so 5 components need 30.
TEST(SimpleProgression, ScanCounts) {
  EXPECT_EQ(scans_of(CS_RGB, 4, CS_YCC), 10);
  EXPECT_EQ(scans_of(CS_RGB, 4, CS_RGB), 14);
  EXPECT_EQ(scans_of(CS_GRAY, 1, CS_GRAY), 6);
  EXPECT_EQ(scans_of(CS_CMYK, 4, CS_CMYK), 18);
  EXPECT_EQ(scans_of(CS_UNKNOWN, 5, CS_UNKNOWN), 30);
  EXPECT_EQ(scans_of(CS_UNKNOWN, 10, CS_UNKNOWN), 60);
}

using scan_row = std::vector<int32_t>;  // components..., Ss, Se, Ah, Al

// Flattens the active script so that a whole script compares in one step. Row length is the
// component count plus 4, so {0, 1, 2, 0, 0, 0, 1} is a scan of three components with Ss 0, Se 0,
// Ah 0 and Al 1.
std::vector<scan_row> script_of(const jpeg_compressor& obj) {
  std::vector<scan_row> rows;
  for (int i = 0; i < obj.scan_count; i++) {
    const jpeg_scan_entry& e = obj.scan_script[i];
    scan_row row(e.component_indices, e.component_indices + e.component_count);
    row.insert(row.end(), {e.Ss, e.Se, e.Ah, e.Al});
    rows.push_back(row);
  }
  return rows;
}

TEST(SimpleProgression, YccScript) {
  compressor c;
  jpeg_set_defaults(&c.obj);
  jpeg_simple_progression(&c.obj);
  // The order of rows matters, because each refinement's Ah must equal the Al already sent for
  // those coefficients. Component 0 sends 1..5 and 6..63 at Al 2, then refines 2 to 1 and finally
  // 1 to 0. Only DC scans mix components, as progressive JPEG requires.
  const std::vector<scan_row> expected = {{0, 1, 2, 0, 0, 0, 1}, {0, 1, 5, 0, 2},  {2, 1, 63, 0, 1},
                                          {1, 1, 63, 0, 1},      {0, 6, 63, 0, 2}, {0, 1, 63, 2, 1},
                                          {0, 1, 2, 0, 0, 1, 0}, {2, 1, 63, 1, 0}, {1, 1, 63, 1, 0},
                                          {0, 1, 63, 1, 0}};
  EXPECT_EQ(script_of(c.obj), expected);
}

TEST(SimpleProgression, GeneralScripts) {
  compressor gray(CS_GRAY, 1);
  jpeg_set_defaults(&gray.obj);
  jpeg_simple_progression(&gray.obj);
  const std::vector<scan_row> expected_gray = {{0, 0, 0, 0, 1},  {0, 1, 5, 0, 2}, {0, 6, 63, 0, 2},
                                               {0, 1, 63, 2, 1}, {0, 0, 0, 1, 0}, {0, 1, 63, 1, 0}};
  EXPECT_EQ(script_of(gray.obj), expected_gray);

  // Five components do not fit one scan: the DC scans go one per component.
  compressor many(CS_UNKNOWN, 5);
  jpeg_set_defaults(&many.obj);
  jpeg_simple_progression(&many.obj);
  auto rows = script_of(many.obj);
  ASSERT_EQ(rows.size(), 30u);
  // The 30 rows form six blocks of five, one row per component within each block, so a block
  // starts at a multiple of 5. The DC refinement block starts at row 20, after the four blocks of
  // first passes and AC refinement.
  for (int i = 0; i < 5; i++) {
    // The extra parentheses keep the preprocessor from splitting the braced list into separate
    // macro arguments at its commas.
    EXPECT_EQ(rows[i], (scan_row{i, 0, 0, 0, 1}));
    EXPECT_EQ(rows[5 + i], (scan_row{i, 1, 5, 0, 2}));
    EXPECT_EQ(rows[20 + i], (scan_row{i, 0, 0, 1, 0}));
    EXPECT_EQ(rows[25 + i], (scan_row{i, 1, 63, 1, 0}));
  }
}

TEST(SimpleProgression, StorageIsReusedUntilOutgrown) {
  compressor c(CS_GRAY, 1);
  jpeg_set_defaults(&c.obj);
  jpeg_simple_progression(&c.obj);
  jpeg_scan_entry* first = c.obj.generated_script;
  // Gray needs only 6 scans but gets room for 10, which is why the switch to YCC below can keep
  // the same storage.
  EXPECT_EQ(c.obj.generated_script_len, 10);
  jpeg_set_colorspace(&c.obj, CS_YCC);
  jpeg_simple_progression(&c.obj);  // 10 scans fit
  EXPECT_EQ(c.obj.generated_script, first);
  jpeg_set_colorspace(&c.obj, CS_CMYK);
  jpeg_simple_progression(&c.obj);  // 18 do not
  EXPECT_NE(c.obj.generated_script, first);
  EXPECT_EQ(c.obj.generated_script_len, 18);
  // Defaults drop the active script but not the storage behind it, so a later
  // jpeg_simple_progression call can fill it again without allocating.
  jpeg_set_defaults(&c.obj);
  EXPECT_EQ(c.obj.generated_script_len, 18) << "defaults keep the storage";
  EXPECT_EQ(c.obj.scan_script, nullptr);
}

// Outside COMP_IDLE every call that tests the state raises message 20.
TEST(ParameterState, CallsOutsideIdle) {
  compressor c;
  jpeg_set_defaults(&c.obj);
  // The state is set by hand, so no sink or started image is needed. The arguments below are
  // otherwise valid, which leaves the state as the only cause of an error.
  c.obj.lifecycle_state = COMP_SCANNING;  // as after jpeg_start_compress
  EXPECT_JPEG_ERROR_TEXT(jpeg_set_defaults(&c.obj), 20,
                         "Improper call to JPEG library in state 101");
  EXPECT_JPEG_ERROR(jpeg_set_colorspace(&c.obj, CS_GRAY), 20);
  EXPECT_JPEG_ERROR(jpeg_default_colorspace(&c.obj), 20);
  EXPECT_JPEG_ERROR(jpeg_set_quality(&c.obj, 50, 1), 20);
  EXPECT_JPEG_ERROR(jpeg_set_linear_quality(&c.obj, 50, 1), 20);
  EXPECT_JPEG_ERROR(jpeg_add_quant_table(&c.obj, 0, tessera::luma_quant_base, 50, 1), 20);
  EXPECT_JPEG_ERROR(jpeg_simple_progression(&c.obj), 20);
  // This function takes no compressor, so it works in any state.
  EXPECT_EQ(jpeg_quality_scaling(75), 50);
  // The idle state is put back before the destructor runs, so that jpeg_destroy_compress does not
  // see a scan that was never started.
  c.obj.lifecycle_state = COMP_IDLE;
}

}  // namespace
