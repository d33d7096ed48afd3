// Coefficient reading and writing: transcodes of corpus and made-up images
// keep every coefficient and every decoded pixel; progressive to sequential
// and back; edge MCUs with dummy blocks; progress; suspension; the errors of
// the three calls and of the transcoding coefficient buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "encode/encoder_coef_buffer.h"
#include "support/decode_harness.h"
#include "support/decode_runner.h"
#include "support/encode_harness.h"
#include "support/memory_sink.h"
#include "support/memory_source.h"
#include "support/test_errors.h"
#include "support/transcode_harness.h"
#include "tessera/tessera.h"

namespace {

using namespace tessera_test;

// Our decoder's pixels. Block smoothing is off: it applies only while a
// progressive image is incomplete, which a sequential transcode never is.
std::vector<uint8_t> decode_pixels(const std::vector<uint8_t>& jpeg) {
  decode_request request;
  request.configure = [](jpeg_decompressor* d) { d->block_smoothing = 0; };
  return decode_jpeg(jpeg, request).pixels;
}

bool is_sof(const std::vector<uint8_t>& jpeg, uint8_t code) {
  for (size_t i = 2; i + 1 < jpeg.size(); i++)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == code) return true;
  return false;
}

struct corpus_case {
  const char* file;
};

class CorpusTranscode : public ::testing::TestWithParam<corpus_case> {};

// Transcoding with the destination's defaults changes the entropy coding
// only: the coefficients and therefore the pixels stay exactly the same.
TEST_P(CorpusTranscode, DefaultsKeepCoefficientsAndPixels) {
  const std::vector<uint8_t> source = read_corpus_file(GetParam().file);
  ASSERT_FALSE(source.empty());
  const std::vector<uint8_t> result = transcode_jpeg(source);
  expect_same_coefficients(read_coefficient_image(source), read_coefficient_image(result));
  EXPECT_TRUE(is_sof(result, 0xC0) || is_sof(result, 0xC1));  // sequential
  EXPECT_FALSE(is_sof(result, 0xC2));
  // RGB-coded files cannot be decoded to pixels; their coefficients suffice.
  if (std::string(GetParam().file).find(".rgb.") == std::string::npos) {
    EXPECT_TRUE(decode_pixels(source) == decode_pixels(result));
  }
}

INSTANTIATE_TEST_SUITE_P(Files, CorpusTranscode,
                         ::testing::Values(corpus_case{"jpeg/video-001.jpeg"},
                                           corpus_case{"jpeg/video-001.q50.420.progressive.jpeg"},
                                           corpus_case{"jpeg/video-001.q50.411.jpeg"},
                                           corpus_case{"jpeg/video-001.q50.440.progressive.jpeg"},
                                           corpus_case{"jpeg/video-001.cmyk.jpeg"},
                                           corpus_case{"jpeg/video-001.rgb.jpeg"},
                                           corpus_case{"jpeg/video-005.gray.q50.2x2.jpeg"},
                                           corpus_case{"jpeg/tower_progressive.jpg"},
                                           // Ends inside a scan: the rest reads as zeros.
                                           corpus_case{
                                               "jpeg/video-001.progressive.truncated.jpeg"}));

// A progressive source to sequential and back to progressive (and with
// optimized tables and restarts on the way): identical coefficients.
TEST(CoefTranscode, ProgressiveToSequentialAndBack) {
  const std::vector<uint8_t> progressive =
      read_corpus_file("jpeg/video-001.separate.dc.progression.progressive.jpeg");
  const coef_image original = read_coefficient_image(progressive);
  ASSERT_TRUE(original.progressive);

  transcode_request to_sequential;
  to_sequential.configure_destination = [](jpeg_compressor* c) {
    c->optimize_huffman = 1;
    c->restart_interval = 7;
  };
  const std::vector<uint8_t> sequential = transcode_jpeg(progressive, to_sequential);
  const coef_image middle = read_coefficient_image(sequential);
  EXPECT_FALSE(middle.progressive);
  expect_same_coefficients(original, middle);

  transcode_request to_progressive;
  to_progressive.configure_destination = [](jpeg_compressor* c) { jpeg_simple_progression(c); };
  const std::vector<uint8_t> again = transcode_jpeg(sequential, to_progressive);
  const coef_image last = read_coefficient_image(again);
  EXPECT_TRUE(last.progressive);
  expect_same_coefficients(original, last);
  EXPECT_TRUE(decode_pixels(progressive) == decode_pixels(again));
}

