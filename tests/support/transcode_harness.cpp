// Transcoding drivers for tests (see transcode_harness.h).
#include "support/transcode_harness.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/memory_sink.h"
#include "support/memory_source.h"
#include "support/test_errors.h"

namespace tessera_test {
namespace {

// Moves images between datastreams and quantized coefficients in memory, without decoding to
// pixels. The reader copies a decompressor's block arrays into plain vectors, and the transcoder
// passes such arrays, optionally transformed, from a decompressor to a compressor. The remaining
// functions inspect results by listing header segments or comparing two coefficient images. Fatal
// library errors leave as exceptions, so guards declared right after each create call destroy the
// objects on every exit.
struct decompressor_guard {
  jpeg_decompressor* obj;
  ~decompressor_guard() { jpeg_destroy_decompress(obj); }
};
struct compressor_guard {
  jpeg_compressor* obj;
  ~compressor_guard() { jpeg_destroy_compress(obj); }
};

}  // namespace

coef_image read_coefficient_image(const std::vector<uint8_t>& jpeg) {
  test_error_handler handler;
  jpeg_decompressor d{};
  d.error_handler = handler.get();
  jpeg_create_decompress(&d);
  decompressor_guard guard{&d};
  memory_source source(jpeg);
  source.attach(&d);
  jpeg_read_header(&d, 1);
  // A null result would mean suspension, which memory_source never causes.
  virt_block_array* arrays = jpeg_read_coefficients(&d);
  if (arrays == nullptr) throw std::runtime_error("unexpected suspension");

  coef_image image;
  image.width = d.image_width;
  image.height = d.image_height;
  image.space = d.file_color_space;
  image.progressive = d.progressive != 0;
  jpeg_object_header* h = reinterpret_cast<jpeg_object_header*>(&d);
  for (int32_t c = 0; c < d.component_count; c++) {
    const jpeg_component& comp = d.components[c];
    coef_image::component out;
    out.id = comp.id;
    out.h = comp.h_factor;
    out.v = comp.v_factor;
    out.width_blocks = comp.width_blocks;
    out.height_blocks = comp.height_blocks;
    // A table slot may be redefined between scans, so the table latched for the component takes
    // precedence over the slot's contents.
    const jpeg_quant_table* q =
        comp.latched_qtable != nullptr ? comp.latched_qtable : d.quant_tables[comp.quant_slot];
    for (int i = 0; i < 64; i++) out.quant[i] = q->values[i];
    // Each block takes 64 values: with 3 x 2 blocks the vector holds 384, and block (1, 1) starts
    // at (1 * 3 + 1) * 64 = 256.
    out.coefs.resize(static_cast<size_t>(comp.width_blocks) * comp.height_blocks * 64);
    for (uint32_t y = 0; y < comp.height_blocks; y++) {
      block_rows row = d.allocator->access_block_array(h, arrays[c], y, 1, 0);
      for (uint32_t x = 0; x < comp.width_blocks; x++)
        for (int i = 0; i < 64; i++)
          out.coefs[(static_cast<size_t>(y) * comp.width_blocks + x) * 64 + i] = row[0][x][i];
    }
    image.components.push_back(std::move(out));
  }
  jpeg_finish_decompress(&d);
  return image;
}

std::vector<uint8_t> transcode_jpeg(const std::vector<uint8_t>& jpeg,
                                    const transcode_request& request) {
  test_error_handler src_errors, dst_errors;
  jpeg_decompressor src{};
  jpeg_compressor dst{};
  src.error_handler = src_errors.get();
  dst.error_handler = dst_errors.get();
  jpeg_create_decompress(&src);
  decompressor_guard src_guard{&src};
  jpeg_create_compress(&dst);
  compressor_guard dst_guard{&dst};
  memory_source source(jpeg);
  source.attach(&src);
  memory_sink sink(512);  // small, so the output goes through many flushes
  sink.attach(&dst);

  // Marker saving must be set up before jpeg_read_header parses the markers, and configure_source
  // runs at this point too.
  jcopy_markers_setup(&src, request.copy_markers);
  if (request.configure_source) request.configure_source(&src);
  jpeg_read_header(&src, 1);
  jpeg_transform_options options{};
  options.operation = request.operation;
  options.trim_edges = request.trim_edges;
  options.to_grayscale = request.to_grayscale;
  // The transform's workspace must be requested before jpeg_read_coefficients, which allocates the
  // virtual arrays.
  jtransform_request_workspace(&src, &options);
  virt_block_array* src_arrays = jpeg_read_coefficients(&src);
  if (src_arrays == nullptr) throw std::runtime_error("unexpected suspension");
  jpeg_copy_critical_parameters(&src, &dst);
  virt_block_array* dst_arrays = jtransform_adjust_parameters(&src, &dst, src_arrays, &options);
  // Runs after the copied and adjusted parameters, so the caller's settings override them.
  if (request.configure_destination) request.configure_destination(&dst);
  jpeg_write_coefficients(&dst, dst_arrays);
  jcopy_markers_execute(&src, &dst, request.copy_markers);
  if (request.after_write) request.after_write(&dst);
  // Fills the destination blocks before jpeg_finish_compress codes them.
  jtransform_execute_transformation(&src, &dst, src_arrays, &options);
  jpeg_finish_compress(&dst);
  // The source finishes last because the arrays being written may belong to it.
  jpeg_finish_decompress(&src);
  return sink.bytes();
}

std::vector<segment> header_segments(const std::vector<uint8_t>& jpeg) {
  std::vector<segment> out;
  size_t pos = 2;  // after SOI
  while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
    const uint8_t marker = jpeg[pos + 1];
    // C4, C8 and CC lie in the frame header range but are not frame headers.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
      break;  // a frame header
    // The big-endian length counts its own two bytes but not the marker: 00 10 gives 16, so 14
    // payload bytes, and the next marker is at pos + 18.
    const size_t length = (size_t{jpeg[pos + 2]} << 8) | jpeg[pos + 3];
    // A malformed or cut segment ends the walk, keeping those already found.
    if (length < 2 || pos + 2 + length > jpeg.size()) break;
    if (marker == 0xFE || (marker >= 0xE0 && marker <= 0xEF))
      out.push_back(
          {marker, std::vector<uint8_t>(jpeg.begin() + static_cast<long>(pos) + 4,
                                        jpeg.begin() + static_cast<long>(pos + 2 + length))});
    pos += 2 + length;
  }
  return out;
}

// Color space and the progressive flag are not compared, so a sequential file can match its
// progressive transcode.
void expect_same_coefficients(const coef_image& a, const coef_image& b) {
  ASSERT_EQ(a.width, b.width);
  ASSERT_EQ(a.height, b.height);
  ASSERT_EQ(a.components.size(), b.components.size());
  for (size_t c = 0; c < a.components.size(); c++) {
    const auto& x = a.components[c];
    const auto& y = b.components[c];
    EXPECT_EQ(x.id, y.id);
    EXPECT_EQ(x.h, y.h);
    EXPECT_EQ(x.v, y.v);
    EXPECT_EQ(x.quant, y.quant) << "component " << c;
    ASSERT_EQ(x.coefs.size(), y.coefs.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing whole coefficient vectors.
    EXPECT_TRUE(x.coefs == y.coefs) << "coefficients differ in component " << c;
  }
}

}  // namespace tessera_test
