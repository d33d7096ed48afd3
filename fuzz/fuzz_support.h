// What the libFuzzer targets share: an error handler whose fatal errors
// longjmp back into the target, a sink that collects the datastream in a
// vector, and a source that hands out one buffer whole.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessera/tessera.h"

namespace tessera_fuzz {

// Fatal errors longjmp to `jump`; messages are never shown, warnings are
// counted. One handler may serve several objects that share one setjmp.
struct fuzz_errors {
  jpeg_error_handler base;
  std::jmp_buf jump;
  int warnings;
};

inline void jump_out(jpeg_object_header* obj) {
  std::longjmp(reinterpret_cast<fuzz_errors*>(obj->error_handler)->jump, 1);
}
inline void count_warnings(jpeg_object_header* obj, int32_t level) {
  if (level < 0) reinterpret_cast<fuzz_errors*>(obj->error_handler)->warnings++;
}
inline void init_errors(fuzz_errors& errors) {
  jpeg_std_error(&errors.base);
  errors.base.on_fatal = jump_out;
  errors.base.on_message = count_warnings;
  errors.warnings = 0;
}

// Appends everything written to `out`, through a buffer of N bytes.
template <size_t N>
struct vector_sink {
  jpeg_output_sink base{};
  std::vector<uint8_t>* out;
  uint8_t buffer[N];

  explicit vector_sink(std::vector<uint8_t>& o) : out(&o) {
    base.init = init;
    base.flush_buffer = flush;
    base.term = term;
  }
  static vector_sink* of(jpeg_compressor* obj) { return reinterpret_cast<vector_sink*>(obj->sink); }
  static void init(jpeg_compressor* obj) {
    vector_sink* s = of(obj);
    s->base.next_byte = s->buffer;
    s->base.space_left = N;
  }
  static jpeg_bool flush(jpeg_compressor* obj) {
    vector_sink* s = of(obj);
    s->out->insert(s->out->end(), s->buffer, s->buffer + N);
    init(obj);
    return 1;
  }
  static void term(jpeg_compressor* obj) {
    vector_sink* s = of(obj);
    s->out->insert(s->out->end(), s->buffer, s->base.next_byte);
  }
};

// The whole datastream at once; past its end every fill supplies EOI, as
// the standard source does at the end of a file.
struct whole_source {
  jpeg_input_source base{};

  whole_source(const uint8_t* data, size_t size) {
    base.next_byte = data;
    base.bytes_left = size;
    base.init = init;
    base.fill_buffer = fill;
    base.skip_bytes = skip;
    base.resync = jpeg_resync_to_restart;
    base.term = term;
  }
  static void init(jpeg_decompressor*) {}
  static jpeg_bool fill(jpeg_decompressor* obj) {
    static const uint8_t eoi[2] = {0xFF, 0xD9};
    obj->source->next_byte = eoi;
    obj->source->bytes_left = 2;
    return 1;
  }
  static void skip(jpeg_decompressor* obj, int32_t count) {
    jpeg_input_source* s = obj->source;
    size_t n = count > 0 ? static_cast<size_t>(count) : 0;
    while (n > s->bytes_left) {
      n -= s->bytes_left;
      s->bytes_left = 0;
      fill(obj);
    }
    s->next_byte += n;
    s->bytes_left -= n;
  }
  static void term(jpeg_decompressor*) {}
};

}  // namespace tessera_fuzz