// Odd block counts in every direction and every sampling: the last MCU
// column and row of interleaved scans are padded with dummy blocks, and
// one-component scans stop at the component's last block row. A multi-scan
// destination script mixes both kinds of scan.
TEST(CoefTranscode, PartialEdgeMcusAcrossSamplings) {
  struct shape {
    int h0, v0;
    uint32_t width, height;
  };
  const shape shapes[] = {{2, 2, 41, 23}, {2, 1, 57, 9}, {1, 2, 13, 35}, {4, 1, 70, 17},
                          {1, 1, 9, 9},   {2, 2, 8, 8},  {4, 2, 33, 31}};
  for (const shape& s : shapes) {
    SCOPED_TRACE(std::to_string(s.h0) + "x" + std::to_string(s.v0) + " " + std::to_string(s.width) +
                 "x" + std::to_string(s.height));
    encode_options o;
    o.h0 = s.h0;
    o.v0 = s.v0;
    const std::vector<uint8_t> source = compress_image(synthetic_bgrx(s.width, s.height, 7), o);
    const coef_image original = read_coefficient_image(source);
    for (int variant = 0; variant < 3; variant++) {
      transcode_request request;
      request.configure_destination = [variant](jpeg_compressor* c) {
        if (variant == 1) jpeg_simple_progression(c);
        if (variant == 2) {
          // Luma alone, then both chroma components interleaved.
          static const jpeg_scan_entry script[] = {{1, {0, 0, 0, 0}, 0, 63, 0, 0},
                                                   {2, {1, 2, 0, 0}, 0, 63, 0, 0}};
          c->scan_script = script;
          c->scan_count = 2;
          c->restart_rows = 1;
        }
      };
      const std::vector<uint8_t> result = transcode_jpeg(source, request);
      expect_same_coefficients(original, read_coefficient_image(result));
      // stb decodes the result like the source.
      const plain_image a = stb_decode_jpeg(source, 3);
      const plain_image b = stb_decode_jpeg(result, 3);
      ASSERT_FALSE(b.empty());
      EXPECT_TRUE(a.pixels == b.pixels) << "variant " << variant;
    }
  }
}

// Counts progress calls while reading coefficients.
struct progress_counter {
  jpeg_progress_hook hook{};
  int calls = 0;
  int32_t last_done = 0;
  bool done_within_total = true;
  static void on_progress(jpeg_object_header* obj) {
    auto* self = reinterpret_cast<progress_counter*>(obj->progress);
    self->calls++;
    self->last_done = self->hook.units_done;
    if (self->hook.units_done > self->hook.units_total) self->done_within_total = false;
  }
  progress_counter() { hook.on_progress = on_progress; }
};

