// Composing messages, warning counting, trace levels and reset.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "frame/errors.h"
#include "frame/message_table.h"
#include "support/test_errors.h"

namespace {

using tessera::msg;

// A bare object whose handler is the standard one with write_message
// captured, so the standard on_message logic is what is tested.
struct captured_object {
  jpeg_object_header obj{};
  // Zeroed first because jpeg_std_error leaves message_params as it finds them, which StdError
  // checks below.
  jpeg_error_handler handler{};
  std::vector<std::string> lines;

  captured_object() {
    obj.error_handler = jpeg_std_error(&handler);
    // The replacement write_message is a plain function pointer and can capture nothing, so it
    // finds its captured_object through user_context.
    obj.user_context = this;
    handler.write_message = [](jpeg_object_header* o) {
      static_cast<captured_object*>(o->user_context)->lines.push_back(tessera_test::composed_text(o));
    };
  }
  // A copy's obj would still point at the original's handler and context, so its messages would
  // land in the original's lines.
  captured_object(const captured_object&) = delete;
  // Sets only the code and formats it directly: on_message is not involved, so neither lines nor
  // warning_count changes, and the parameters are whatever an earlier step left in message_params.
  std::string compose(int32_t code) {
    handler.message_code = code;
    return tessera_test::composed_text(&obj);
  }
};

TEST(ComposeMessage, FallsBackToBogusCodeText) {
  captured_object c;
  EXPECT_EQ(c.compose(0), "Bogus message code 0");
  // Taken from the constant, so the check stays one past the end when messages are added.
  const int32_t past_end = tessera::kLastMessageCode + 1;
  EXPECT_EQ(c.compose(past_end), "Bogus message code " + std::to_string(past_end));
  EXPECT_EQ(c.compose(-5), "Bogus message code -5");
}

TEST(ComposeMessage, FillsIntParametersInOrder) {
  captured_object c;
  tessera::set_message(&c.obj, msg::wrong_version, {62, 61});
  EXPECT_EQ(tessera_test::composed_text(&c.obj),
            "Wrong JPEG library version: library is 62, caller expects 61");
  tessera::set_message(&c.obj, msg::not_a_jpeg, {0x12, 0xab});
  EXPECT_EQ(tessera_test::composed_text(&c.obj), "Not a JPEG file: starts with 0x12 0xab");
  // The parameters are signed but this text prints them unsigned: -1 becomes 2^32 - 1 =
  // 4294967295.
  tessera::set_message(&c.obj, msg::struct_size_mismatch, {-1, 600});
  EXPECT_EQ(tessera_test::composed_text(&c.obj),
            "JPEG parameter struct mismatch: library thinks size is 4294967295, caller expects 600");
}

TEST(ComposeMessage, StringParameterWhenFirstConversionIsS) {
  captured_object c;
  tessera::set_message_text(&c.obj, msg::temp_file_create, "/tmp/x");
  EXPECT_EQ(tessera_test::composed_text(&c.obj), "Failed to create temporary file /tmp/x");
  // A string that fills all 80 bytes is not read past.
  std::memset(c.handler.message_params.s, 'a', sizeof(c.handler.message_params.s));
  // The code is still the one set_message_text stored. The memset left no terminating zero in s,
  // so the composer itself has to stop after 80 characters.
  EXPECT_EQ(tessera_test::composed_text(&c.obj),
            "Failed to create temporary file " + std::string(80, 'a'));
}

TEST(ComposeMessage, AddonTable) {
  captured_object c;
  static const char* const addon[] = {"first %d", "second %d", "third"};
  c.handler.addon_table = addon;
  // Both ends of the add-on range are inclusive and the index is the code minus the first code:
  // 1001 picks addon[1], which prints i[0] as "second 7", while 1003 is outside and falls back to
  // the bogus text.
  c.handler.first_addon_code = 1000;
  c.handler.last_addon_code = 1002;
  c.handler.message_params.i[0] = 7;
  EXPECT_EQ(c.compose(1001), "second 7");
  EXPECT_EQ(c.compose(1002), "third");
  EXPECT_EQ(c.compose(1003), "Bogus message code 1003");
  // Library codes still come from the library table.
  EXPECT_EQ(c.compose(85), "End Of Image");
}

TEST(ComposeMessage, LongAddonTextIsCut) {
  captured_object c;
  // Must be defined before addon, which keeps a pointer into its characters.
  static const std::string long_text(300, 'x');
  static const char* const addon[] = {long_text.c_str()};
  c.handler.addon_table = addon;
  c.handler.first_addon_code = 2000;
  c.handler.last_addon_code = 2000;
  // Of 300 characters 199 are kept, so the text and its terminating zero take 200 bytes.
  EXPECT_EQ(c.compose(2000), std::string(199, 'x'));
}

// Texts are pinned by number, so a message inserted in the middle shifts the later ones and fails
// here. A null entry follows the last code, 144, and the loop shows there are no gaps before it.
TEST(MessageTable, ExactSpacingAndEnd) {
  captured_object c;
  const char* const* table = c.handler.message_table;
  EXPECT_EQ(c.handler.last_message_code, 144);
  EXPECT_EQ(table[145], nullptr);
  EXPECT_STREQ(table[86], "        %3d %3d %3d %3d %3d %3d %3d %3d");
  EXPECT_STREQ(table[93], "        %4u %4u %4u %4u %4u %4u %4u %4u");
  EXPECT_STREQ(table[90], "    with %d x %d thumbnail image");
  EXPECT_STREQ(table[101], "    Component %d: %dhx%dv q=%d");
  EXPECT_STREQ(table[104], "    Component %d: dc=%d ac=%d");
  EXPECT_STREQ(table[105], "  Ss=%d, Se=%d, Ah=%d, Al=%d");
  EXPECT_STREQ(table[81], "Define Quantization Table %d  precision %d");
  EXPECT_STREQ(table[87], "JFIF APP0 marker: version %d.%02d, density %dx%d  %d");
  EXPECT_STREQ(table[123], "Application transferred too many scanlines");
  EXPECT_STREQ(table[124], "Memory limit exceeded: %s");
  EXPECT_STREQ(table[128], "Corrupt JPEG data: bad arithmetic code");
  EXPECT_STREQ(table[131], "Work limit exceeded: %s");
  EXPECT_STREQ(table[140], "Effort level %d is not in 0..%d");
  EXPECT_STREQ(table[142], "Image with %d-bit samples: read its rows with tessera_read_scanlines16");
  for (int code = 0; code <= 144; ++code) EXPECT_NE(table[code], nullptr) << code;
}

TEST(OnMessage, OnlyFirstWarningWrittenAllCounted) {
  captured_object c;
  // At trace depth 0 the first warning is written and the other two only raise the count; at depth
  // 3, below, all three are written.
  for (int i = 0; i < 3; ++i) tessera::warn(&c.obj, msg::bad_huff_code);
  EXPECT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.handler.warning_count, 3);

