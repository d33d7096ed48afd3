// The standard source and sink over caller-opened C streams. The caller
// opens and closes the stream; the library only reads, writes and flushes.
#include "frame/stdio_streams.h"

#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/lifecycle.h"

namespace tessera {
namespace {

stdio_source* source_of(jpeg_decompressor* obj) {
  return reinterpret_cast<stdio_source*>(obj->source);
}

// The cast back from the public pointer holds only while `pub` stays the first member of
// stdio_sink.
stdio_sink* sink_of(jpeg_compressor* obj) { return reinterpret_cast<stdio_sink*>(obj->sink); }

// Only the flag is reset: bytes still buffered after one image stay in place, so the next image in
// the same stream starts from them.
void init_source(jpeg_decompressor* obj) { source_of(obj)->at_start = 1; }

jpeg_bool fill_input_buffer(jpeg_decompressor* obj) {
  stdio_source* src = source_of(obj);
  // A short read is accepted as it is; only a count of zero, from end of file or a read error,
  // takes the branch below.
  size_t count = std::fread(src->buffer, 1, kStdioBufferSize, src->stream);
  if (count == 0) {
    if (src->at_start) raise_error(obj, msg::empty_input_file);
    warn(obj, msg::premature_eof);
    // A synthetic EOI lets decoding end cleanly; missing data decode as the
    // entropy decoder's fill.
    src->buffer[0] = 0xFF;
    src->buffer[1] = 0xD9;
    count = 2;
  }
  src->pub.next_byte = src->buffer;
  src->pub.bytes_left = count;
  src->at_start = 0;
  return 1;
}

// Skips across refills: with 1000 bytes buffered, a skip of 5000 uses those up, refills 4096,
// advances 4000 and leaves 96. Past the end of the stream each refill supplies two synthetic
// bytes, so the loop still ends.
void skip_input_data(jpeg_decompressor* obj, int32_t count) {
  if (count <= 0) return;
  stdio_source* src = source_of(obj);
  size_t left = static_cast<size_t>(count);
  while (left > src->pub.bytes_left) {
    left -= src->pub.bytes_left;
    fill_input_buffer(obj);  // never suspends
  }
  src->pub.next_byte += left;
  src->pub.bytes_left -= left;
}

void term_source(jpeg_decompressor*) {}

void init_sink(jpeg_compressor* obj) {
  stdio_sink* dst = sink_of(obj);
  dst->buffer = alloc_small<uint8_t>(obj, POOL_PER_IMAGE, kStdioBufferSize);
  dst->pub.next_byte = dst->buffer;
  dst->pub.space_left = kStdioBufferSize;
}

// Writes the whole buffer without looking at space_left, so it must be called only when the buffer
// is full; term_sink writes the partial tail.
jpeg_bool flush_output_buffer(jpeg_compressor* obj) {
  stdio_sink* dst = sink_of(obj);
  if (std::fwrite(dst->buffer, 1, kStdioBufferSize, dst->stream) != kStdioBufferSize)
    raise_error(obj, msg::file_write_error);
  dst->pub.next_byte = dst->buffer;
  dst->pub.space_left = kStdioBufferSize;
  return 1;
}

void term_sink(jpeg_compressor* obj) {
  stdio_sink* dst = sink_of(obj);
  // With space_left at 4000, 96 bytes are pending.
  size_t pending = kStdioBufferSize - dst->pub.space_left;
  if (pending > 0 && std::fwrite(dst->buffer, 1, pending, dst->stream) != pending)
    raise_error(obj, msg::file_write_error);
  // fwrite may only have filled the C library's own buffer, so a full disk can first show here;
  // the ferror check catches it.
  std::fflush(dst->stream);
  if (std::ferror(dst->stream)) raise_error(obj, msg::file_write_error);
}

}  // namespace

// The flush callback is local to this source file, so its address identifies the sink.
bool is_stdio_sink(const jpeg_output_sink* sink) {
  return sink->flush_buffer == flush_output_buffer;
}

}  // namespace tessera

using namespace tessera;

TESSERA_API void jpeg_stdio_src(jpeg_decompressor* obj, FILE* stream) {
  TESSERA_API_GUARD(obj);
  if (!require_argument(obj, stream != nullptr, "the stream is NULL")) return;
  // The record and its buffer are made once and reused by later calls.
  if (obj->source == nullptr) {
    stdio_source* src = alloc_small<stdio_source>(obj, POOL_LONG_LIVED);
    if (src == nullptr) return;  // only when a caller's on_fatal returned
    src->buffer = alloc_small<uint8_t>(obj, POOL_LONG_LIVED, kStdioBufferSize);
    obj->source = &src->pub;
  }
  stdio_source* src = source_of(obj);
  src->pub.init = init_source;
  src->pub.fill_buffer = fill_input_buffer;
  src->pub.skip_bytes = skip_input_data;
  src->pub.resync = jpeg_resync_to_restart;
  src->pub.term = term_source;
  src->stream = stream;
  src->at_start = 1;
  // Zero bytes makes the first read call fill_input_buffer, and drops whatever was buffered from
  // an earlier stream.
  src->pub.bytes_left = 0;
  src->pub.next_byte = nullptr;
}

TESSERA_API void jpeg_stdio_dest(jpeg_compressor* obj, FILE* stream) {
  TESSERA_API_GUARD(obj);
  if (!require_argument(obj, stream != nullptr, "the stream is NULL")) return;
  if (obj->sink == nullptr) {
    stdio_sink* dst = alloc_small<stdio_sink>(obj, POOL_LONG_LIVED);
    if (dst == nullptr) return;
    // init_sink allocates the buffer for each image.
    dst->buffer = nullptr;
    obj->sink = &dst->pub;
  }
  stdio_sink* dst = sink_of(obj);
  dst->pub.init = init_sink;
  dst->pub.flush_buffer = flush_output_buffer;
  dst->pub.term = term_sink;
  dst->stream = stream;
}
