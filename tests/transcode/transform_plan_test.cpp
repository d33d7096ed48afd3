// Transform planning: workspace requests, the destination frame after
// transposition, trimming and grayscale reduction, and operations outside
// the defined kinds.
#include "transcode/transform_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/encode_harness.h"
#include "support/memory_sink.h"
#include "support/memory_source.h"
#include "support/test_errors.h"
#include "support/transcode_harness.h"
#include "tessera/tessera.h"

namespace {

using namespace tessera_test;

std::vector<uint8_t> make_file(uint32_t width, uint32_t height, int h0, int v0) {
  encode_options o;
  o.h0 = h0;
  o.v0 = v0;
  return compress_image(synthetic_bgrx(width, height, 9), o);
}

// A source with its header read and a destination, for planning alone.
struct planning_pair {
  test_error_handler src_errors, dst_errors;
  jpeg_decompressor src{};
  jpeg_compressor dst{};
  std::vector<uint8_t> data;  // the source keeps pointing into it
  memory_source source;
  jpeg_transform_options options{};
  virt_block_array* src_arrays = nullptr;

  explicit planning_pair(std::vector<uint8_t> file) : data(std::move(file)), source(data) {
    src.error_handler = src_errors.get();
    dst.error_handler = dst_errors.get();
    jpeg_create_decompress(&src);
    jpeg_create_compress(&dst);
    source.attach(&src);
    jpeg_read_header(&src, 1);
  }
  ~planning_pair() {
    jpeg_destroy_decompress(&src);
    jpeg_destroy_compress(&dst);
  }
  // Runs the planning calls; returns the arrays to write from.
  virt_block_array* plan(int32_t operation, bool trim, bool gray = false) {
    options.operation = static_cast<transform_kind>(operation);
    options.trim_edges = trim;
    options.to_grayscale = gray;
    jtransform_request_workspace(&src, &options);
    src_arrays = jpeg_read_coefficients(&src);
    jpeg_copy_critical_parameters(&src, &dst);
    return jtransform_adjust_parameters(&src, &dst, src_arrays, &options);
  }
};

// Destination sizes and workspace per operation for a 100 x 76 4:2:0 image;
// out-of-range operations behave as no transform.
TEST(TransformPlan, SizesAndWorkspacePerOperation) {
  const std::vector<uint8_t> file = make_file(100, 76, 2, 2);
  struct row {
    int32_t operation;
    bool trim;
    uint32_t width, height;
    bool workspace;
  };
  const row rows[] = {
      {TRANSFORM_NONE, true, 100, 76, false},
      {TRANSFORM_MIRROR_H, false, 100, 76, false},
      {TRANSFORM_MIRROR_H, true, 96, 76, false},
      {TRANSFORM_MIRROR_V, true, 100, 64, true},
      {TRANSFORM_TRANSPOSE, true, 76, 100, true},
      {TRANSFORM_TRANSVERSE, true, 64, 96, true},
      {TRANSFORM_ROTATE_90, true, 64, 100, true},
      {TRANSFORM_ROTATE_90, false, 76, 100, true},
      {TRANSFORM_ROTATE_180, true, 96, 64, true},
      {TRANSFORM_ROTATE_270, true, 76, 96, true},
      {8, true, 100, 76, false},
      {-1, true, 100, 76, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE("operation " + std::to_string(r.operation) + (r.trim ? " trimmed" : ""));
    planning_pair p(file);
    virt_block_array* arrays = p.plan(r.operation, r.trim);
    EXPECT_EQ(p.options.workspace_components, 3);
    EXPECT_EQ(p.options.workspace_arrays != nullptr, r.workspace);
    EXPECT_EQ(arrays, r.workspace ? p.options.workspace_arrays : p.src_arrays);
    EXPECT_EQ(p.dst.image_width, r.width);
    EXPECT_EQ(p.dst.image_height, r.height);
  }
}

// Rotating a 640 x 480 image with 2 x 1 luminance: 480 x 640 with 1 x 2
// luminance, and every quantization table transposed.
TEST(TransformPlan, RotateTransposesFrameAndTables) {
  const std::vector<uint8_t> file = make_file(640, 480, 2, 1);
  planning_pair p(file);
  p.plan(TRANSFORM_ROTATE_90, false);
  EXPECT_EQ(p.dst.image_width, 480u);
  EXPECT_EQ(p.dst.image_height, 640u);
  EXPECT_EQ(p.dst.components[0].h_factor, 1);
  EXPECT_EQ(p.dst.components[0].v_factor, 2);
  EXPECT_EQ(p.dst.components[1].h_factor, 1);
  EXPECT_EQ(p.dst.components[1].v_factor, 1);
  int tables = 0;
  for (int slot = 0; slot < QUANT_SLOTS; slot++) {
    if (p.src.quant_tables[slot] == nullptr) continue;
    tables++;
    for (int u = 0; u < 8; u++)
      for (int v = 0; v < 8; v++)
        EXPECT_EQ(p.dst.quant_tables[slot]->values[u * 8 + v],
                  p.src.quant_tables[slot]->values[v * 8 + u]);
  }
  EXPECT_EQ(tables, 2);
}

// Trimming keeps an image narrower than one iMCU as it is; the trimmed
// extent follows the destination's largest factor.
TEST(TransformPlan, TrimmingNeedsOneWholeImcu) {
  test_error_handler errors;
  jpeg_compressor c{};
  c.error_handler = errors.get();
  jpeg_create_compress(&c);
  c.input_color_space = CS_RGB;
  c.input_channels = 4;
  jpeg_set_defaults(&c);
  c.components[0].h_factor = 2;
  c.components[0].v_factor = 4;
  c.image_width = 10;
  c.image_height = 70;
  tessera::trim_right_to_imcu(&c);
  tessera::trim_bottom_to_imcu(&c);
  EXPECT_EQ(c.image_width, 10u);
  EXPECT_EQ(c.image_height, 64u);
  c.image_width = 47;
  c.image_height = 20;
  tessera::trim_right_to_imcu(&c);
  tessera::trim_bottom_to_imcu(&c);
  EXPECT_EQ(c.image_width, 32u);
  EXPECT_EQ(c.image_height, 20u);
  jpeg_destroy_compress(&c);
}

// Grayscale reduction: a YCbCr source keeps one component with its own
// slot and no workspace without a transform (the source arrays are
// returned); CMYK is refused with message 27.
TEST(TransformPlan, GrayscaleReduction) {
  {
    planning_pair p(make_file(64, 32, 2, 2));
    virt_block_array* arrays = p.plan(TRANSFORM_NONE, false, true);
    EXPECT_EQ(p.options.workspace_components, 1);
    EXPECT_EQ(p.options.workspace_arrays, nullptr);
    EXPECT_EQ(arrays, p.src_arrays);
    EXPECT_EQ(p.dst.component_count, 1);
    EXPECT_EQ(p.dst.file_color_space, CS_GRAY);
    EXPECT_EQ(p.dst.components[0].h_factor, 1);
    EXPECT_EQ(p.dst.components[0].v_factor, 1);
  }
  {
    // The luminance's slot survives the reduction even when it is not 0.
    planning_pair p(make_file(64, 32, 2, 2));
    p.options.to_grayscale = 1;
    jtransform_request_workspace(&p.src, &p.options);
    virt_block_array* src_arrays = jpeg_read_coefficients(&p.src);
    jpeg_copy_critical_parameters(&p.src, &p.dst);
    p.dst.components[0].quant_slot = 1;
    jtransform_adjust_parameters(&p.src, &p.dst, src_arrays, &p.options);
    EXPECT_EQ(p.dst.components[0].quant_slot, 1);
  }
  {
    planning_pair p(read_corpus_file("jpeg/video-001.cmyk.jpeg"));
    p.options.to_grayscale = 1;
    p.options.operation = TRANSFORM_ROTATE_90;
    jtransform_request_workspace(&p.src, &p.options);
    EXPECT_EQ(p.options.workspace_components, 4);
    virt_block_array* src_arrays = jpeg_read_coefficients(&p.src);
    jpeg_copy_critical_parameters(&p.src, &p.dst);
    EXPECT_JPEG_ERROR_TEXT(jtransform_adjust_parameters(&p.src, &p.dst, src_arrays, &p.options), 27,
                           "Unsupported color conversion request");
  }
  {
    // A grayscale source with 2 x 2 sampling comes out 1 x 1.
    planning_pair p(read_corpus_file("jpeg/video-005.gray.q50.2x2.jpeg"));
    ASSERT_EQ(p.src.components[0].h_factor, 2);
    p.plan(TRANSFORM_NONE, false, true);
    EXPECT_EQ(p.dst.components[0].h_factor, 1);
    EXPECT_EQ(p.dst.components[0].v_factor, 1);
  }
}

// A transform executed without the workspace it needs (planned as no
// transform, executed as a rotation) is refused with message 22 rather than
// writing through a null array.
TEST(TransformPlan, ExecutionNeedsItsWorkspace) {
  planning_pair p(make_file(32, 32, 2, 2));
  virt_block_array* arrays = p.plan(TRANSFORM_NONE, false);
  memory_sink sink;
  sink.attach(&p.dst);
  jpeg_write_coefficients(&p.dst, arrays);
  p.options.operation = TRANSFORM_ROTATE_90;
  EXPECT_JPEG_ERROR_TEXT(
      jtransform_execute_transformation(&p.src, &p.dst, p.src_arrays, &p.options), 22,
      "Bogus virtual array access");
}

}  // namespace
