// Output sinks for tests: a growable memory sink (optionally with a tiny
// buffer, so that flushes happen often) and a sink that suspends whenever
// its room is used up, for testing the row-feeding suspension protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessera/tessera.h"

namespace tessera_test {

// The record the library sees; `owner` leads back to the C++ object.
struct sink_link {
  jpeg_output_sink base;
  void* owner;
};

// Collects the whole datastream in `data`. With a small buffer_size every
// few bytes go through flush_buffer; the result is the same either way.
class memory_sink {
 public:
  explicit memory_sink(size_t buffer_size = 65536);
  memory_sink(const memory_sink&) = delete;
  memory_sink& operator=(const memory_sink&) = delete;

  void attach(jpeg_compressor* obj) { obj->sink = &link_.base; }
  jpeg_output_sink* get() { return &link_.base; }

  // Bytes written so far, including those still in the buffer.
  std::vector<uint8_t> bytes() const;

  std::vector<uint8_t> data;  // bytes handed over by flush_buffer and term
  int init_calls = 0;
  int flush_calls = 0;
  int term_calls = 0;

 private:
  static void init(jpeg_compressor* obj);
  static jpeg_bool flush(jpeg_compressor* obj);
  static void term(jpeg_compressor* obj);

  sink_link link_;
  std::vector<uint8_t> buffer_;
};

// A sink with room for one byte at first. While `suspend` is set its
// flush_buffer returns false; the test then calls drain(), which hands over
// the bytes the library has committed and offers new room: one byte after
// progress, one byte more than before when nothing was committed (so an MCU
// of n bytes goes through n suspensions before it fits). With `suspend`
// clear it behaves like an ordinary sink with the current room.
class suspending_sink {
 public:
  suspending_sink();
  suspending_sink(const suspending_sink&) = delete;
  suspending_sink& operator=(const suspending_sink&) = delete;

  void attach(jpeg_compressor* obj) { obj->sink = &link_.base; }
  jpeg_output_sink* get() { return &link_.base; }

  // Hands over the committed bytes and offers new room.
  void drain();

  std::vector<uint8_t> data;  // bytes handed over so far
  bool suspend = true;
  bool suspended = false;  // flush_buffer refused since the last drain
  int suspensions = 0;     // refusals in all
  int term_calls = 0;

 private:
  static void init(jpeg_compressor* obj);
  static jpeg_bool flush(jpeg_compressor* obj);
  static void term(jpeg_compressor* obj);
  void offer_room(size_t room);

  sink_link link_;
  std::vector<uint8_t> buffer_;
};

}  // namespace tessera_test
