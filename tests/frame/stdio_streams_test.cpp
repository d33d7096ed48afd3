// The standard source and sink over C streams: empty and truncated input,
// the synthetic EOI at the end, skip arithmetic across refills, and the
// sink's flush and termination rules.
#include "frame/stdio_streams.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "support/decode_harness.h"
#include "support/jpeg_builder.h"

namespace {

using tessera_test::test_decoder;
using bytes = std::vector<uint8_t>;

// The caller must close the returned stream, which is positioned at its start. Empty data gives a
// stream whose first read already meets the end.
FILE* temp_with(const bytes& data) {
  FILE* f = std::tmpfile();
  if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
  // C requires a reposition between writing and reading on one stream, so this does more than move
  // to offset 0.
  std::rewind(f);
  return f;
}

TEST(StdioSource, EmptyFileIsFatalAtFirstRead) {
  FILE* f = temp_with({});
  test_decoder dec;
  jpeg_stdio_src(dec.get(), f);
  EXPECT_JPEG_ERROR_TEXT(jpeg_read_header(dec.get(), 1), 42, "Empty input file");
  std::fclose(f);
}

TEST(StdioSource, EndOfFileGivesWarningAndEoiEachTime) {
  // 4096 bytes fill the source's buffer once, so only the next read finds the end of the file.
  bytes data(4096);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
  FILE* f = temp_with(data);
  test_decoder dec;
  jpeg_stdio_src(dec.get(), f);
  jpeg_input_source* src = dec->source;
  src->init(dec.get());
  ASSERT_TRUE(src->fill_buffer(dec.get()));
  ASSERT_EQ(src->bytes_left, 4096u);  // the file ends exactly at the boundary
  EXPECT_EQ(src->next_byte[4095], data[4095]);
  // Nothing is consumed between rounds, yet the second call gives two bytes again rather than
  // four, and the warning list grows from one entry to two.
  for (int round = 1; round <= 2; round++) {
    ASSERT_TRUE(src->fill_buffer(dec.get()));
    ASSERT_EQ(src->bytes_left, 2u);
    EXPECT_EQ(src->next_byte[0], 0xFF);
    EXPECT_EQ(src->next_byte[1], 0xD9);
    EXPECT_EQ(dec.errors.warnings.size(), static_cast<size_t>(round));
    EXPECT_EQ(dec.errors.warnings.back().text, "Premature end of JPEG file");
  }
  std::fclose(f);
}

TEST(StdioSource, SkipAcrossSeveralRefills) {
  bytes data(20000);
  // With i * 13 alone the pattern would repeat every 256 bytes and hide a skip that is wrong by a
  // whole buffer. The i / 256 term makes bytes 4096 apart differ by 16.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 13 + i / 256);
  FILE* f = temp_with(data);
  test_decoder dec;
  jpeg_stdio_src(dec.get(), f);
  jpeg_input_source* src = dec->source;
  src->init(dec.get());
  ASSERT_TRUE(src->fill_buffer(dec.get()));
  src->next_byte += 3996;  // leave 100 bytes in the buffer
  src->bytes_left -= 3996;
  src->skip_bytes(dec.get(), 10000);
  // 100 + 4096 + 4096 skipped before the third refill, 1708 from it.
  EXPECT_EQ(src->bytes_left, 2388u);
  // One fill before the skip and three within it, each a full 4096 bytes, put the stream at 16384.
  EXPECT_EQ(std::ftell(f), 4 * 4096);
  EXPECT_EQ(*src->next_byte, data[3996 + 10000]);
  src->skip_bytes(dec.get(), 0);
  src->skip_bytes(dec.get(), -5);
  EXPECT_EQ(src->bytes_left, 2388u);
  // Only 16384 of the 20000 bytes were read, so the end of the file was never met.
  EXPECT_TRUE(dec.errors.warnings.empty());
  std::fclose(f);
}

TEST(StdioSource, ReusedForSeveralDatastreams) {
  tessera_test::sequential_image img;
  const bytes header = tessera_test::make_header_only(img);
  FILE* f = temp_with(header);
  test_decoder dec;
  jpeg_stdio_src(dec.get(), f);
  jpeg_input_source* first = dec->source;
  EXPECT_EQ(jpeg_read_header(dec.get(), 1), HEADER_IMAGE_FOUND);
  jpeg_abort_decompress(dec.get());
  std::rewind(f);
  jpeg_stdio_src(dec.get(), f);
  EXPECT_EQ(dec->source, first);  // the long-lived record is reused
  EXPECT_EQ(jpeg_read_header(dec.get(), 1), HEADER_IMAGE_FOUND);
  std::fclose(f);
}

struct test_compressor {
  tessera_test::test_error_handler errors;
  jpeg_compressor c;
  test_compressor() {
    // Set before creation, so that an error raised while creating the compressor already has a
    // handler.
    c.error_handler = errors.get();
    jpeg_create_compress(&c);
  }
  ~test_compressor() { jpeg_destroy_compress(&c); }
};

// Counts what the sink has handed to the stream, not what it still holds, and restores the
// position so that later writes carry on where they were.
long size_of(FILE* f) {
  std::fflush(f);
  long here = std::ftell(f);
  std::fseek(f, 0, SEEK_END);
  long size = std::ftell(f);
  std::fseek(f, here, SEEK_SET);
  return size;
}

// Plays the encoder's part: stores through next_byte, counts space_left down and flushes the
// moment it reaches zero, not at the following byte. flush_buffer must reset both fields, or the
// loop would write past the buffer.
void put_bytes(jpeg_compressor* c, size_t count, uint8_t value) {
  jpeg_output_sink* sink = c->sink;
  for (size_t i = 0; i < count; i++) {
    *sink->next_byte++ = value;
    if (--sink->space_left == 0) {
      ASSERT_TRUE(sink->flush_buffer(c));
    }
  }
}

TEST(StdioSink, FlushAndTermRules) {
  // 100 bytes stay in the sink until term; 4096 are flushed as the buffer fills, leaving term
  // nothing to add; 5000 are split into 4096 at the flush and 904 at term.
  struct {
    size_t count;
    long after_writes;  // bytes in the file before term
  } cases[] = {{100, 0}, {4096, 4096}, {5000, 4096}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.count);
    FILE* f = std::tmpfile();
    test_compressor comp;
    jpeg_stdio_dest(&comp.c, f);
    comp.c.sink->init(&comp.c);
    EXPECT_EQ(comp.c.sink->space_left, 4096u);
    put_bytes(&comp.c, k.count, 0xAB);
    EXPECT_EQ(size_of(f), k.after_writes);
    comp.c.sink->term(&comp.c);
    EXPECT_EQ(size_of(f), static_cast<long>(k.count));
    // The stream stays open for the caller.
    EXPECT_EQ(std::fputc('z', f), 'z');
    std::fclose(f);
  }
}

