// Transforms and Exif orientation: the composition of transforms matches
// applying them one after the other to pixels; each orientation's upright
// transform undoes the layout Exif describes; and lossless transforms of a
// tagged photo rewrite the tag so that a viewer shows the right picture.
#include "transcode/exif_update.h"

#include <gtest/gtest.h>

#include <ostream>

#include "support/encode_harness.h"
#include "support/segment_edit.h"
#include "support/transcode_harness.h"
#include "support/transform_oracle.h"

namespace tessera_test {
namespace {

// A tiny image of distinct values, to follow pixels through transforms.
struct grid {
  uint32_t w = 0, h = 0;
  std::vector<int> v;
  int at(uint32_t x, uint32_t y) const { return v[y * w + x]; }
  bool operator==(const grid&) const = default;
};

grid numbered(uint32_t w, uint32_t h) {
  grid g{w, h, {}};
  for (uint32_t i = 0; i < w * h; i++) g.v.push_back(int(i));
  return g;
}

// Each transform by its plain definition: out(x, y) = in(source x, y).
grid apply(transform_kind t, const grid& in) {
  const bool swap = transform_transposes(t);
  grid out{swap ? in.h : in.w, swap ? in.w : in.h, {}};
  for (uint32_t y = 0; y < out.h; y++) {
    for (uint32_t x = 0; x < out.w; x++) {
      const auto [sx, sy] = transform_source(t, in.w, in.h, x, y);
      out.v.push_back(in.at(sx, sy));
    }
  }
  return out;
}

const transform_kind kAll[8] = {TRANSFORM_NONE,       TRANSFORM_MIRROR_H,   TRANSFORM_MIRROR_V,
                                TRANSFORM_TRANSPOSE,  TRANSFORM_TRANSVERSE, TRANSFORM_ROTATE_90,
                                TRANSFORM_ROTATE_180, TRANSFORM_ROTATE_270};

TEST(TransformGroup, ComposeMatchesApplyingInTurnAndInverseUndoes) {
  const grid g = numbered(3, 2);
  for (transform_kind a : kAll) {
    EXPECT_EQ(apply(tessera::inverse_transform(a), apply(a, g)), g) << a;
    for (transform_kind b : kAll)
      EXPECT_EQ(apply(tessera_compose_transforms(a, b), g), apply(b, apply(a, g))) << a << "," << b;
  }
}

// The stored layout of an upright picture under each Exif orientation, by
// the tag's own wording: where stored row 0 and stored column 0 lie.
grid stored_for(int orientation, const grid& up) {
  const bool rows_are_columns = orientation >= 5;
  grid s{rows_are_columns ? up.h : up.w, rows_are_columns ? up.w : up.h, {}};
  for (uint32_t r = 0; r < s.h; r++) {
    for (uint32_t c = 0; c < s.w; c++) {
      uint32_t x = c, y = r;
      switch (orientation) {
        case 2:
          x = up.w - 1 - c;
          break;  // row 0 top, column 0 right
        case 3:
          x = up.w - 1 - c;
          y = up.h - 1 - r;
          break;  // bottom, right
        case 4:
          y = up.h - 1 - r;
          break;  // bottom, left
        case 5:
          x = r;
          y = c;
          break;  // row 0 left, column 0 top
        case 6:
          x = up.w - 1 - r;
          y = c;
          break;  // right, top
        case 7:
          x = up.w - 1 - r;
          y = up.h - 1 - c;
          break;  // right, bottom
        case 8:
          x = r;
          y = up.h - 1 - c;
          break;  // left, bottom
        default:
          break;
      }
      s.v.push_back(up.at(x, y));
    }
  }
  return s;
}

TEST(TransformGroup, OrientationTransformTurnsEachExifLayoutUpright) {
  const grid up = numbered(4, 3);
  for (int o = 1; o <= 8; o++)
    EXPECT_EQ(apply(tessera_orientation_transform(o), stored_for(o, up)), up) << o;
  EXPECT_EQ(tessera_orientation_transform(0), TRANSFORM_NONE);
  EXPECT_EQ(tessera_orientation_transform(9), TRANSFORM_NONE);
}

// ---- Through real datastreams ----

// 64 x 48 in 4:2:0: whole iMCUs both ways, so every transform is exact and
// coefficient images can be compared for equality.
const std::vector<uint8_t>& upright_jpeg() {
  static const std::vector<uint8_t> jpeg = compress_image(synthetic_bgrx(64, 48), {});
  return jpeg;
}

bool same_coefficients(const coef_image& a, const coef_image& b) {
  if (a.width != b.width || a.height != b.height || a.components.size() != b.components.size())
    return false;
  for (size_t c = 0; c < a.components.size(); c++) {
    if (a.components[c].coefs != b.components[c].coefs) return false;
    if (a.components[c].quant != b.components[c].quant) return false;
  }
  return true;
}

const jpeg_segment* exif_segment(const std::vector<uint8_t>& jpeg) {
  static split_jpeg parts;
  parts = split_segments(jpeg);
  for (const jpeg_segment& s : parts.segments)
    if (s.marker == 0xE1) return &s;
  return nullptr;
}

// The stored file for orientation o: the upright picture turned by the
// inverse of o's upright transform, with the tag and its stored size.
std::vector<uint8_t> tagged(int o, bool big_endian) {
  const transform_kind back = tessera::inverse_transform(tessera_orientation_transform(o));
  transcode_request r;
  r.operation = back;
  const bool swap = o >= 5;
  r.after_write = [&](jpeg_compressor* c) {
    const std::vector<uint8_t> p =
        exif_payload(big_endian, uint16_t(o), swap ? 48 : 64, swap ? 64 : 48);
    jpeg_write_marker(c, 0xE1, p.data(), uint32_t(p.size()));
  };
  return transcode_jpeg(upright_jpeg(), r);
}

// A lossless transform with Exif copied and rewritten, as the tool does it:
// auto_orient turns the picture upright first, then applies `requested`.
std::vector<uint8_t> transform_tagged(const std::vector<uint8_t>& jpeg, transform_kind requested,
                                      bool auto_orient) {
  jpeg_decompressor* source = nullptr;
  transform_kind applied = requested;
  if (auto_orient) {
    // The tag is read from a first look at the header.
    transcode_request peek;
    int32_t o = 0;
    peek.configure_source = [&](jpeg_decompressor* s) { source = s; };
    peek.configure_destination = [&](jpeg_compressor*) { o = tessera_exif_orientation(source); };
    peek.copy_markers = MARKERS_ALL;
    transcode_jpeg(jpeg, peek);
    applied = tessera_compose_transforms(tessera_orientation_transform(o), requested);
  }
  transcode_request r;
  r.operation = applied;
  r.trim_edges = true;
  r.copy_markers = MARKERS_ALL;
  r.configure_source = [&](jpeg_decompressor* s) { source = s; };
  r.configure_destination = [&](jpeg_compressor* d) {
    tessera_update_exif(source, d, applied, auto_orient);
  };
  return transcode_jpeg(jpeg, r);
}

struct orient_case {
  int orientation;
  bool big_endian;
};
void PrintTo(const orient_case& c, std::ostream* os) {
  *os << c.orientation << (c.big_endian ? " MM" : " II");
}

class ExifAutoOrient : public ::testing::TestWithParam<orient_case> {};

TEST_P(ExifAutoOrient, GivesBackTheUprightCoefficientsAndTagOne) {
  const orient_case c = GetParam();
  const std::vector<uint8_t> stored = tagged(c.orientation, c.big_endian);
  const std::vector<uint8_t> upright = transform_tagged(stored, TRANSFORM_NONE, true);
  EXPECT_TRUE(
      same_coefficients(read_coefficient_image(upright), read_coefficient_image(upright_jpeg())));
  const jpeg_segment* exif = exif_segment(upright);
  ASSERT_NE(exif, nullptr);
  const exif_fields f = read_exif_payload(exif->payload);
  EXPECT_EQ(f.orientation, 1);
  EXPECT_EQ(f.width, 64u);
  EXPECT_EQ(f.height, 48u);
  EXPECT_EQ(exif->payload[6], c.big_endian ? 'M' : 'I');  // byte order kept
}

std::vector<orient_case> orient_cases() {
  std::vector<orient_case> out;
  for (int o = 1; o <= 8; o++) out.push_back({o, o % 2 == 0});
  out.push_back({6, false});
  out.push_back({5, true});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Orientations, ExifAutoOrient, ::testing::ValuesIn(orient_cases()),
                         [](const auto& p) {
                           return std::to_string(p.param.orientation) +
                                  (p.param.big_endian ? "_MM" : "_II");
                         });

// What a viewer shows of a tagged file: its picture turned upright.
coef_image shown(const std::vector<uint8_t>& jpeg) {
  return read_coefficient_image(transform_tagged(jpeg, TRANSFORM_NONE, true));
}

TEST(ExifTransform, EveryTransformOfEveryOrientationShowsTheRequestedPicture) {
  for (int o = 1; o <= 8; o++) {
    const std::vector<uint8_t> stored = tagged(o, o > 4);
    for (transform_kind t : kAll) {
      transcode_request want;
      want.operation = t;
      const coef_image expected = read_coefficient_image(transcode_jpeg(upright_jpeg(), want));
      // Applied to the stored pixels, the tag rewritten.
      EXPECT_TRUE(same_coefficients(shown(transform_tagged(stored, t, false)), expected))
          << "orientation " << o << ", transform " << t;
      // Or turned upright first and then transformed: tag 1, same picture.
      const std::vector<uint8_t> both = transform_tagged(stored, t, true);
      EXPECT_TRUE(same_coefficients(read_coefficient_image(both), expected))
          << "orientation " << o << ", transform " << t;
      EXPECT_EQ(read_exif_payload(exif_segment(both)->payload).orientation, 1);
    }
  }
}

TEST(ExifTransform, DimensionsFollowTheDestinationWhenTrimmed) {
  // 100 x 60: rotating with trimming drops the partial iMCU column.
  const std::vector<uint8_t> plain = compress_image(synthetic_bgrx(100, 60), {});
  transcode_request add;
  add.after_write = [](jpeg_compressor* c) {
    const std::vector<uint8_t> p = exif_payload(false, 1, 100, 60);
    jpeg_write_marker(c, 0xE1, p.data(), uint32_t(p.size()));
  };
  const std::vector<uint8_t> with_exif = transcode_jpeg(plain, add);
  const std::vector<uint8_t> turned = transform_tagged(with_exif, TRANSFORM_ROTATE_90, false);
  const coef_image img = read_coefficient_image(turned);
  const exif_fields f = read_exif_payload(exif_segment(turned)->payload);
  EXPECT_EQ(f.width, img.width);
  EXPECT_EQ(f.height, img.height);
  EXPECT_EQ(f.width, 48u);  // 60 rounded down to whole 16-row iMCUs, now across
  EXPECT_EQ(f.height, 100u);
  EXPECT_EQ(f.orientation, 1);
}

}  // namespace
}  // namespace tessera_test