  captured_object deep;
  deep.handler.trace_depth = 3;
  for (int i = 0; i < 3; ++i) tessera::warn(&deep.obj, msg::bad_huff_code);
  EXPECT_EQ(deep.lines.size(), 3u);
  EXPECT_EQ(deep.handler.warning_count, 3);
}

// A trace is written when its level does not exceed trace_depth: level 1 is silent at depth 0,
// level 0 is written there, and level 2 needs the depth of 2 set below. Traces leave warning_count
// alone.
TEST(OnMessage, TraceLevelsAgainstDepth) {
  captured_object c;
  tessera::trace(&c.obj, 1, msg::trace_eoi);
  EXPECT_TRUE(c.lines.empty());
  EXPECT_EQ(c.handler.warning_count, 0);
  tessera::trace(&c.obj, 0, msg::tables_too_coarse);
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.lines[0], "Caution: quantization tables are too coarse for baseline JPEG");
  c.handler.trace_depth = 2;
  tessera::trace(&c.obj, 2, msg::trace_quant_values, 1, 2, 3, 4, 5, 6, 7, 8);
  ASSERT_EQ(c.lines.size(), 2u);
  // Eight leading spaces plus a four-wide column put eleven spaces before the 1; the three-wide
  // Huffman columns below give ten.
  EXPECT_EQ(c.lines[1], "           1    2    3    4    5    6    7    8");
  tessera::trace(&c.obj, 2, msg::trace_huff_bits, 1, 2, 3, 4, 5, 6, 7, 8);
  ASSERT_EQ(c.lines.size(), 3u);
  EXPECT_EQ(c.lines[2], "          1   2   3   4   5   6   7   8");
}

TEST(OnMessage, ResetWritesNextWarningAgain) {
  captured_object c;
  tessera::warn(&c.obj, msg::premature_eof);
  tessera::warn(&c.obj, msg::premature_eof);
  EXPECT_EQ(c.lines.size(), 1u);
  // With the count back at 0 the next warning is again the first, so it is written. The captured
  // lines are kept, which makes it lines[1].
  c.handler.reset(&c.obj);
  EXPECT_EQ(c.handler.warning_count, 0);
  EXPECT_EQ(c.handler.message_code, 0);
  tessera::warn(&c.obj, msg::premature_eof);
  EXPECT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[1], "Premature end of JPEG file");
}

TEST(StdError, SetsDefaultsAndReturnsHandler) {
  jpeg_error_handler h;
  // Filled with a nonzero pattern so that a default jpeg_std_error forgot to set would show up
  // instead of passing as zero.
  std::memset(static_cast<void*>(&h), 0x5a, sizeof(h));
  const jpeg_message_params before = h.message_params;
  EXPECT_EQ(jpeg_std_error(&h), &h);
  EXPECT_EQ(h.trace_depth, 0);
  EXPECT_EQ(h.warning_count, 0);
  EXPECT_EQ(h.message_code, 0);
  EXPECT_EQ(h.addon_table, nullptr);
  EXPECT_EQ(h.first_addon_code, 0);
  EXPECT_EQ(h.last_addon_code, 0);
  EXPECT_EQ(std::memcmp(&before, &h.message_params, sizeof(before)), 0);
}

// The standard fatal handler writes the message, destroys the object and
// exits with status 1.
TEST(StdErrorDeathTest, FatalWritesAndExits) {
  // The threadsafe style runs the test binary afresh for the child process instead of continuing
  // from the fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // write_message is not replaced here, since the expected text is matched against what the child
  // prints to stderr.
  EXPECT_EXIT(
      {
        jpeg_object_header obj{};
        jpeg_error_handler h;
        obj.error_handler = jpeg_std_error(&h);
        tessera::raise_error(&obj, msg::bad_state, 205);
      },
      testing::ExitedWithCode(1), "Improper call to JPEG library in state 205");
}

}  // namespace