TEST(StdioSink, FreshBufferPerImage) {
  FILE* f = std::tmpfile();
  test_compressor comp;
  jpeg_stdio_dest(&comp.c, f);
  jpeg_output_sink* sink = comp.c.sink;
  for (int image = 0; image < 2; image++) {
    // Needed for each image, because the abort below gives the buffer back.
    sink->init(&comp.c);
    put_bytes(&comp.c, 10, static_cast<uint8_t>('0' + image));
    sink->term(&comp.c);
    jpeg_abort_compress(&comp.c);  // releases the per-image buffer
  }
  jpeg_stdio_dest(&comp.c, f);
  EXPECT_EQ(comp.c.sink, sink);
  std::rewind(f);
  char text[21] = {};
  ASSERT_EQ(std::fread(text, 1, 20, f), 20u);
  EXPECT_STREQ(text, "00000000001111111111");
  std::fclose(f);
}

TEST(StdioSink, WriteFailureIsFatal) {
  FILE* full = std::fopen("/dev/full", "wb");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  // Without stdio buffering the sink's own write reports the full device; this must precede other
  // use of the stream.
  std::setvbuf(full, nullptr, _IONBF, 0);
  {
    test_compressor comp;
    jpeg_stdio_dest(&comp.c, full);
    comp.c.sink->init(&comp.c);
    EXPECT_JPEG_ERROR_TEXT(put_bytes(&comp.c, 4096, 1), 37,
                           "Output file write error --- out of disk space?");
  }
  {
    test_compressor comp;
    jpeg_stdio_dest(&comp.c, full);
    comp.c.sink->init(&comp.c);
    // Ten bytes do not fill the sink's buffer, so the first write happens inside term.
    put_bytes(&comp.c, 10, 1);
    EXPECT_JPEG_ERROR(comp.c.sink->term(&comp.c), 37);
  }
  std::fclose(full);
  {
    // Buffered stream: the write succeeds, the final flush fails.
    FILE* buffered = std::fopen("/dev/full", "wb");
    test_compressor comp;
    jpeg_stdio_dest(&comp.c, buffered);
    comp.c.sink->init(&comp.c);
    put_bytes(&comp.c, 10, 1);
    EXPECT_JPEG_ERROR(comp.c.sink->term(&comp.c), 37);
    std::fclose(buffered);
  }
}

}  // namespace

namespace {

// A file cut inside the entropy-coded data: one premature-end warning and a
// complete image (the rest decodes as the entropy decoder's fill).
TEST(StdioSource, TruncatedFileDecodesCompletely) {
  tessera_test::sequential_image img;
  img.width = 48;
  img.height = 40;
  const std::vector<uint8_t> full = tessera_test::make_sequential_jpeg(img);
  size_t sos = 0;
  while (!(full[sos] == 0xFF && full[sos + 1] == 0xDA)) sos++;
  // With the marker at 600 in a 1000-byte file, the cut falls at 800.
  const size_t middle = sos + (full.size() - sos) / 2;  // inside the scan's data
  const std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(middle));
  FILE* f = temp_with(cut);
  tessera_test::test_decoder dec;
  jpeg_stdio_src(dec.get(), f);
  ASSERT_EQ(jpeg_read_header(dec.get(), 1), HEADER_IMAGE_FOUND);
  ASSERT_TRUE(jpeg_start_decompress(dec.get()));
  std::vector<uint8_t> row(48);
  sample_row rows[1] = {row.data()};
  uint32_t delivered = 0;
  while (dec->output_row < dec->output_height) delivered += jpeg_read_scanlines(dec.get(), rows, 1);
  EXPECT_TRUE(jpeg_finish_decompress(dec.get()));
  EXPECT_EQ(delivered, 40u);
  int premature = 0;
  for (const auto& w : dec.errors.warnings) premature += w.code == 120;
  // Each fill at the end of the file adds a warning, so a single one shows that the decoder asked
  // for no more after the synthetic EOI.
  EXPECT_EQ(premature, 1);
  std::fclose(f);
}

}  // namespace
