// The memory source and sink with the full API: the same results as the
// test's own memory streams, the end of the data as a warning and an EOI,
// a growing output buffer that the caller can always free, one object
// reading and writing several images.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "frame/memory_streams.h"
#include "support/encode_harness.h"
#include "support/image_oracle.h"
#include "support/memory_sink.h"
#include "support/memory_source.h"
#include "support/test_errors.h"

namespace tessera_test {
namespace {

struct decompressor {
  test_error_handler errors;
  jpeg_decompressor obj{};
  decompressor() {
    obj.error_handler = errors.get();
    jpeg_create_decompress(&obj);
  }
  ~decompressor() { jpeg_destroy_decompress(&obj); }
};

struct compressor {
  test_error_handler errors;
  jpeg_compressor obj{};
  compressor() {
    obj.error_handler = errors.get();
    jpeg_create_compress(&obj);
  }
  ~compressor() { jpeg_destroy_compress(&obj); }
};

// Decodes the object's current source to B,G,R,X rows.
std::vector<uint8_t> decode_rows(jpeg_decompressor* obj) {
  jpeg_read_header(obj, 1);
  jpeg_start_decompress(obj);
  const size_t stride = size_t(obj->output_width) * size_t(obj->output_channels);
  std::vector<uint8_t> pixels(stride * obj->output_height);
  while (obj->output_row < obj->output_height) {
    sample_row row = pixels.data() + obj->output_row * stride;
    jpeg_read_scanlines(obj, &row, 1);
  }
  jpeg_finish_decompress(obj);
  return pixels;
}

std::vector<uint8_t> reference_rows(const std::vector<uint8_t>& jpeg) {
  decompressor d;
  memory_source chunked(jpeg, 333);
  chunked.attach(&d.obj);
  return decode_rows(&d.obj);
}

TEST(MemorySource, DecodesLikeAChunkedSource) {
  for (const char* name : {"jpeg/tower.jpg", "jpeg/tower_progressive.jpg"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> jpeg = read_corpus_file(name);
    decompressor ours;
    tessera_memory_source(&ours.obj, jpeg.data(), jpeg.size());
    EXPECT_TRUE(decode_rows(&ours.obj) == reference_rows(jpeg));
    EXPECT_EQ(ours.errors.warnings.size(), 0u);
  }
}

// The caller's bytes are served in place, in one piece.
TEST(MemorySource, ServesTheCallersBytesInPlace) {
  const uint8_t bytes[] = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3};
  decompressor d;
  tessera_memory_source(&d.obj, bytes, sizeof(bytes));
  d.obj.source->init(&d.obj);
  EXPECT_EQ(d.obj.source->next_byte, bytes);
  EXPECT_EQ(d.obj.source->bytes_left, sizeof(bytes));
  d.obj.source->skip_bytes(&d.obj, 0);
  d.obj.source->skip_bytes(&d.obj, -5);
  EXPECT_EQ(d.obj.source->next_byte, bytes);
  d.obj.source->skip_bytes(&d.obj, 4);
  EXPECT_EQ(d.obj.source->next_byte, bytes + 4);
  EXPECT_EQ(d.obj.source->bytes_left, 3u);
  d.obj.source->skip_bytes(&d.obj, 3);
  EXPECT_EQ(d.obj.source->bytes_left, 0u);
  EXPECT_TRUE(d.errors.warnings.empty());
}

// Past the end: one warning and an EOI marker, also when a skip overshoots
// by far (the EOI stays unskipped).
TEST(MemorySource, EndOfDataIsAWarningAndAnEoi) {
  const uint8_t bytes[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10};
  decompressor d;
  tessera_memory_source(&d.obj, bytes, sizeof(bytes));
  d.obj.source->init(&d.obj);
  d.obj.source->skip_bytes(&d.obj, 1000000);
  ASSERT_EQ(d.errors.warnings.size(), 1u);
  EXPECT_EQ(d.errors.warnings[0].code, 120);
  ASSERT_EQ(d.obj.source->bytes_left, 2u);
  EXPECT_EQ(d.obj.source->next_byte[0], 0xFF);
  EXPECT_EQ(d.obj.source->next_byte[1], 0xD9);
  d.obj.source->next_byte += 2;
  d.obj.source->bytes_left = 0;
  EXPECT_TRUE(d.obj.source->fill_buffer(&d.obj));
  EXPECT_EQ(d.errors.warnings.size(), 2u);
  EXPECT_EQ(d.obj.source->bytes_left, 2u);
}

TEST(MemorySource, NoBytesIsAnEmptyFile) {
  const uint8_t byte = 0;
  for (const uint8_t* data : {static_cast<const uint8_t*>(nullptr), &byte}) {
    decompressor d;
    tessera_memory_source(&d.obj, data, data == nullptr ? 100 : 0);
    EXPECT_JPEG_ERROR(jpeg_read_header(&d.obj, 1), 42);
  }
}

// A datastream cut inside its image data decodes completely, with the warning.
TEST(MemorySource, CutDatastreamDecodesWithAWarning) {
  std::vector<uint8_t> jpeg = read_corpus_file("jpeg/video-001.jpeg");
  jpeg.resize(jpeg.size() / 2);
  decompressor d;
  tessera_memory_source(&d.obj, jpeg.data(), jpeg.size());
  const std::vector<uint8_t> pixels = decode_rows(&d.obj);
  EXPECT_FALSE(pixels.empty());
  EXPECT_TRUE(d.errors.has_warning(120));
}

// One object, two datastreams: the record is reused, each image starts at
// its own first byte; a source of another kind is replaced, not reused.
TEST(MemorySource, OneObjectReadsSeveralImages) {
  const std::vector<uint8_t> a = read_corpus_file("jpeg/tower.jpg");
  const std::vector<uint8_t> b = read_corpus_file("jpeg/video-005.gray.jpeg");
  decompressor d;
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  jpeg_stdio_src(&d.obj, file);
  jpeg_input_source* stdio_record = d.obj.source;
  tessera_memory_source(&d.obj, a.data(), a.size());
  EXPECT_NE(d.obj.source, stdio_record);
  jpeg_input_source* record = d.obj.source;
  const std::vector<uint8_t> first = decode_rows(&d.obj);
  tessera_memory_source(&d.obj, b.data(), b.size());
  EXPECT_EQ(d.obj.source, record);
  const std::vector<uint8_t> second = decode_rows(&d.obj);
  EXPECT_TRUE(first == reference_rows(a));
  EXPECT_TRUE(second == reference_rows(b));
  // The same data again, from the start.
  EXPECT_TRUE(decode_rows(&d.obj) == second);
  std::fclose(file);
}

// Compresses `image` (B,G,R,X) through the memory sink of `c`.
void compress_into(compressor* c, const pixel_image& image, uint8_t** buffer, size_t* size) {
  tessera_memory_sink(&c->obj, buffer, size);
  c->obj.image_width = image.width;
  c->obj.image_height = image.height;
  c->obj.input_channels = 4;
  c->obj.input_color_space = CS_RGB;
  jpeg_set_defaults(&c->obj);
  jpeg_start_compress(&c->obj, 1);
  for (uint32_t y = 0; y < image.height; ++y) {
    sample_row row = const_cast<uint8_t*>(image.row(y));
    jpeg_write_scanlines(&c->obj, &row, 1);
  }
  jpeg_finish_compress(&c->obj);
}

std::vector<uint8_t> through_test_sink(const pixel_image& image) {
  compressor c;
  memory_sink sink(4096);
  sink.attach(&c.obj);
  c.obj.image_width = image.width;
  c.obj.image_height = image.height;
  c.obj.input_channels = 4;
  c.obj.input_color_space = CS_RGB;
  jpeg_set_defaults(&c.obj);
  jpeg_start_compress(&c.obj, 1);
  for (uint32_t y = 0; y < image.height; ++y) {
    sample_row row = const_cast<uint8_t*>(image.row(y));
    jpeg_write_scanlines(&c.obj, &row, 1);
  }
  jpeg_finish_compress(&c.obj);
  return sink.data;
}

// Small and large outputs (the large one grows the buffer several times)
// hold the same bytes as a sink that copies out every flush.
TEST(MemorySink, GrowsAndHoldsTheWholeDatastream) {
  for (uint32_t side : {8u, 64u, 300u}) {
    SCOPED_TRACE(side);
    const pixel_image image = synthetic_bgrx(side, side, side);
    compressor c;
    uint8_t* buffer = nullptr;
    size_t size = 0;
    compress_into(&c, image, &buffer, &size);
    const std::vector<uint8_t> want = through_test_sink(image);
    ASSERT_NE(buffer, nullptr);
    EXPECT_TRUE(std::vector<uint8_t>(buffer, buffer + size) == want);
    if (side == 300) {
      EXPECT_GT(size, 4 * tessera::kMemorySinkInitialSize);
    }
#if defined(__GLIBC__)
    // The unused end of the last doubling is given back.
    EXPECT_LT(malloc_usable_size(buffer), size + 64);
#endif
    tessera_free(buffer);
  }
}

// Each image gets its own buffer; the first stays valid and untouched.
TEST(MemorySink, EveryImageGetsAFreshBuffer) {
  const pixel_image one = synthetic_bgrx(40, 30, 1);
  const pixel_image two = synthetic_bgrx(50, 20, 2);
  compressor c;
  uint8_t* buffer = nullptr;
  size_t size = 0;
  compress_into(&c, one, &buffer, &size);
  const std::vector<uint8_t> first(buffer, buffer + size);
  uint8_t* kept = buffer;
  jpeg_output_sink* record = c.obj.sink;
  compress_into(&c, two, &buffer, &size);
  EXPECT_EQ(c.obj.sink, record);
  EXPECT_NE(buffer, kept);
  EXPECT_TRUE(std::vector<uint8_t>(kept, kept + first.size()) == first);
  EXPECT_TRUE(std::vector<uint8_t>(buffer, buffer + size) == through_test_sink(two));
  tessera_free(kept);
  tessera_free(buffer);
}

// After an error the partial buffer is still in *buffer for the caller to
// free (the sanitizer build checks that nothing leaks).
TEST(MemorySink, BufferIsTheCallersAfterAnError) {
  const pixel_image image = synthetic_bgrx(64, 64, 4);
  compressor c;
  uint8_t* buffer = nullptr;
  size_t size = 0;
  tessera_memory_sink(&c.obj, &buffer, &size);
  c.obj.image_width = image.width;
  c.obj.image_height = image.height;
  c.obj.input_channels = 4;
  c.obj.input_color_space = CS_RGB;
  jpeg_set_defaults(&c.obj);
  jpeg_start_compress(&c.obj, 1);
  sample_row row = const_cast<uint8_t*>(image.row(0));
  jpeg_write_scanlines(&c.obj, &row, 1);
  EXPECT_JPEG_ERROR(jpeg_finish_compress(&c.obj), 67);
  EXPECT_NE(buffer, nullptr);
  jpeg_abort_compress(&c.obj);
  tessera_free(buffer);
}

TEST(MemorySink, TablesOnlyDatastream) {
  compressor c;
  uint8_t* buffer = nullptr;
  size_t size = 0;
  tessera_memory_sink(&c.obj, &buffer, &size);
  c.obj.input_color_space = CS_RGB;
  c.obj.input_channels = 4;
  jpeg_set_defaults(&c.obj);
  jpeg_write_tables(&c.obj);
  ASSERT_GE(size, 4u);
  EXPECT_EQ(buffer[0], 0xFF);
  EXPECT_EQ(buffer[1], 0xD8);
  EXPECT_EQ(buffer[size - 2], 0xFF);
  EXPECT_EQ(buffer[size - 1], 0xD9);
  tessera_free(buffer);
}

}  // namespace
}  // namespace tessera_test