// Suspension before every byte: null each time, the arrays once EOI is
// reached; a second call then returns the same arrays; the progress counts
// stay within their total and the passes are 0 of 1.
TEST(ReadCoefficients, SuspendingSourceAndProgress) {
  const std::vector<uint8_t> file = read_corpus_file("jpeg/video-001.q50.420.progressive.jpeg");
  test_decoder decoder;
  jpeg_decompressor& d = decoder.d;
  suspending_source source(file);
  source.attach(&d);
  progress_counter progress;
  d.progress = &progress.hook;
  while (jpeg_read_header(&d, 1) == HEADER_SUSPENDED) {
  }
  virt_block_array* arrays = nullptr;
  long nulls = 0;
  while ((arrays = jpeg_read_coefficients(&d)) == nullptr) {
    ASSERT_EQ(d.lifecycle_state, DEC_READING_COEFS);
    ASSERT_LT(++nulls, static_cast<long>(file.size()) * 4);
  }
  EXPECT_GT(nulls, 1000);
  EXPECT_EQ(d.lifecycle_state, DEC_STOPPING);
  EXPECT_EQ(jpeg_read_coefficients(&d), arrays);
  EXPECT_GT(progress.calls, 0);
  EXPECT_TRUE(progress.done_within_total);
  EXPECT_GT(progress.last_done, 0);
  EXPECT_EQ(progress.hook.passes_done, 0);
  EXPECT_EQ(progress.hook.passes_total, 1);

  // The arrays hold what a plain read gives.
  const coef_image plain = read_coefficient_image(file);
  jpeg_object_header* h = reinterpret_cast<jpeg_object_header*>(&d);
  for (int32_t c = 0; c < d.component_count; c++) {
    const auto& comp = plain.components[static_cast<size_t>(c)];
    for (uint32_t y = 0; y < comp.height_blocks; y++) {
      block_rows row = d.allocator->access_block_array(h, arrays[c], y, 1, 0);
      for (uint32_t x = 0; x < comp.width_blocks; x++)
        ASSERT_EQ(std::memcmp(row[0][x], comp.block(x, y), sizeof(coef_block)), 0)
            << c << " " << x << " " << y;
    }
  }
  while (!jpeg_finish_decompress(&d)) {
  }
}

// Buffered-image decoding can hand out its arrays as well; a plain
// decompression cannot (message 20, with the state).
TEST(ReadCoefficients, StatesAfterStartDecompress) {
  const std::vector<uint8_t> file = read_corpus_file("jpeg/video-001.jpeg");
  {
    test_decoder decoder;
    jpeg_decompressor& d = decoder.d;
    memory_source source(file);
    source.attach(&d);
    jpeg_read_header(&d, 1);
    jpeg_start_decompress(&d);
    EXPECT_JPEG_ERROR_TEXT(jpeg_read_coefficients(&d), 20,
                           "Improper call to JPEG library in state 205");
  }
  {
    test_decoder decoder;
    jpeg_decompressor& d = decoder.d;
    memory_source source(file);
    source.attach(&d);
    EXPECT_JPEG_ERROR(jpeg_read_coefficients(&d), 20);  // before the header
    jpeg_read_header(&d, 1);
    d.buffered_mode = 1;
    jpeg_start_decompress(&d);
    EXPECT_EQ(d.lifecycle_state, DEC_BUFFERED_IMAGE);
    virt_block_array* arrays = jpeg_read_coefficients(&d);
    ASSERT_NE(arrays, nullptr);
    while (jpeg_consume_input(&d) != INPUT_REACHED_EOI) {
    }
    EXPECT_EQ(jpeg_read_coefficients(&d), arrays);
  }
}

