// One object decoding image after image keeps the last image's whole-image
// mappings for the next: every image still decodes to the pixels a fresh
// object gives, under a memory limit it fits as a fresh object would, on
// threads, and after an image abandoned half-way.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "frame/allocator.h"
#include "support/decode_harness.h"
#include "support/encode_harness.h"
#include "support/memory_source.h"
#include "support/test_errors.h"

namespace {

using tessera_test::memory_source;
using tessera_test::test_decoder;

constexpr int32_t kMemoryLimitExceeded = 124;

jpeg_object_header* header(jpeg_decompressor* d) {
  return reinterpret_cast<jpeg_object_header*>(d);
}

std::vector<uint8_t> photo(uint32_t width, uint32_t height, int h0, int v0, bool progressive,
                           uint32_t seed) {
  tessera_test::encode_options o;
  o.progressive = progressive;
  o.h0 = h0;
  o.v0 = v0;
  return tessera_test::compress_image(tessera_test::synthetic_bgrx(width, height, seed), o);
}

// Whole-image arrays of megabytes (mapped, so kept between images): a
// progressive 4:4:4 image, a progressive 4:2:0 one of another size, and a
// baseline one that needs no whole-image arrays.
const std::vector<uint8_t>& first_photo() {
  static const std::vector<uint8_t> jpeg = photo(1024, 1024, 1, 1, true, 3);
  return jpeg;
}
const std::vector<uint8_t>& second_photo() {
  static const std::vector<uint8_t> jpeg = photo(1152, 1088, 2, 2, true, 5);
  return jpeg;
}
const std::vector<uint8_t>& small_baseline() {
  static const std::vector<uint8_t> jpeg = photo(96, 64, 2, 1, false, 9);
  return jpeg;
}

// Decodes `jpeg` with `d`; with `rows_before_abort` set, abandons the image
// after that many rows instead of finishing it.
std::vector<uint8_t> decode_with(jpeg_decompressor* d, const std::vector<uint8_t>& jpeg,
                                 uint32_t rows_before_abort = UINT32_MAX) {
  memory_source src(jpeg);
  src.attach(d);
  jpeg_read_header(d, 1);
  jpeg_start_decompress(d);
  const size_t stride = size_t{d->output_width} * static_cast<size_t>(d->output_channels);
  std::vector<uint8_t> pixels(stride * d->output_height);
  while (d->output_row < d->output_height) {
    if (d->output_row >= rows_before_abort) {
      jpeg_abort_decompress(d);
      return {};
    }
    sample_row rows[1] = {pixels.data() + stride * d->output_row};
    jpeg_read_scanlines(d, rows, 1);
  }
  jpeg_finish_decompress(d);
  return pixels;
}

std::vector<uint8_t> fresh_pixels(const std::vector<uint8_t>& jpeg) {
  return tessera_test::decode_memory(jpeg).pixels;
}

// Progressive scans add to the coefficients already there, so memory
// handed on without clearing would show in the second image and the third.
TEST(MemoryReuse, ImageAfterImageGivesTheFreshObjectsPixels) {
  for (int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    test_decoder dec;
    tessera_set_threads(header(dec.get()), threads);
    for (const std::vector<uint8_t>* jpeg : {&first_photo(), &second_photo(), &first_photo()}) {
      EXPECT_EQ(decode_with(dec.get(), *jpeg), fresh_pixels(*jpeg));
      EXPECT_GT(tessera::allocator_bytes_kept(header(dec.get())), size_t{2} << 20);
    }
    // An image that uses no whole-image memory leaves none kept.
    EXPECT_EQ(decode_with(dec.get(), small_baseline()), fresh_pixels(small_baseline()));
    EXPECT_EQ(tessera::allocator_bytes_kept(header(dec.get())), 0u);
  }
}

TEST(MemoryReuse, AbandonedImageThenTheNext) {
  test_decoder dec;
  EXPECT_TRUE(decode_with(dec.get(), first_photo(), 300).empty());
  EXPECT_GT(tessera::allocator_bytes_kept(header(dec.get())), 0u);
  EXPECT_EQ(decode_with(dec.get(), first_photo()), fresh_pixels(first_photo()));
  EXPECT_TRUE(decode_with(dec.get(), second_photo(), 500).empty());
  EXPECT_EQ(decode_with(dec.get(), first_photo()), fresh_pixels(first_photo()));
}

// Whether a fresh object decodes `jpeg` under `limit`.
bool fits_fresh(const std::vector<uint8_t>& jpeg, int32_t limit) {
  test_decoder dec;
  header(dec.get())->allocator->memory_limit = limit;
  try {
    decode_with(dec.get(), jpeg);
    return true;
  } catch (const tessera_test::jpeg_error&) {
    return false;
  }
}

// The kept memory is counted, and given back before a request would pass
// the limit: the tightest limit a fresh object decodes under (found to
// 4 KB) also serves an object that holds the last image's memory, and the
// next lower one fails for both, with the same amounts in the message.
TEST(MemoryReuse, KeptMemoryNeverMakesALimitFail) {
  const std::vector<uint8_t>& jpeg = second_photo();
  int32_t low = 1;  // fails
  int32_t high = 64 * 1000 * 1000;
  ASSERT_TRUE(fits_fresh(jpeg, high));
  while (high - low > 4096) {
    const int32_t mid = low + (high - low) / 2;
    (fits_fresh(jpeg, mid) ? high : low) = mid;
  }
  for (const std::vector<uint8_t>* before : {&first_photo(), &second_photo()}) {
    test_decoder dec;
    decode_with(dec.get(), *before);
    const size_t kept = tessera::allocator_bytes_kept(header(dec.get()));
    EXPECT_GT(kept, 0u);
    EXPECT_GE(tessera::allocator_bytes_obtained(header(dec.get())), kept);
    header(dec.get())->allocator->memory_limit = high;
    EXPECT_EQ(decode_with(dec.get(), jpeg), fresh_pixels(jpeg));
    EXPECT_LE(tessera::allocator_bytes_obtained(header(dec.get())), static_cast<size_t>(high));
    header(dec.get())->allocator->memory_limit = low;
    std::string fresh_text;
    {
      test_decoder fresh;
      header(fresh.get())->allocator->memory_limit = low;
      try {
        decode_with(fresh.get(), jpeg);
      } catch (const tessera_test::jpeg_error& e) {
        EXPECT_EQ(e.code, kMemoryLimitExceeded);
        fresh_text = e.what();
      }
    }
    EXPECT_FALSE(fresh_text.empty());
    EXPECT_JPEG_ERROR_TEXT(decode_with(dec.get(), jpeg), kMemoryLimitExceeded, fresh_text);
    jpeg_abort_decompress(dec.get());
  }
}

}  // namespace
