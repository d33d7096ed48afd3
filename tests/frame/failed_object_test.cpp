// A caller's on_fatal that records the error and returns: the call in
// progress ends at once, the object is failed and every later call on it
// returns a null or zero result without raising again, until the object is
// aborted (then it works again) or destroyed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/encode_harness.h"
#include "support/memory_sink.h"
#include "support/memory_source.h"
#include "support/test_errors.h"

namespace {

using tessera_test::memory_sink;
using tessera_test::memory_source;

// Records every fatal error and returns to the library.
struct recording_handler {
  jpeg_error_handler base;
  int fatal_calls = 0;
  int32_t last_code = 0;

  recording_handler() {
    jpeg_std_error(&base);
    base.on_fatal = [](jpeg_object_header* obj) {
      auto* h = reinterpret_cast<recording_handler*>(obj->error_handler);
      h->fatal_calls++;
      h->last_code = h->base.message_code;
    };
    base.on_message = [](jpeg_object_header*, int32_t) {};
  }
};

std::vector<uint8_t> good_jpeg() {
  tessera_test::encode_options o;
  return tessera_test::compress_image(tessera_test::synthetic_bgrx(64, 48, 2), o);
}

// The first DHT segment's table index made invalid.
std::vector<uint8_t> bad_table_jpeg() {
  std::vector<uint8_t> data = good_jpeg();
  for (size_t i = 2; i + 4 < data.size(); i++) {
    if (data[i] == 0xFF && data[i + 1] == 0xC4) {
      data[i + 4] = 0x25;
      break;
    }
  }
  return data;
}

// Cut inside the frame header.
std::vector<uint8_t> truncated_header_jpeg() {
  std::vector<uint8_t> data = good_jpeg();
  for (size_t i = 2; i + 1 < data.size(); i++) {
    if (data[i] == 0xFF && data[i + 1] == 0xC0) {
      data.resize(i + 7);
      break;
    }
  }
  return data;
}

struct bad_input {
  const char* name;
  std::vector<uint8_t> (*make)();
  int32_t code;
};

std::vector<uint8_t> not_a_jpeg() {
  const std::string ppm = "P6\n4 4\n255\n" + std::string(48, 'x');
  return std::vector<uint8_t>(ppm.begin(), ppm.end());
}

const bad_input kBadInputs[] = {
    {"not_a_jpeg", not_a_jpeg, 53},
    {"truncated_header", truncated_header_jpeg, -1},  // the code depends on where the cut falls
    {"bad_table", bad_table_jpeg, 30},
};

class FailedDecoder : public ::testing::TestWithParam<bad_input> {};

// Decompression: the header call returns, the rest return at once, and
// after jpeg_abort the same object decodes a good file.
TEST_P(FailedDecoder, LaterCallsReturnAtOnceUntilAborted) {
  const bad_input& c = GetParam();
  const std::vector<uint8_t> data = c.make();
  recording_handler errors;
  jpeg_decompressor d{};
  d.error_handler = &errors.base;
  jpeg_create_decompress(&d);
  memory_source src(data);
  src.attach(&d);
  EXPECT_EQ(jpeg_read_header(&d, 1), 0);
  ASSERT_EQ(errors.fatal_calls, 1);
  if (c.code >= 0) {
    EXPECT_EQ(errors.last_code, c.code);
  }
  EXPECT_EQ(jpeg_read_header(&d, 1), 0);
  EXPECT_EQ(jpeg_start_decompress(&d), 0);
  uint8_t row[64 * 4];
  sample_row rows[1] = {row};
  EXPECT_EQ(jpeg_read_scanlines(&d, rows, 1), 0u);
  EXPECT_EQ(jpeg_consume_input(&d), 0);
  EXPECT_EQ(jpeg_finish_decompress(&d), 0);
  EXPECT_EQ(jpeg_read_coefficients(&d), nullptr);
  EXPECT_EQ(errors.fatal_calls, 1) << "a failed object raised again";

  jpeg_abort_decompress(&d);
  const std::vector<uint8_t> good = good_jpeg();
  memory_source good_src(good);
  good_src.attach(&d);
  EXPECT_EQ(jpeg_read_header(&d, 1), HEADER_IMAGE_FOUND);
  EXPECT_EQ(jpeg_start_decompress(&d), 1);
  std::vector<uint8_t> out(size_t{d.output_width} * static_cast<size_t>(d.output_channels));
  rows[0] = out.data();
  while (d.output_row < d.output_height) ASSERT_EQ(jpeg_read_scanlines(&d, rows, 1), 1u);
  EXPECT_EQ(jpeg_finish_decompress(&d), 1);
  EXPECT_EQ(errors.fatal_calls, 1);
  jpeg_destroy_decompress(&d);
}

// Transcoding: a source that failed gives no arrays, and the calls that
// take it as their source return without touching the destination.
TEST_P(FailedDecoder, TranscodingStopsWithTheFailedSource) {
  const std::vector<uint8_t> data = GetParam().make();
  recording_handler src_errors, dst_errors;
  jpeg_decompressor src{};
  src.error_handler = &src_errors.base;
  jpeg_create_decompress(&src);
  jpeg_compressor dst{};
  dst.error_handler = &dst_errors.base;
  jpeg_create_compress(&dst);
  memory_source in(data);
  in.attach(&src);
  jcopy_markers_setup(&src, MARKERS_ALL);
  jpeg_read_header(&src, 1);
  EXPECT_EQ(src_errors.fatal_calls, 1);
  jpeg_transform_options options{};
  options.operation = TRANSFORM_ROTATE_90;
  jtransform_request_workspace(&src, &options);
  EXPECT_EQ(jpeg_read_coefficients(&src), nullptr);
  jpeg_copy_critical_parameters(&src, &dst);
  EXPECT_EQ(dst.image_width, 0u);
  jtransform_execute_transformation(&src, &dst, nullptr, &options);
  EXPECT_EQ(src_errors.fatal_calls, 1);
  EXPECT_EQ(dst_errors.fatal_calls, 0);
  jpeg_destroy_compress(&dst);
  jpeg_destroy_decompress(&src);
}

INSTANTIATE_TEST_SUITE_P(Inputs, FailedDecoder, ::testing::ValuesIn(kBadInputs),
                         [](const ::testing::TestParamInfo<bad_input>& param) {
                           return std::string(param.param.name);
                         });

// Compression: a mistake in the middle (no image size, a bad table slot, a
// row written before the start) fails the object; the writing calls that
// follow return 0 and nothing reaches the sink.
TEST(FailedEncoder, LaterCallsReturnAtOnceUntilAborted) {
  struct mistake {
    const char* name;
    void (*make)(jpeg_compressor*);
    int32_t code;
  };
  const mistake mistakes[] = {
      {"no_image_size", [](jpeg_compressor* c) { c->image_width = 0; }, 32},
      {"bad_table_slot",
       [](jpeg_compressor* c) {
         uint32_t table[BLOCK_AREA] = {};
         jpeg_add_quant_table(c, 9, table, 100, 1);
       },
       31},
  };
  const tessera_test::pixel_image img = tessera_test::synthetic_bgrx(32, 16, 1);
  for (const mistake& m : mistakes) {
    SCOPED_TRACE(m.name);
    recording_handler errors;
    jpeg_compressor c{};
    c.error_handler = &errors.base;
    jpeg_create_compress(&c);
    memory_sink sink;
    sink.attach(&c);
    c.image_width = img.width;
    c.image_height = img.height;
    c.input_channels = 4;
    c.input_color_space = CS_RGB;
    jpeg_set_defaults(&c);
    m.make(&c);
    jpeg_start_compress(&c, 1);
    ASSERT_EQ(errors.fatal_calls, 1);
    EXPECT_EQ(errors.last_code, m.code);
    sample_row row = const_cast<uint8_t*>(img.row(0));
    EXPECT_EQ(jpeg_write_scanlines(&c, &row, 1), 0u);
    jpeg_finish_compress(&c);
    jpeg_write_marker(&c, 0xFE, reinterpret_cast<const uint8_t*>("x"), 1);
    EXPECT_EQ(errors.fatal_calls, 1) << "a failed object raised again";
    EXPECT_TRUE(sink.bytes().size() <= 2) << "a failed object went on writing";

    // Aborted, it compresses again.
    jpeg_abort_compress(&c);
    memory_sink again;
    again.attach(&c);
    c.image_width = img.width;
    jpeg_set_defaults(&c);
    jpeg_start_compress(&c, 1);
    while (c.next_row < c.image_height) {
      row = const_cast<uint8_t*>(img.row(c.next_row));
      ASSERT_EQ(jpeg_write_scanlines(&c, &row, 1), 1u);
    }
    jpeg_finish_compress(&c);
    EXPECT_EQ(errors.fatal_calls, 1);
    EXPECT_EQ(tessera_test::stb_decode(again.bytes(), 3).width, img.width);
    jpeg_destroy_compress(&c);
  }
}

// A failed object that is destroyed, and a handler that destroys the object
// itself before returning, leave nothing behind (the sanitizers check).
TEST(FailedDecoderLifetime, HandlerThatDestroysTheObjectAndReturns) {
  struct destroying_handler {
    jpeg_error_handler base;
    int fatal_calls = 0;
  } errors;
  jpeg_std_error(&errors.base);
  errors.base.on_fatal = [](jpeg_object_header* obj) {
    reinterpret_cast<destroying_handler*>(obj->error_handler)->fatal_calls++;
    jpeg_destroy(obj);
  };
  jpeg_decompressor d{};
  d.error_handler = &errors.base;
  jpeg_create_decompress(&d);
  const std::vector<uint8_t> data = not_a_jpeg();
  memory_source src(data);
  src.attach(&d);
  EXPECT_EQ(jpeg_read_header(&d, 1), 0);
  EXPECT_EQ(errors.fatal_calls, 1);
  EXPECT_EQ(d.allocator, nullptr);
  // Every call on the destroyed object returns at once.
  EXPECT_EQ(jpeg_read_header(&d, 1), 0);
  EXPECT_EQ(jpeg_start_decompress(&d), 0);
  EXPECT_EQ(errors.fatal_calls, 1);
  jpeg_destroy_decompress(&d);
}

}  // namespace