// A hand-made datastream whose components 1 and 2 share quantization slot 1
// but arrive in separate scans with a DQT redefining slot 1 between them.
std::vector<uint8_t> redefined_slot_file(bool change_table) {
  // Three scans, one per component, so that a DQT can sit between them.
  std::vector<uint8_t> file;
  {
    jpeg_compressor c{};
    test_error_handler handler;
    c.error_handler = handler.get();
    jpeg_create_compress(&c);
    memory_sink sink;
    sink.attach(&c);
    pixel_image img = synthetic_bgrx(16, 16, 3);
    c.image_width = 16;
    c.image_height = 16;
    c.input_channels = 4;
    c.input_color_space = CS_RGB;
    jpeg_set_defaults(&c);
    static const jpeg_scan_entry script[] = {{1, {0, 0, 0, 0}, 0, 63, 0, 0},
                                             {1, {1, 0, 0, 0}, 0, 63, 0, 0},
                                             {1, {2, 0, 0, 0}, 0, 63, 0, 0}};
    c.scan_script = script;
    c.scan_count = 3;
    for (int i = 0; i < 3; i++) {
      c.components[i].h_factor = 1;
      c.components[i].v_factor = 1;
    }
    jpeg_start_compress(&c, 1);
    std::vector<sample_row> rows(16);
    for (uint32_t y = 0; y < 16; y++) rows[y] = img.row(y);
    jpeg_write_scanlines(&c, rows.data(), 16);
    jpeg_finish_compress(&c);
    file = sink.data;
    jpeg_destroy_compress(&c);
  }
  // Insert a DQT for slot 1 before the third SOS.
  size_t sos = 0;
  int seen = 0;
  for (size_t i = 2; i + 1 < file.size(); i++) {
    if (file[i] == 0xFF && file[i + 1] == 0xDA && ++seen == 3) {
      sos = i;
      break;
    }
  }
  EXPECT_NE(sos, 0u);
  // The sequential writer sends a DHT before every scan; put the DQT before it.
  size_t at = sos;
  for (size_t i = sos; i > 2; i--) {
    if (file[i] == 0xFF && file[i + 1] == 0xC4) {
      at = i;
      break;
    }
  }
  std::vector<uint8_t> dqt = {0xFF, 0xDB, 0x00, 0x43, 0x01};
  for (int i = 0; i < 64; i++) dqt.push_back(static_cast<uint8_t>(change_table ? 3 : 1));
  if (!change_table) {
    // The same table as the one in force: read it back from the first DQT.
    for (size_t i = 2; i + 1 < file.size(); i++) {
      if (file[i] == 0xFF && file[i + 1] == 0xDB) {
        size_t pos = i + 4;
        const size_t end = i + 2 + ((size_t{file[i + 2]} << 8) | file[i + 3]);
        while (pos < end) {
          const uint8_t pq_tq = file[pos];
          if ((pq_tq & 0x0F) == 1)
            for (int k = 0; k < 64; k++)
              dqt[5 + static_cast<size_t>(k)] = file[pos + 1 + static_cast<size_t>(k)];
          pos += 65;
        }
        break;
      }
    }
  }
  file.insert(file.begin() + static_cast<long>(at), dqt.begin(), dqt.end());
  return file;
}

TEST(CopyCriticalParameters, SlotRedefinedBetweenScans) {
  const std::vector<uint8_t> changed = redefined_slot_file(true);
  {
    transcode_pair p;
    memory_source source(changed);
    source.attach(&p.src);
    jpeg_read_header(&p.src, 1);
    ASSERT_NE(jpeg_read_coefficients(&p.src), nullptr);
    EXPECT_JPEG_ERROR_TEXT(jpeg_copy_critical_parameters(&p.src, &p.dst), 44,
                           "Cannot transcode due to multiple use of quantization table 1");
  }

  // The same DQT repeated unchanged is harmless.
  const std::vector<uint8_t> same = redefined_slot_file(false);
  const std::vector<uint8_t> result = transcode_jpeg(same);
  expect_same_coefficients(read_coefficient_image(same), read_coefficient_image(result));
}

