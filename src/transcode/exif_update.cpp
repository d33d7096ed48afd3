// Lossless transforms and Exif. A transform is held as the 2x2 matrix it
// applies to pixel coordinates taken about the image centre: a transpose
// swaps the axes, a mirror negates one. The matrices compose by
// multiplication, so composing and inverting transforms is exact.
#include "transcode/exif_update.h"

#include "decode/exif_orientation.h"
#include "decode/icc_profile.h"
#include "frame/errors.h"
#include "frame/lifecycle.h"

namespace tessera {
namespace {

struct matrix {
  int32_t a, b, c, d;  // x' = a x + b y, y' = c x + d y
};

// Indexed by transform_kind. A rotation by 90 degrees clockwise maps
// (x, y) to (-y, x) with y pointing down; the others follow likewise.
constexpr matrix kMatrices[8] = {
    {1, 0, 0, 1},    // none
    {-1, 0, 0, 1},   // mirror left-right
    {1, 0, 0, -1},   // mirror top-bottom
    {0, 1, 1, 0},    // transpose
    {0, -1, -1, 0},  // transverse
    {0, -1, 1, 0},   // rotate 90
    {-1, 0, 0, -1},  // rotate 180
    {0, 1, -1, 0},   // rotate 270
};

// Exif orientation n (1..8) is shown upright by kUpright[n].
constexpr transform_kind kUpright[9] = {
    TRANSFORM_NONE,       TRANSFORM_NONE,       TRANSFORM_MIRROR_H,
    TRANSFORM_ROTATE_180, TRANSFORM_MIRROR_V,   TRANSFORM_TRANSPOSE,
    TRANSFORM_ROTATE_90,  TRANSFORM_TRANSVERSE, TRANSFORM_ROTATE_270};

matrix matrix_of(transform_kind t) {
  const int32_t k = static_cast<int32_t>(t);
  return kMatrices[k >= 0 && k < 8 ? k : 0];
}

transform_kind kind_of(const matrix& m) {
  for (int32_t k = 0; k < 8; k++) {
    const matrix& n = kMatrices[k];
    if (n.a == m.a && n.b == m.b && n.c == m.c && n.d == m.d) return static_cast<transform_kind>(k);
  }
  return TRANSFORM_NONE;  // not reached: the eight matrices form a group
}

// Rewrites the orientation and the pixel dimensions of one Exif segment.
void update_segment(const exif_block& e, int32_t orientation, uint32_t width, uint32_t height) {
  const uint32_t entry = find_exif_entry(e, e.ifd0, kTagOrientation);
  if (entry != 0) {
    write_exif_number(e, entry, static_cast<uint32_t>(orientation));
  }
  uint32_t sub = 0;
  if (!read_exif_number(e, find_exif_entry(e, e.ifd0, kTagExifDirectory), &sub)) return;
  write_exif_number(e, find_exif_entry(e, sub, kTagPixelWidth), width);
  write_exif_number(e, find_exif_entry(e, sub, kTagPixelHeight), height);
}

}  // namespace

transform_kind compose_transforms(transform_kind first, transform_kind second) {
  const matrix p = matrix_of(first), q = matrix_of(second);
  return kind_of(
      {q.a * p.a + q.b * p.c, q.a * p.b + q.b * p.d, q.c * p.a + q.d * p.c, q.c * p.b + q.d * p.d});
}

transform_kind inverse_transform(transform_kind t) {
  const matrix m = matrix_of(t);  // orthogonal: the inverse is the transpose
  return kind_of({m.a, m.c, m.b, m.d});
}

transform_kind orientation_transform(int32_t orientation) {
  return orientation >= 1 && orientation <= 8 ? kUpright[orientation] : TRANSFORM_NONE;
}

int32_t transform_orientation(transform_kind t) {
  for (int32_t n = 1; n <= 8; n++)
    if (kUpright[n] == t) return n;
  return 1;
}

}  // namespace tessera

using namespace tessera;

TESSERA_API transform_kind tessera_orientation_transform(int32_t orientation) {
  return orientation_transform(orientation);
}

TESSERA_API transform_kind tessera_compose_transforms(transform_kind first, transform_kind second) {
  return compose_transforms(first, second);
}

TESSERA_API void tessera_update_exif(jpeg_decompressor* src, const jpeg_compressor* dst,
                                     transform_kind applied, jpeg_bool made_upright) {
  TESSERA_API_GUARD(src);
  require_kept_markers(src);
  for (jpeg_marker_record* rec = src->saved_markers; rec != nullptr; rec = rec->next) {
    exif_block e;
    if (!open_exif(rec, &e)) continue;
    int32_t orientation = 1;
    if (!made_upright) {
      // The viewer showed upright(stored); it must now show the requested
      // transform of that: new_upright = applied . upright . applied^-1.
      uint32_t old = 1;
      read_exif_number(e, find_exif_entry(e, e.ifd0, kTagOrientation), &old);
      const transform_kind upright = orientation_transform(static_cast<int32_t>(old));
      orientation = transform_orientation(
          compose_transforms(compose_transforms(inverse_transform(applied), upright), applied));
    }
    update_segment(e, orientation, dst->image_width, dst->image_height);
  }
}
