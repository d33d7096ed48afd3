// The tool's reading of ICC profiles: the description of a text ('desc')
// or Unicode ('mluc') tag, the color space, and hostile profiles whose
// offsets point anywhere (they give "" and are never read past their end).
#include "imagefile/icc_description.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/segment_edit.h"

namespace tessera_test {
namespace {

void put32(std::vector<uint8_t>& p, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) p[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

// A header and one 'desc' tag holding an 'mluc' record of `text` in UTF-16BE.
std::vector<uint8_t> mluc_profile(const std::u16string& text) {
  std::vector<uint8_t> p(144, 0);
  std::memcpy(&p[16], "RGB ", 4);
  std::memcpy(&p[36], "acsp", 4);
  put32(p, 128, 1);
  std::memcpy(&p[132], "desc", 4);
  put32(p, 136, 144);
  std::vector<uint8_t> tag(28, 0);
  std::memcpy(&tag[0], "mluc", 4);
  put32(tag, 8, 1);    // one record
  put32(tag, 12, 12);  // record size
  std::memcpy(&tag[16], "enUS", 4);
  put32(tag, 20, uint32_t(text.size() * 2));
  put32(tag, 24, 28);  // text right after the record
  for (char16_t c : text) {
    tag.push_back(uint8_t(c >> 8));
    tag.push_back(uint8_t(c));
  }
  put32(p, 140, uint32_t(tag.size()));
  p.insert(p.end(), tag.begin(), tag.end());
  return p;
}

TEST(IccDescription, ReadsTextAndUnicodeDescriptions) {
  EXPECT_EQ(tessera_tool::icc_description(icc_profile_described("sRGB IEC61966-2.1", "RGB ")),
            "sRGB IEC61966-2.1");
  EXPECT_EQ(tessera_tool::icc_description(mluc_profile(u"Display P3")), "Display P3");
  // Outside ASCII and control characters are shown as '?', long text is cut.
  EXPECT_EQ(tessera_tool::icc_description(mluc_profile(u"caf\u00e9\n")), "caf??");
  const std::string long_text(200, 'x');
  EXPECT_EQ(tessera_tool::icc_description(icc_profile_described(long_text, "RGB ")).size(), 80u);
}

TEST(IccDescription, ColorSpaceDecidesWhetherTheProfileFits) {
  const std::vector<uint8_t> rgb = icc_profile_described("a", "RGB ");
  const std::vector<uint8_t> gray = icc_profile_described("a", "GRAY");
  EXPECT_TRUE(tessera_tool::icc_fits_components(rgb, 3));
  EXPECT_FALSE(tessera_tool::icc_fits_components(rgb, 1));
  EXPECT_TRUE(tessera_tool::icc_fits_components(gray, 1));
  EXPECT_FALSE(tessera_tool::icc_fits_components(gray, 4));
  EXPECT_FALSE(tessera_tool::icc_fits_components({1, 2, 3}, 3));
}

TEST(IccDescription, HostileOffsetsGiveNothing) {
  struct edit {
    const char* name;
    void (*apply)(std::vector<uint8_t>& p);
  };
  const edit edits[] = {
      {"tag_count_huge", [](std::vector<uint8_t>& p) { put32(p, 128, 0xFFFFFFFF), p.resize(150); }},
      {"tag_offset_past_end", [](std::vector<uint8_t>& p) { put32(p, 136, 0xFFFFFFF0); }},
      {"tag_size_wraps", [](std::vector<uint8_t>& p) { put32(p, 140, 0xFFFFFFFF); }},
      {"text_longer_than_tag", [](std::vector<uint8_t>& p) { put32(p, 144 + 8, 100000); }},
      {"cut_in_the_table", [](std::vector<uint8_t>& p) { p.resize(135); }},
      {"cut_in_the_header", [](std::vector<uint8_t>& p) { p.resize(100); }},
      {"unknown_tag_type", [](std::vector<uint8_t>& p) { std::memcpy(&p[144], "text", 4); }},
  };
  for (const edit& e : edits) {
    std::vector<uint8_t> p = icc_profile_described("fine", "RGB ");
    e.apply(p);
    EXPECT_EQ(tessera_tool::icc_description(p), "") << e.name;
  }
  std::vector<uint8_t> m = mluc_profile(u"ok");
  put32(m, 144 + 24, 0xFFFFFFF0);  // Unicode text far outside the tag
  EXPECT_EQ(tessera_tool::icc_description(m), "");
}

}  // namespace
}  // namespace tessera_test