// What the destination takes over, and the refusals of bad sources and
// states: messages 20, 26 and 52.
TEST(CopyCriticalParameters, CopiesFrameAndRefusesBadInput) {
  const std::vector<uint8_t> file = read_corpus_file("jpeg/video-001.q50.422.jpeg");
  {
    transcode_pair p;
    memory_source source(file);
    source.attach(&p.src);
    jpeg_read_header(&p.src, 1);
    p.src.jfif_seen = 1;
    p.src.jfif_major = 1;
    p.src.jfif_minor = 2;
    p.src.density_units = 1;
    p.src.x_density = 300;
    p.src.y_density = 200;
    jpeg_copy_critical_parameters(&p.src, &p.dst);
    EXPECT_EQ(p.dst.image_width, p.src.image_width);
    EXPECT_EQ(p.dst.image_height, p.src.image_height);
    EXPECT_EQ(p.dst.file_color_space, CS_YCC);
    ASSERT_EQ(p.dst.component_count, 3);
    for (int c = 0; c < 3; c++) {
      EXPECT_EQ(p.dst.components[c].id, p.src.components[c].id);
      EXPECT_EQ(p.dst.components[c].h_factor, p.src.components[c].h_factor);
      EXPECT_EQ(p.dst.components[c].v_factor, p.src.components[c].v_factor);
      EXPECT_EQ(p.dst.components[c].quant_slot, p.src.components[c].quant_slot);
    }
    for (int s = 0; s < QUANT_SLOTS; s++) {
      if (p.src.quant_tables[s] == nullptr) continue;
      ASSERT_NE(p.dst.quant_tables[s], nullptr);
      EXPECT_EQ(std::memcmp(p.dst.quant_tables[s]->values, p.src.quant_tables[s]->values,
                            sizeof p.src.quant_tables[s]->values),
                0);
      EXPECT_EQ(p.dst.quant_tables[s]->sent, 0);
    }
    EXPECT_EQ(p.dst.jfif_major, 1);
    EXPECT_EQ(p.dst.jfif_minor, 2);
    EXPECT_EQ(p.dst.x_density, 300);
    EXPECT_EQ(p.dst.y_density, 200);

    // A JFIF 2.x source: the version stays the default, density is copied.
    p.src.jfif_major = 2;
    p.src.jfif_minor = 7;
    p.src.x_density = 72;
    jpeg_copy_critical_parameters(&p.src, &p.dst);
    EXPECT_EQ(p.dst.jfif_major, 1);
    EXPECT_NE(p.dst.jfif_minor, 7);
    EXPECT_EQ(p.dst.x_density, 72);

    // An undefined slot, then a bad count.
    p.src.components[1].quant_slot = 3;
    EXPECT_JPEG_ERROR_TEXT(jpeg_copy_critical_parameters(&p.src, &p.dst), 52,
                           "Quantization table 0x03 was not defined");
    p.src.components[1].quant_slot = 7;
    EXPECT_JPEG_ERROR(jpeg_copy_critical_parameters(&p.src, &p.dst), 52);
    p.src.components[1].quant_slot = 1;
    p.src.component_count = 11;
    p.src.file_color_space = CS_YCC;
    EXPECT_JPEG_ERROR_TEXT(jpeg_copy_critical_parameters(&p.src, &p.dst), 26,
                           "Too many color components: 11, max 10");
    p.src.component_count = 3;
  }
  {
    // The destination must be idle.
    transcode_pair p;
    memory_source source(file);
    source.attach(&p.src);
    jpeg_read_header(&p.src, 1);
    virt_block_array* arrays = jpeg_read_coefficients(&p.src);
    jpeg_copy_critical_parameters(&p.src, &p.dst);
    memory_sink sink;
    sink.attach(&p.dst);
    jpeg_write_coefficients(&p.dst, arrays);
    EXPECT_JPEG_ERROR_TEXT(jpeg_copy_critical_parameters(&p.src, &p.dst), 20,
                           "Improper call to JPEG library in state 103");
    EXPECT_JPEG_ERROR(jpeg_write_coefficients(&p.dst, arrays), 20);
  }
}

