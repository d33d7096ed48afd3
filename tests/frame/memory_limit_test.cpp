// The allocator's memory limit on whole-image buffers and hostile headers,
// and the n-th system allocation refused for every n of a decode, an encode
// and a transcoding: each ends in a clean fatal error (and, under the
// sanitizers, without a leak).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "frame/allocator.h"
#include "support/decode_harness.h"
#include "support/encode_harness.h"
#include "support/memory_sink.h"
#include "support/memory_source.h"
#include "support/test_errors.h"

namespace {

using tessera_test::jpeg_error;
using tessera_test::memory_sink;
using tessera_test::memory_source;
using tessera_test::test_decoder;
using tessera_test::test_error_handler;

constexpr int32_t kMemoryLimitExceeded = 124;
constexpr int32_t kInsufficientMemory = 54;

jpeg_object_header* header(jpeg_decompressor* d) {
  return reinterpret_cast<jpeg_object_header*>(d);
}
jpeg_object_header* header(jpeg_compressor* c) { return reinterpret_cast<jpeg_object_header*>(c); }

std::vector<uint8_t> photo(uint32_t size, bool progressive) {
  tessera_test::encode_options o;
  o.progressive = progressive;
  return tessera_test::compress_image(tessera_test::synthetic_bgrx(size, size, 7), o);
}

std::vector<uint8_t> hostile_file(const char* name) {
  return tessera_test::read_file(
      (std::string(TESSERA_TEST_DATA_DIR) + "/crashers/" + name).c_str());
}

// What a decoder is asked to do with a file.
enum class work { decode, two_pass_quantize, buffered_image, read_coefficients };

// Runs `w` on `jpeg` with the decoder's memory limit set to `limit`.
void run_decoder(jpeg_decompressor* d, const std::vector<uint8_t>& jpeg, work w) {
  memory_source src(jpeg);
  src.attach(d);
  jpeg_read_header(d, 1);
  if (w == work::read_coefficients) {
    EXPECT_NE(jpeg_read_coefficients(d), nullptr);
    jpeg_finish_decompress(d);
    return;
  }
  if (w == work::two_pass_quantize) {
    d->quantize = 1;
    d->prefer_two_pass = 1;
    d->output_color_space = CS_YCC;  // the two-pass quantizer takes three-byte pixels
    d->desired_colors = 64;
  }
  if (w == work::buffered_image) d->buffered_mode = 1;
  jpeg_start_decompress(d);
  std::vector<uint8_t> row(size_t{d->output_width} * static_cast<size_t>(d->output_channels));
  sample_row rows[1] = {row.data()};
  if (w == work::buffered_image) {
    while (!jpeg_input_complete(d)) jpeg_consume_input(d);
    jpeg_start_output(d, d->input_scan);
    while (d->output_row < d->output_height) jpeg_read_scanlines(d, rows, 1);
    jpeg_finish_output(d);
  } else {
    while (d->output_row < d->output_height) jpeg_read_scanlines(d, rows, 1);
  }
  jpeg_finish_decompress(d);
}

struct limit_case {
  const char* name;
  bool progressive;
  work what;
};

class WholeImageBuffers : public ::testing::TestWithParam<limit_case> {};

// A 1024x1024 4:2:0 image holds 1.5 x 16384 blocks of 128 bytes (3 MB) in
// its whole-image arrays: a 1 MB limit refuses them, with the amounts in the
// message, before they are obtained; a roomy limit and no limit both decode.
TEST_P(WholeImageBuffers, RefusedBeyondTheLimitAndFineWithin) {
  const limit_case& c = GetParam();
  const std::vector<uint8_t> jpeg = photo(1024, c.progressive);
  {
    test_decoder dec;
    header(dec.get())->allocator->memory_limit = 1000000;
    bool raised = false;
    try {
      run_decoder(dec.get(), jpeg, c.what);
    } catch (const jpeg_error& e) {
      raised = true;
      EXPECT_EQ(e.code, kMemoryLimitExceeded) << e.what();
      EXPECT_NE(std::string(e.what()).find("the limit is 1000000"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("bytes needed"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(raised);
    EXPECT_LE(tessera::allocator_bytes_obtained(header(dec.get())), 1000000u);
  }
  for (int32_t limit : {0, 64 * 1000 * 1000}) {
    test_decoder dec;
    header(dec.get())->allocator->memory_limit = limit;
    EXPECT_NO_THROW(run_decoder(dec.get(), jpeg, c.what)) << "limit " << limit;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WholeImageBuffers,
    ::testing::Values(limit_case{"progressive_coefficients", true, work::decode},
                      limit_case{"two_pass_quantizer", false, work::two_pass_quantize},
                      limit_case{"buffered_image", true, work::buffered_image},
                      limit_case{"transcoding", false, work::read_coefficients}),
    [](const ::testing::TestParamInfo<limit_case>& param) {
      return std::string(param.param.name);
    });

// A 136-byte file declaring a 65500x65500 progressive image is refused when
// its buffers (12 GB) are asked for, and nothing of them is obtained.
TEST(MemoryLimit, GigabyteHeaderRefusedBeforeAnythingIsObtained) {
  const std::vector<uint8_t> jpeg = hostile_file("huge-progressive-header.jpg");
  test_decoder dec;
  header(dec.get())->allocator->memory_limit = 50 * 1000 * 1000;
  memory_source src(jpeg);
  src.attach(dec.get());
  jpeg_read_header(dec.get(), 1);
  EXPECT_EQ(dec->image_width, 65500u);
  EXPECT_JPEG_ERROR(jpeg_start_decompress(dec.get()), kMemoryLimitExceeded);
  EXPECT_LT(tessera::allocator_bytes_obtained(header(dec.get())), 5000000u);
}

// The limit counts everything the object holds, small objects included, and
// an encoder honours it as a decoder does.
TEST(MemoryLimit, EncoderRefusesBeyondItsLimit) {
  const tessera_test::pixel_image img = tessera_test::synthetic_bgrx(256, 256, 3);
  test_error_handler errors;
  jpeg_compressor c{};
  c.error_handler = errors.get();
  jpeg_create_compress(&c);
  header(&c)->allocator->memory_limit = 20000;
  memory_sink sink;
  sink.attach(&c);
  c.image_width = img.width;
  c.image_height = img.height;
  c.input_channels = 4;
  c.input_color_space = CS_RGB;
  EXPECT_JPEG_ERROR(
      {
        jpeg_set_defaults(&c);
        jpeg_start_compress(&c, 1);
      },
      kMemoryLimitExceeded);
  jpeg_destroy_compress(&c);
}

// ---- Every allocation refused in turn ----

struct failure_case {
  const char* name;
  bool progressive;  // of the input file, or of the encoding
  int job;           // 0 decode, 1 two-pass quantizing decode, 2 encode, 3 transcode
};

// Encodes a small image with the compressor `c` (created by the caller).
void run_encoder(jpeg_compressor* c, bool progressive) {
  const tessera_test::pixel_image img = tessera_test::synthetic_bgrx(48, 40, 5);
  memory_sink sink;
  sink.attach(c);
  c->image_width = img.width;
  c->image_height = img.height;
  c->input_channels = 4;
  c->input_color_space = CS_RGB;
  jpeg_set_defaults(c);
  c->optimize_huffman = 1;
  if (progressive) jpeg_simple_progression(c);
  jpeg_start_compress(c, 1);
  while (c->next_row < c->image_height) {
    sample_row row = const_cast<uint8_t*>(img.row(c->next_row));
    jpeg_write_scanlines(c, &row, 1);
  }
  jpeg_finish_compress(c);
}

void run_transcoder(jpeg_decompressor* src, jpeg_compressor* dst,
                    const std::vector<uint8_t>& jpeg) {
  memory_source in(jpeg);
  in.attach(src);
  jpeg_read_header(src, 1);
  virt_block_array* arrays = jpeg_read_coefficients(src);
  jpeg_copy_critical_parameters(src, dst);
  memory_sink out;
  out.attach(dst);
  jpeg_simple_progression(dst);
  jpeg_write_coefficients(dst, arrays);
  jpeg_finish_compress(dst);
  jpeg_finish_decompress(src);
}

class AllocationFailure : public ::testing::TestWithParam<failure_case> {};

// For n = 1, 2, ...: the n-th block request and all later ones are refused.
// Every run that needs that block ends in message 54 through the handler;
// the first n that the whole job does not reach ends the loop.
TEST_P(AllocationFailure, EveryRequestRefusedInTurnEndsCleanly) {
  const failure_case& c = GetParam();
  const std::vector<uint8_t> jpeg = c.job == 2 ? std::vector<uint8_t>() : photo(40, c.progressive);
  int failures = 0;
  bool finished = false;
  for (uint64_t n = 1; n < 2000 && !finished; ++n) {
    SCOPED_TRACE("request " + std::to_string(n));
    test_decoder dec;
    test_error_handler encode_errors;
    jpeg_compressor enc{};
    enc.error_handler = encode_errors.get();
    jpeg_create_compress(&enc);
    // In a transcoding both objects are refused from the n-th request on.
    tessera::allocator_refuse_from(c.job == 2 || c.job == 3 ? header(&enc) : header(dec.get()), n);
    if (c.job == 3) tessera::allocator_refuse_from(header(dec.get()), n);
    try {
      if (c.job == 2) {
        run_encoder(&enc, c.progressive);
      } else if (c.job == 3) {
        run_transcoder(dec.get(), &enc, jpeg);
      } else {
        run_decoder(dec.get(), jpeg, c.job == 1 ? work::two_pass_quantize : work::decode);
      }
      finished = true;
    } catch (const jpeg_error& e) {
      EXPECT_EQ(e.code, kInsufficientMemory) << e.what();
      failures++;
    }
    jpeg_destroy_compress(&enc);
  }
  EXPECT_TRUE(finished);
  EXPECT_GT(failures, 3);
}

INSTANTIATE_TEST_SUITE_P(Jobs, AllocationFailure,
                         ::testing::Values(failure_case{"sequential_decode", false, 0},
                                           failure_case{"progressive_decode", true, 0},
                                           failure_case{"two_pass_quantizing_decode", false, 1},
                                           failure_case{"optimized_encode", false, 2},
                                           failure_case{"progressive_encode", true, 2},
                                           failure_case{"transcode", true, 3}),
                         [](const ::testing::TestParamInfo<failure_case>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
