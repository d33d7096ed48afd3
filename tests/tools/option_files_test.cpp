// Option files and option strings: table files with comments, scan scripts
// (valid and malformed), table-slot and sampling-factor lists, keywords.
#include "option_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "frame/lifecycle.h"
#include "support/test_errors.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Checks the option-file loaders and list parsers against a compressor object that GoogleTest
// builds afresh for each fixture test. For the loaders, write_file puts text on disk, the loader
// reads it into obj, and the test inspects quant_tables or scan_script directly; the list parsers
// take their string as it is and fill components. Failures are judged by the return value together
// with the exact text captured from stderr. The keyword and stream tests need no object, so they
// are plain tests without the fixture.
struct OptionFiles : testing::Test {
  tessera_test::test_error_handler errors;
  jpeg_compressor obj{};

  void SetUp() override {
    // Installed before init_object, so that an error raised during creation already has a handler
    // to go to.
    obj.error_handler = errors.get();
    // Created through the frame alone: these routines only need the
    // parameter calls, not the compression pipeline.
    ASSERT_TRUE(tessera::init_object(reinterpret_cast<jpeg_object_header*>(&obj), LIBRARY_VERSION,
                                     sizeof(obj), sizeof(obj), false));
    // Set by hand because only the frame was initialised; the state, color space and channel count
    // must be in place before jpeg_set_defaults, which derives its settings from them.
    obj.lifecycle_state = COMP_IDLE;
    obj.input_color_space = CS_RGB;
    obj.input_channels = 4;
    jpeg_set_defaults(&obj);
  }
  // Runs even when a fatal assertion ends the test body early, so the object's memory is released
  // either way.
  void TearDown() override { jpeg_destroy(reinterpret_cast<jpeg_object_header*>(&obj)); }

