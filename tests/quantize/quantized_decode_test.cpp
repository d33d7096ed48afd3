// Color-quantized decoding of corpus files through the public calls: which
// quantizer serves which output, fidelity of the two-pass colormap against
// the unquantized decode, external and replaced colormaps, and the errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/encode_harness.h"
#include "support/image_oracle.h"
#include "support/memory_sink.h"
#include "support/memory_source.h"
#include "support/test_errors.h"

namespace {

using tessera_test::jpeg_error;
using tessera_test::memory_source;
using tessera_test::plain_image;
using tessera_test::psnr;
using tessera_test::read_corpus_file;
using tessera_test::test_error_handler;

// One decode with the caller's settings applied after jpeg_read_header.
struct decoded {
  uint32_t width = 0, height = 0;
  int32_t channels = 0;                        // output_channels
  int32_t color_channels = 0;                  // output_color_channels
  std::vector<uint8_t> rows;                   // output_channels bytes per pixel
  std::vector<std::vector<uint8_t>> colormap;  // per channel, colormap_size entries
  std::vector<int> traces;                     // trace message codes seen at level 1
  int32_t passes_total = 0;                    // progress: last passes_total seen
};

struct progress_record {
  jpeg_progress_hook hook;
  int32_t last_passes_total = 0;
};

void on_progress(jpeg_object_header* obj) {
  auto* p = reinterpret_cast<progress_record*>(obj->progress);
  p->last_passes_total = p->hook.passes_total;
}

// Reads all rows of the current pass into out.rows.
void read_all_rows(jpeg_decompressor& obj, decoded& out) {
  out.width = obj.output_width;
  out.height = obj.output_height;
  out.channels = obj.output_channels;
  out.color_channels = obj.output_color_channels;
  const size_t stride = static_cast<size_t>(out.width) * out.channels;
  out.rows.assign(stride * out.height, 0);
  while (obj.output_row < obj.output_height) {
    sample_row row = out.rows.data() + stride * obj.output_row;
    ASSERT_EQ(jpeg_read_scanlines(&obj, &row, 1), 1u);
  }
}

void copy_colormap(jpeg_decompressor& obj, decoded& out) {
  out.colormap.clear();
  if (obj.colormap == nullptr) return;
  for (int32_t c = 0; c < obj.output_color_channels; ++c)
    out.colormap.emplace_back(obj.colormap[c], obj.colormap[c] + obj.colormap_size);
}

decoded decode(const std::vector<uint8_t>& jpeg,
               const std::function<void(jpeg_decompressor&)>& settings) {
  decoded out;
  test_error_handler errors;
  errors.base.trace_depth = 1;
  jpeg_decompressor obj{};
  obj.error_handler = errors.get();
  progress_record progress{};
  progress.hook.on_progress = on_progress;
  jpeg_create_decompress(&obj);
  memory_source source(jpeg);
  source.attach(&obj);
  try {
    jpeg_read_header(&obj, 1);
    obj.progress = &progress.hook;
    settings(obj);
    jpeg_start_decompress(&obj);
    read_all_rows(obj, out);
    copy_colormap(obj, out);
    jpeg_finish_decompress(&obj);
  } catch (...) {
    jpeg_destroy_decompress(&obj);
    throw;
  }
  for (const auto& t : errors.traces) out.traces.push_back(t.code);
  out.passes_total = progress.last_passes_total;
  jpeg_destroy_decompress(&obj);
  return out;
}

// The quantized image expanded through its colormap, as a 3-channel image.
plain_image expand(const decoded& q) {
  plain_image img;
  img.width = q.width;
  img.height = q.height;
  img.channels = 3;
  for (uint8_t index : q.rows)
    for (int c = 0; c < 3; ++c) img.pixels.push_back(q.colormap[c][index]);
  return img;
}

plain_image as_image(const decoded& d) {
  plain_image img;
  img.width = d.width;
  img.height = d.height;
  img.channels = d.channels;
  img.pixels = d.rows;
  return img;
}

int max_index(const decoded& d) {
  int m = 0;
  for (uint8_t v : d.rows) m = std::max<int>(m, v);
  return m;
}

void quantize_ycc(jpeg_decompressor& obj, bool two_pass, dither_mode dither, int colors = 256) {
  obj.output_color_space = CS_YCC;
  obj.quantize = 1;
  obj.prefer_two_pass = two_pass;
  obj.dither_mode = dither;
  obj.desired_colors = colors;
}

// Two-pass 256-color decodes stay close to the unquantized decode. Median
// cut spends its 256 boxes where the pixels are, so without dithering the
// the error per sample is a few units: PSNR above 32 dB (35 to 37 dB
// measured), where the fixed 7x6x6 palette, with steps of 43 to 51, gives
// 24 to 27 dB. Diffusion adds noise of about a cell's size to every pixel,
// so its bound is lower (34 to 35 dB measured).
TEST(QuantizedDecode, TwoPassStaysCloseToTheUnquantizedImage) {
  for (const char* file : {"jpeg/tower.jpg", "jpeg/video-001.q50.420.jpeg"}) {
    SCOPED_TRACE(file);
    const std::vector<uint8_t> jpeg = read_corpus_file(file);
    ASSERT_FALSE(jpeg.empty());
    const decoded plain = decode(jpeg, [](jpeg_decompressor& o) { o.output_color_space = CS_YCC; });
    ASSERT_EQ(plain.channels, 3);

    const decoded none =
        decode(jpeg, [](jpeg_decompressor& o) { quantize_ycc(o, true, DITHER_NONE); });
    ASSERT_EQ(none.channels, 1);
    ASSERT_EQ(none.colormap.size(), 3u);
    EXPECT_EQ(none.colormap[0].size(), 256u);
    EXPECT_LT(max_index(none), static_cast<int>(none.colormap[0].size()));
    EXPECT_EQ(none.passes_total, 2);  // the prescan counts as a pass
    EXPECT_NE(std::find(none.traces.begin(), none.traces.end(), 96), none.traces.end());
    const double psnr_none = psnr(expand(none), as_image(plain));

    const decoded fs =
        decode(jpeg, [](jpeg_decompressor& o) { quantize_ycc(o, true, DITHER_FLOYD_STEINBERG); });
    EXPECT_LT(max_index(fs), static_cast<int>(fs.colormap[0].size()));
    const double psnr_fs = psnr(expand(fs), as_image(plain));

    const decoded one =
        decode(jpeg, [](jpeg_decompressor& o) { quantize_ycc(o, false, DITHER_NONE); });
    EXPECT_EQ(one.colormap[0].size(), 252u);  // 7 x 6 x 6
    const double psnr_one = psnr(expand(one), as_image(plain));

    std::string key = std::string("psnr_") + file;  // two-pass, diffused, one-pass
    std::replace_if(
        key.begin(), key.end(),
        [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
    RecordProperty(key, std::to_string(psnr_none) + " " + std::to_string(psnr_fs) + " " +
                            std::to_string(psnr_one));
    EXPECT_GT(psnr_none, 32.0);
    EXPECT_GT(psnr_fs, 28.0);
    EXPECT_GT(psnr_none, psnr_one + 3.0);
  }
}

// The same bound on a full-size photo.
TEST(QuantizedDecode, TwoPassOnAPhoto) {
  const std::vector<uint8_t> jpeg = read_corpus_file("photo/evening-2560x1600-420.jpg");
  ASSERT_FALSE(jpeg.empty());
  const decoded plain = decode(jpeg, [](jpeg_decompressor& o) { o.output_color_space = CS_YCC; });
  const decoded q = decode(jpeg, [](jpeg_decompressor& o) { quantize_ycc(o, true, DITHER_NONE); });
  EXPECT_LT(max_index(q), static_cast<int>(q.colormap[0].size()));
  const double value = psnr(expand(q), as_image(plain));
  RecordProperty("psnr_photo", std::to_string(value));
  EXPECT_GT(value, 32.0);
}

// The mode rules: four-byte RGB and gray always get the one-pass quantizer.
TEST(QuantizedDecode, OutputsWithoutThreeChannelsUseOnePass) {
  const std::vector<uint8_t> color = read_corpus_file("jpeg/tower.jpg");
  const decoded rgb = decode(color, [](jpeg_decompressor& o) {
    o.output_color_space = CS_RGB;
    o.quantize = 1;
    o.prefer_two_pass = 1;
    o.dither_mode = DITHER_ORDERED;
  });
  EXPECT_EQ(rgb.color_channels, 4);
  ASSERT_EQ(rgb.colormap.size(), 4u);
  EXPECT_EQ(rgb.colormap[0].size(), 256u);  // 4 levels in each of the 4 bytes
  EXPECT_EQ(rgb.passes_total, 1);           // no prescan
  EXPECT_LT(max_index(rgb), 256);

  // Gray at 256 levels: index x - 1 for every x >= 1, so each expanded value
  // is within one of the unquantized decode.
  const std::vector<uint8_t> gray_jpeg = read_corpus_file("jpeg/tower_grayscale.jpg");
  const decoded plain = decode(gray_jpeg, [](jpeg_decompressor&) {});
  const decoded gray = decode(gray_jpeg, [](jpeg_decompressor& o) {
    o.quantize = 1;
    o.dither_mode = DITHER_NONE;
  });
  ASSERT_EQ(gray.rows.size(), plain.rows.size());
  for (size_t k = 0; k < gray.rows.size(); ++k) {
    const int v = plain.rows[k];
    ASSERT_EQ(gray.rows[k], v < 2 ? 0 : v - 1) << "pixel " << k;
  }
}

// Ordered dithering of a flat gray image repeats every 16 pixels across and
// down (the dither row runs on across calls of one row each), and does
// dither: both neighbouring levels appear.
TEST(QuantizedDecode, OrderedDitherOfFlatGrayIsPeriodic) {
  for (int value : {37, 100, 201}) {
    SCOPED_TRACE(value);
    tessera_test::pixel_image flat;
    flat.width = 75;
    flat.height = 52;
    flat.channels = 1;
    flat.pixels.assign(size_t{75} * 52, static_cast<uint8_t>(value));
    tessera_test::encode_options options;
    options.input_space = CS_GRAY;
    options.file_space = CS_GRAY;
    const std::vector<uint8_t> jpeg = tessera_test::compress_image(flat, options);
    const decoded d = decode(jpeg, [](jpeg_decompressor& o) {
      o.quantize = 1;
      o.dither_mode = DITHER_ORDERED;
      o.desired_colors = 4;
    });
    ASSERT_EQ(d.colormap[0].size(), 4u);
    std::set<int> seen;
    for (uint32_t y = 0; y < d.height; ++y)
      for (uint32_t x = 0; x < d.width; ++x) {
        seen.insert(d.rows[y * d.width + x]);
        ASSERT_EQ(d.rows[y * d.width + x], d.rows[(y & 15) * d.width + (x & 15)])
            << "row " << y << " col " << x;
      }
    EXPECT_EQ(seen.size(), 2u);
  }
}

// A caller's colormap before the start: every pixel maps to the entry
// nearest to its histogram cell (weights 1, 3, 2), without any prescan.
TEST(QuantizedDecode, ExternalColormap) {
  const std::vector<uint8_t> jpeg = read_corpus_file("jpeg/tower.jpg");
  const decoded plain = decode(jpeg, [](jpeg_decompressor& o) { o.output_color_space = CS_YCC; });
  std::vector<uint8_t> store[3];
  for (int y : {30, 90, 150, 220})
    for (int cb : {100, 128, 156})
      for (int cr : {110, 128, 146}) {
        store[0].push_back(static_cast<uint8_t>(y));
        store[1].push_back(static_cast<uint8_t>(cb));
        store[2].push_back(static_cast<uint8_t>(cr));
      }
  sample_row map_rows[3] = {store[0].data(), store[1].data(), store[2].data()};
  const int32_t size = static_cast<int32_t>(store[0].size());
  const decoded d = decode(jpeg, [&](jpeg_decompressor& o) {
    quantize_ycc(o, true, DITHER_NONE);
    o.colormap = map_rows;
    o.colormap_size = size;
  });
  EXPECT_EQ(d.passes_total, 1);
  ASSERT_EQ(d.colormap[0].size(), static_cast<size_t>(size));
  for (size_t k = 0; k < d.rows.size(); ++k) {
    const int c0 = (plain.rows[3 * k] >> 3) * 8 + 4;
    const int c1 = (plain.rows[3 * k + 1] >> 2) * 4 + 2;
    const int c2 = (plain.rows[3 * k + 2] >> 3) * 8 + 4;
    int best = 0, best_d = INT32_MAX;
    for (int i = 0; i < size; ++i) {
      const int d0 = c0 - store[0][i], d1 = 3 * (c1 - store[1][i]), d2 = 2 * (c2 - store[2][i]);
      const int dist = d0 * d0 + d1 * d1 + d2 * d2;
      if (dist < best_d) best_d = dist, best = i;
    }
    ASSERT_EQ(d.rows[k], best) << "pixel " << k;
  }
}

// Buffered mode: a one-pass pass (which borrows the whole-image buffer as
// its strip), a two-pass pass with a prescan, then jpeg_new_colormap
// switches to the caller's colormap and the next pass uses only its entries.
TEST(QuantizedDecode, NewColormapInBufferedMode) {
  const std::vector<uint8_t> jpeg = read_corpus_file("jpeg/tower_progressive.jpg");
  ASSERT_FALSE(jpeg.empty());
  test_error_handler errors;
  jpeg_decompressor obj{};
  obj.error_handler = errors.get();
  jpeg_create_decompress(&obj);
  memory_source source(jpeg);
  source.attach(&obj);
  std::vector<uint8_t> store[3] = {{0, 255}, {128, 128}, {128, 128}};
  sample_row map_rows[3] = {store[0].data(), store[1].data(), store[2].data()};
  try {
    jpeg_read_header(&obj, 1);
    quantize_ycc(obj, false, DITHER_FLOYD_STEINBERG);
    obj.buffered_mode = 1;
    obj.allow_one_pass_quant = 1;
    obj.allow_two_pass_quant = 1;
    obj.allow_external_colormap = 1;
    EXPECT_JPEG_ERROR(jpeg_new_colormap(&obj), 20);  // not yet in buffered-image state
    jpeg_start_decompress(&obj);
    while (!jpeg_input_complete(&obj)) jpeg_consume_input(&obj);

    ASSERT_TRUE(jpeg_start_output(&obj, obj.input_scan));
    decoded fixed;
    read_all_rows(obj, fixed);
    EXPECT_EQ(obj.colormap_size, 252);
    EXPECT_LT(max_index(fixed), 252);
    ASSERT_TRUE(jpeg_finish_output(&obj));

    obj.prefer_two_pass = 1;
    obj.colormap = nullptr;  // let a quantizer choose again
    ASSERT_TRUE(jpeg_start_output(&obj, obj.input_scan));
    decoded first;
    read_all_rows(obj, first);
    EXPECT_GT(obj.colormap_size, 128);
    EXPECT_LT(max_index(first), obj.colormap_size);
    ASSERT_TRUE(jpeg_finish_output(&obj));

    obj.colormap = map_rows;
    obj.colormap_size = 2;
    jpeg_new_colormap(&obj);
    ASSERT_TRUE(jpeg_start_output(&obj, obj.input_scan));
    decoded second;
    read_all_rows(obj, second);
    EXPECT_EQ(obj.colormap, map_rows);
    int ones = 0;
    for (uint8_t v : second.rows) {
      ASSERT_LT(v, 2);
      ones += v;
    }
    // Both entries are used on a photo with diffusion.
    EXPECT_GT(ones, 0);
    EXPECT_LT(ones, static_cast<int>(second.rows.size()));
    ASSERT_TRUE(jpeg_finish_output(&obj));
    jpeg_finish_decompress(&obj);
  } catch (const jpeg_error& e) {
    ADD_FAILURE() << "message " << e.code << ": " << e.what();
  }
  jpeg_destroy_decompress(&obj);
}

// Files in no named color space keep their component count as channels:
// two quantize in one pass (16 x 16 levels), five are more than it serves.
TEST(QuantizedDecode, ChannelCountLimits) {
  // Sequential scans of at most four components each.
  auto make_file = [](int channels) {
    std::vector<uint8_t> pixels;
    for (uint32_t k = 0; k < 40 * 24 * static_cast<uint32_t>(channels); ++k)
      pixels.push_back(static_cast<uint8_t>((k * 7) & 0xFF));
    test_error_handler errors;
    jpeg_compressor c{};
    c.error_handler = errors.get();
    jpeg_create_compress(&c);
    tessera_test::memory_sink sink;
    sink.attach(&c);
    c.image_width = 40;
    c.image_height = 24;
    c.input_channels = channels;
    c.input_color_space = CS_UNKNOWN;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, CS_UNKNOWN);
    jpeg_scan_entry scans[2] = {{std::min(channels, 4), {0, 1, 2, 3}, 0, 63, 0, 0},
                                {channels - 4, {4, 0, 0, 0}, 0, 63, 0, 0}};
    c.scan_script = scans;
    c.scan_count = channels > 4 ? 2 : 1;
    jpeg_start_compress(&c, 1);
    for (uint32_t y = 0; y < 24; ++y) {
      sample_row row = pixels.data() + y * 40 * static_cast<uint32_t>(channels);
      jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return sink.data;
  };
  auto quantize_unknown = [](jpeg_decompressor& o) {
    o.output_color_space = CS_UNKNOWN;
    o.quantize = 1;
  };
  const decoded two = decode(make_file(2), quantize_unknown);
  EXPECT_EQ(two.color_channels, 2);
  ASSERT_EQ(two.colormap.size(), 2u);
  EXPECT_EQ(two.colormap[0].size(), 256u);
  EXPECT_GT(max_index(two), 0);

  EXPECT_JPEG_ERROR_TEXT(decode(make_file(5), quantize_unknown), 55,
                         "Cannot quantize more than 4 color components");
}

struct error_case {
  const char* what;
  std::function<void(jpeg_decompressor&)> settings;
  bool buffered_new_colormap;  // call jpeg_new_colormap after starting
  int32_t code;
};

TEST(QuantizedDecode, ModeAndColorCountErrors) {
  const std::vector<uint8_t> jpeg = read_corpus_file("jpeg/tower.jpg");
  const error_case cases[] = {
      {"two-pass below 8 colors",
       [](jpeg_decompressor& o) { quantize_ycc(o, true, DITHER_NONE, 7); }, false, 56},
      {"one-pass YCC below 8 colors",
       [](jpeg_decompressor& o) { quantize_ycc(o, false, DITHER_NONE, 7); }, false, 56},
      {"above 256 colors", [](jpeg_decompressor& o) { quantize_ycc(o, false, DITHER_NONE, 300); },
       false, 57},
      {"two-pass above 256 colors",
       [](jpeg_decompressor& o) { quantize_ycc(o, true, DITHER_NONE, 300); }, false, 57},
      {"new colormap without external colormaps allowed",
       [](jpeg_decompressor& o) {
         quantize_ycc(o, true, DITHER_NONE);
         o.buffered_mode = 1;
         o.allow_two_pass_quant = 1;
       },
       true, 46},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_error_handler errors;
    jpeg_decompressor obj{};
    obj.error_handler = errors.get();
    jpeg_create_decompress(&obj);
    memory_source source(jpeg);
    source.attach(&obj);
    jpeg_read_header(&obj, 1);
    c.settings(obj);
    if (c.buffered_new_colormap) {
      jpeg_start_decompress(&obj);
      EXPECT_JPEG_ERROR(jpeg_new_colormap(&obj), c.code);
    } else {
      EXPECT_JPEG_ERROR(jpeg_start_decompress(&obj), c.code);
    }
    jpeg_destroy_decompress(&obj);
  }
}

}  // namespace