// The transcoding buffer runs only as an output pass (message 4); an
// arithmetic-coded destination is refused (message 1); a sink that
// suspends inside jpeg_finish_compress is message 24.
TEST(WriteCoefficients, BufferModeAndSuspension) {
  const std::vector<uint8_t> file = read_corpus_file("jpeg/video-001.q50.420.jpeg");
  for (int which = 0; which < 3; which++) {
    SCOPED_TRACE(which);
    transcode_pair p;
    memory_source source(file);
    source.attach(&p.src);
    jpeg_read_header(&p.src, 1);
    virt_block_array* arrays = jpeg_read_coefficients(&p.src);
    jpeg_copy_critical_parameters(&p.src, &p.dst);
    memory_sink sink;
    suspending_sink stalled;
    if (which == 2)
      stalled.attach(&p.dst);
    else
      sink.attach(&p.dst);
    if (which == 1) {
      // Arithmetic output refuses a suspending sink the same way.
      p.dst.use_arithmetic = 1;
      stalled.attach(&p.dst);
    }
    // The file header goes out before the sink starts refusing.
    stalled.suspend = false;
    jpeg_write_coefficients(&p.dst, arrays);
    stalled.suspend = true;
    EXPECT_EQ(p.dst.lifecycle_state, COMP_WRITING_COEFS);
    if (which == 0) {
      EXPECT_JPEG_ERROR_TEXT(p.dst.coef_buffer->setup_pass(&p.dst, BUF_PASS_THROUGH), 4,
                             "Bogus buffer control mode");
      EXPECT_JPEG_ERROR(p.dst.coef_buffer->setup_pass(&p.dst, BUF_SAVE_AND_PASS), 4);
    } else {
      EXPECT_JPEG_ERROR_TEXT(jpeg_finish_compress(&p.dst), 24, "Suspension not allowed here");
    }
  }
}

// Arrays that do not cover the frame as the destination lays it out (here
// 4:2:0 arrays written as 4:4:4, whose chroma rows are twice as wide) are
// refused before any block is read: message 22. So are missing arrays.
TEST(WriteCoefficients, ArraysMustCoverTheFrame) {
  const std::vector<uint8_t> file = read_corpus_file("jpeg/video-001.q50.420.jpeg");
  for (bool null_arrays : {false, true}) {
    transcode_pair p;
    memory_source source(file);
    source.attach(&p.src);
    jpeg_read_header(&p.src, 1);
    virt_block_array* arrays = jpeg_read_coefficients(&p.src);
    jpeg_copy_critical_parameters(&p.src, &p.dst);
    p.dst.components[0].h_factor = 1;
    p.dst.components[0].v_factor = 1;
    memory_sink sink;
    sink.attach(&p.dst);
    EXPECT_JPEG_ERROR_TEXT(jpeg_write_coefficients(&p.dst, null_arrays ? nullptr : arrays), 22,
                           "Bogus virtual array access");
  }
}

// Markers written between jpeg_write_coefficients and jpeg_finish_compress
// land before the frame header; progress runs once per iMCU row and pass.
TEST(WriteCoefficients, MarkersAndProgressDuringFinish) {
  const std::vector<uint8_t> file = read_corpus_file("jpeg/video-001.q50.444.jpeg");
  struct counter {
    jpeg_progress_hook hook{};
    int calls = 0;
    int32_t max_pass = -1;
  } count;
  count.hook.on_progress = [](jpeg_object_header* obj) {
    auto* self = reinterpret_cast<counter*>(obj->progress);
    self->calls++;
    if (obj->progress->passes_done > self->max_pass) self->max_pass = obj->progress->passes_done;
  };
  transcode_request request;
  request.configure_destination = [&count](jpeg_compressor* c) {
    c->progress = &count.hook;
    c->optimize_huffman = 1;  // a statistics pass and an output pass
  };
  request.after_write = [](jpeg_compressor* c) {
    const uint8_t text[] = {'h', 'i'};
    jpeg_write_marker(c, 0xFE, text, 2);
  };
  const std::vector<uint8_t> result = transcode_jpeg(file, request);
  const std::vector<segment> segments = header_segments(result);
  ASSERT_FALSE(segments.empty());
  EXPECT_EQ(segments.back().marker, 0xFE);
  EXPECT_EQ(segments.back().payload, (std::vector<uint8_t>{'h', 'i'}));
  const coef_image image = read_coefficient_image(result);
  const int32_t imcu_rows = static_cast<int32_t>((image.height + 7) / 8);
  EXPECT_EQ(count.calls, 2 * imcu_rows);
  EXPECT_EQ(count.max_pass, 1);
}

}  // namespace