  // The process id keeps test processes running in parallel from overwriting each other's files.
  // The stream is a temporary, closed at the end of its statement, so the text is on disk before
  // the path is returned.
  std::string write_file(const std::string& name, const std::string& text) {
    std::string path = testing::TempDir() + "tessera_opt_" + std::to_string(getpid()) + "_" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
};

// The separator also follows the last number, so results can be joined directly: numbers(1, 2) +
// numbers(3, 1) gives "1 2 3 ".
std::string numbers(int first, int count, const char* separator = " ") {
  std::string text;
  for (int i = 0; i < count; i++) text += std::to_string(first + i) + separator;
  return text;
}

TEST(MatchKeyword, AbbreviationsAndCase) {
  struct row {
    const char* text;
    const char* keyword;
    // Fewest characters an abbreviation must have: "q" matches with 1 but not with 2. Length alone
    // is not enough, as "quant" departs from "quality" at its fourth letter.
    int min;
    bool expected;
  } rows[] = {
      {"QUAL", "quality", 2, true},    {"quant", "quality", 2, false},
      {"Qual", "quality", 1, true},    {"q", "quality", 1, true},
      {"q", "quality", 2, false},      {"qualityx", "quality", 1, false},
      {"quality", "quality", 7, true}, {"", "quality", 0, true},
      {"", "quality", 1, false},       {"qUaLiTy", "quality", 3, true},
  };
  for (const row& r : rows)
    EXPECT_EQ(tessera::match_keyword(r.text, r.keyword, r.min), r.expected)
        << r.text << " vs " << r.keyword << " min " << r.min;
}

TEST_F(OptionFiles, TableFileWithCommentsLoadsSlotZero) {
  // A comment between two numbers, and one starting right after a digit,
  // which ends that number there.
  std::string text = numbers(1, 10) + "# ten numbers so far 99 98\n" + numbers(11, 20) +
                     "31#x 5\n" + numbers(32, 33);
  // The pieces hold 10 + 20 + 1 + 33 = 64 numbers, exactly one table. If a number inside a comment
  // were read, the later values would shift and the count would be wrong.
  std::string path = write_file("qt_comments", text);
  ASSERT_TRUE(tessera::load_quant_table_file(&obj, path.c_str(), 100, false));
  for (int i = 0; i < 64; i++) EXPECT_EQ(obj.quant_tables[0]->values[i], i + 1) << i;
}

TEST_F(OptionFiles, TableFileScalesLikeStandardTables) {
  // Two tables in one file go to slots 0 and 1 in order; the second is separated by tabs.
  std::string path = write_file("qt_scaled", numbers(1, 64) + "\n" + numbers(100, 64, "\t"));
  ASSERT_TRUE(tessera::load_quant_table_file(&obj, path.c_str(), 50, true));
  EXPECT_EQ(obj.quant_tables[0]->values[0], 1);   // (1*50+50)/100
  EXPECT_EQ(obj.quant_tables[0]->values[2], 2);   // (3*50+50)/100
  EXPECT_EQ(obj.quant_tables[1]->values[0], 50);  // (100*50+50)/100
}

TEST_F(OptionFiles, TableFileFailures) {
  struct row {
    const char* name;
    std::string text;
    const char* message;
    // Tables already stored when the error is found; they stay in place. "word" fails only after
    // 64 good numbers, so slot 0 has changed, while "short" ends one number early and stores
    // nothing.
    int tables_kept;
  } rows[] = {
      {"word", numbers(7, 64) + " oops", "Non-numeric data in file %s\n", 1},
      {"short", numbers(1, 63), "Invalid table data in file %s\n", 0},
      {"five", numbers(1, 64 * 5), "Too many tables in file %s\n", 4},
      {"signed", "-3 " + numbers(1, 63), "Non-numeric data in file %s\n", 0},
  };
  for (const row& r : rows) {
    // Restores the default tables that an earlier row may have replaced, so that before is a
    // default value in each row.
    jpeg_set_defaults(&obj);
    uint16_t before = obj.quant_tables[0]->values[0];
    std::string path = write_file(std::string("qt_") + r.name, r.text);
    // GoogleTest allows one stderr capture at a time, so each CaptureStderr must be paired with a
    // GetCapturedStderr before the next.
    CaptureStderr();
    EXPECT_FALSE(tessera::load_quant_table_file(&obj, path.c_str(), 100, false)) << r.name;
    char expected[512];
    std::snprintf(expected, sizeof(expected), r.message, path.c_str());
    EXPECT_EQ(GetCapturedStderr(), expected) << r.name;
    if (r.tables_kept > 0) {
      EXPECT_NE(obj.quant_tables[0]->values[0], before) << r.name;
    } else {
      EXPECT_EQ(obj.quant_tables[0]->values[0], before) << r.name;
    }
    if (r.tables_kept == 4) {
      // The fourth table starts after 3 * 64 numbers, at 193; the fifth is refused without undoing
      // the first four.
      EXPECT_EQ(obj.quant_tables[3]->values[0], 64 * 3 + 1);
    }
  }
}

TEST_F(OptionFiles, TableFileMissingOrEmpty) {
  CaptureStderr();
  EXPECT_FALSE(tessera::load_quant_table_file(&obj, "/nonexistent/qt.txt", 100, false));
  EXPECT_EQ(GetCapturedStderr(), "Can't open table file /nonexistent/qt.txt\n");
  uint16_t before = obj.quant_tables[0]->values[5];
  // No numbers at all counts as success with zero tables, unlike a table that breaks off partway.
  std::string path = write_file("qt_empty", "  # only a comment\n\n");
  EXPECT_TRUE(tessera::load_quant_table_file(&obj, path.c_str(), 100, false));
  EXPECT_EQ(obj.quant_tables[0]->values[5], before);
}

TEST_F(OptionFiles, TableFileHugeNumbersSaturate) {
  // The first number has 26 digits, too many for a 64-bit integer, and must end at 32767 instead
  // of wrapping. The next is 1, which scales normally: (1*5000+50)/100 = 50.
  std::string path = write_file("qt_huge", "99999999999999999999999999 " + numbers(1, 63));
  ASSERT_TRUE(tessera::load_quant_table_file(&obj, path.c_str(), 5000, false));
  EXPECT_EQ(obj.quant_tables[0]->values[0], 32767);
  EXPECT_EQ(obj.quant_tables[0]->values[1], 50);
}

TEST_F(OptionFiles, ScanScriptEntries) {
  // Four numbers after the colon are Ss, Se, Ah and Al in that order, so "0: 1 5 0 2" is component
  // 0, coefficients 1 to 5, Ah 0, Al 2.
  std::string path = write_file("scans_ok", "# DC first\n0 1 2: 0 0 0 1;\n0: 1 5 0 2;\n1,2;  2");
  ASSERT_TRUE(tessera::load_scan_script_file(&obj, path.c_str()));
  ASSERT_EQ(obj.scan_count, 4);
  const jpeg_scan_entry* s = obj.scan_script;
  EXPECT_EQ(s[0].component_count, 3);
  EXPECT_EQ(s[0].component_indices[2], 2);
  EXPECT_EQ(s[0].Ss, 0);
  EXPECT_EQ(s[0].Se, 0);
  EXPECT_EQ(s[0].Ah, 0);
  EXPECT_EQ(s[0].Al, 1);
  EXPECT_EQ(s[1].component_count, 1);
  EXPECT_EQ(s[1].component_indices[0], 0);
  EXPECT_EQ(s[1].Ss, 1);
  EXPECT_EQ(s[1].Se, 5);
  EXPECT_EQ(s[1].Al, 2);
  // Commas separate indices; an entry without ':' is a sequential scan.
  EXPECT_EQ(s[2].component_count, 2);
  EXPECT_EQ(s[2].component_indices[1], 2);
  EXPECT_EQ(s[2].Se, 63);
  EXPECT_EQ(s[3].component_count, 1);  // the last entry may end at end of file
  EXPECT_EQ(s[3].component_indices[0], 2);
}

TEST_F(OptionFiles, ScanScriptFailures) {
  struct row {
    const char* name;
    std::string text;
    // The message depends on where reading stops: an entry that does not begin with a number is
    // "Non-numeric data", while trouble after its first number is an invalid format. In "start"
    // the second entry is a bare semicolon.
    const char* message;
  } rows[] = {
      {"five", "0 1 2 3 4;", "Too many components in one scan in file %s\n"},
      {"three", "0: 1 5 0;", "Invalid scan entry format in file %s\n"},
      {"five_params", "0: 1 5 0 2 3;", "Invalid scan entry format in file %s\n"},
      {"colon_end", "0 1:", "Invalid scan entry format in file %s\n"},
      {"letter", "0 1 x;", "Invalid scan entry format in file %s\n"},
      {"start", "0;\n;", "Non-numeric data in file %s\n"},
      {"word", "zero;", "Non-numeric data in file %s\n"},
  };
  for (const row& r : rows) {
    const jpeg_scan_entry* before = obj.scan_script;
    std::string path = write_file(std::string("scans_") + r.name, r.text);
    CaptureStderr();
    EXPECT_FALSE(tessera::load_scan_script_file(&obj, path.c_str())) << r.name;
    char expected[512];
    std::snprintf(expected, sizeof(expected), r.message, path.c_str());
    EXPECT_EQ(GetCapturedStderr(), expected) << r.name;
    // A failed load leaves the old script pointer in place, even in "start", where the first entry
    // was valid.
    EXPECT_EQ(obj.scan_script, before) << r.name;
  }
}

TEST_F(OptionFiles, ScanScriptLimitsAndEmptyFile) {
  std::string hundred;
  for (int i = 0; i < 100; i++) hundred += "0;\n";
  std::string path = write_file("scans_100", hundred);
  ASSERT_TRUE(tessera::load_scan_script_file(&obj, path.c_str()));
  EXPECT_EQ(obj.scan_count, 100);

  // One entry past the limit: 100 scans load, the 101st makes the whole file fail.
  path = write_file("scans_101", hundred + "1;");
  CaptureStderr();
  EXPECT_FALSE(tessera::load_scan_script_file(&obj, path.c_str()));
  EXPECT_EQ(GetCapturedStderr(), "Too many scans defined in file " + path + "\n");

  path = write_file("scans_empty", "# nothing\n");
  const jpeg_scan_entry* before = obj.scan_script;
  // A file without entries succeeds and keeps the script already installed.
  EXPECT_TRUE(tessera::load_scan_script_file(&obj, path.c_str()));
  EXPECT_EQ(obj.scan_script, before);

  CaptureStderr();
  EXPECT_FALSE(tessera::load_scan_script_file(&obj, "/nonexistent/scans"));
  EXPECT_EQ(GetCapturedStderr(), "Can't open scan definition file /nonexistent/scans\n");
}

TEST_F(OptionFiles, TableSlotLists) {
  // The last slot listed carries on to the remaining components, so "0,1" gives 0, 1, 1 and so on.
  ASSERT_TRUE(tessera::parse_table_slots(&obj, "0,1"));
  EXPECT_EQ(obj.components[0].quant_slot, 0);
  for (int c = 1; c < MAX_COMPONENTS; c++) EXPECT_EQ(obj.components[c].quant_slot, 1) << c;

  // A trailing comma is accepted and adds no entry; 3 is still the value that repeats.
  ASSERT_TRUE(tessera::parse_table_slots(&obj, "2,0,3,"));
  EXPECT_EQ(obj.components[0].quant_slot, 2);
  EXPECT_EQ(obj.components[2].quant_slot, 3);
  EXPECT_EQ(obj.components[9].quant_slot, 3);

  // With nothing listed there is no value to repeat, and slot 0 is used.
  ASSERT_TRUE(tessera::parse_table_slots(&obj, ""));
  EXPECT_EQ(obj.components[4].quant_slot, 0);

  CaptureStderr();
  EXPECT_FALSE(tessera::parse_table_slots(&obj, "4"));
  EXPECT_EQ(GetCapturedStderr(), "JPEG quantization tables are numbered 0..3\n");
  // Syntax errors fail without a message; only a slot number out of range prints one. A space
  // before the comma counts as a syntax error.
  for (const char* bad : {"x", "1;2", "1,a", "1 ,2"}) {
    CaptureStderr();
    EXPECT_FALSE(tessera::parse_table_slots(&obj, bad)) << bad;
    EXPECT_EQ(GetCapturedStderr(), "") << bad;
  }
}

TEST_F(OptionFiles, SamplingFactorLists) {
  ASSERT_TRUE(tessera::parse_sampling_factors(&obj, "2x2"));
  EXPECT_EQ(obj.components[0].h_factor, 2);
  EXPECT_EQ(obj.components[0].v_factor, 2);
  // Components not listed get 1x1, unlike table slots, where the last value repeats.
  for (int c = 1; c < MAX_COMPONENTS; c++) {
    EXPECT_EQ(obj.components[c].h_factor, 1) << c;
    EXPECT_EQ(obj.components[c].v_factor, 1) << c;
  }
  ASSERT_TRUE(tessera::parse_sampling_factors(&obj, "2X1,1x2,4x4"));
  EXPECT_EQ(obj.components[0].h_factor, 2);
  EXPECT_EQ(obj.components[0].v_factor, 1);
  EXPECT_EQ(obj.components[1].v_factor, 2);
  EXPECT_EQ(obj.components[2].h_factor, 4);

  // Malformed lists fail silently, including one whose first pair is good, such as "2x2,1".
  for (const char* bad : {"2x2,1", "2", "2y2", "2x", "2x2;1x1"}) {
    CaptureStderr();
    EXPECT_FALSE(tessera::parse_sampling_factors(&obj, bad)) << bad;
    EXPECT_EQ(GetCapturedStderr(), "") << bad;
  }
  // Well-formed pairs with a factor outside 1..4 do print a message, wherever in the list the pair
  // stands.
  for (const char* range : {"5x1", "1x0", "2x2,0x1"}) {
    CaptureStderr();
    EXPECT_FALSE(tessera::parse_sampling_factors(&obj, range)) << range;
    EXPECT_EQ(GetCapturedStderr(), "JPEG sampling factors must be 1..4\n") << range;
  }
}

TEST(UntranslatedStreams, ReturnTheStandardStreams) {
  // Compares the pointers: the very stream objects of the C library must come back, not new ones
  // opened on the same descriptors.
  EXPECT_EQ(tessera::untranslated_stdin(), stdin);
  EXPECT_EQ(tessera::untranslated_stdout(), stdout);
}

}  // namespace
