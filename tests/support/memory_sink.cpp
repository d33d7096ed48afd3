// Output sinks for tests: growable memory sink and one-byte suspending sink.
#include "memory_sink.h"

namespace tessera_test {

namespace {
// Both sinks lend the library a buffer through link_.base and gather what it writes there into
// data. The callbacks receive only the compressor, so they find their C++ object through owner_of.
// memory_sink empties its buffer at every flush and at term. suspending_sink can refuse a flush
// instead, and the caller then runs drain() before the library tries again.
template <class T>
T* owner_of(jpeg_compressor* obj) {
  // The cast from obj->sink works because base is the first member of sink_link. T must be the
  // class whose constructor set owner, since a void pointer carries no type to check.
  return static_cast<T*>(reinterpret_cast<sink_link*>(obj->sink)->owner);
}
}  // namespace

memory_sink::memory_sink(size_t buffer_size) : buffer_(buffer_size == 0 ? 1 : buffer_size) {
  link_.base.next_byte = buffer_.data();
  link_.base.space_left = buffer_.size();
  link_.base.init = &memory_sink::init;
  link_.base.flush_buffer = &memory_sink::flush;
  link_.base.term = &memory_sink::term;
  link_.owner = this;
}

std::vector<uint8_t> memory_sink::bytes() const {
  std::vector<uint8_t> all = data;
  // next_byte marks the end of what the library has written into the buffer. After term this range
  // is empty, so no byte is counted twice.
  all.insert(all.end(), buffer_.data(), const_cast<const uint8_t*>(link_.base.next_byte));
  return all;
}

void memory_sink::init(jpeg_compressor* obj) {
  memory_sink* self = owner_of<memory_sink>(obj);
  self->init_calls++;
  self->data.clear();
  self->link_.base.next_byte = self->buffer_.data();
  self->link_.base.space_left = self->buffer_.size();
}

jpeg_bool memory_sink::flush(jpeg_compressor* obj) {
  memory_sink* self = owner_of<memory_sink>(obj);
  self->flush_calls++;
  // Takes the whole buffer without looking at next_byte; a part-filled buffer is left to term.
  self->data.insert(self->data.end(), self->buffer_.begin(), self->buffer_.end());
  self->link_.base.next_byte = self->buffer_.data();
  self->link_.base.space_left = self->buffer_.size();
  return 1;
}

void memory_sink::term(jpeg_compressor* obj) {
  memory_sink* self = owner_of<memory_sink>(obj);
  self->term_calls++;
  self->data.insert(self->data.end(), self->buffer_.data(), self->link_.base.next_byte);
  self->link_.base.next_byte = self->buffer_.data();
  self->link_.base.space_left = self->buffer_.size();
}

suspending_sink::suspending_sink() {
  link_.base.init = &suspending_sink::init;
  link_.base.flush_buffer = &suspending_sink::flush;
  link_.base.term = &suspending_sink::term;
  link_.owner = this;
  offer_room(1);
}

void suspending_sink::offer_room(size_t room) {
  buffer_.assign(room, 0);
  link_.base.next_byte = buffer_.data();
  link_.base.space_left = buffer_.size();
}

void suspending_sink::drain() {
  size_t committed = static_cast<size_t>(link_.base.next_byte - buffer_.data());
  data.insert(data.end(), buffer_.data(), link_.base.next_byte);
  suspended = false;
  // offer_room overwrites the buffer and next_byte, so the count and the copy come first. With
  // room 1 and nothing committed the next room is 2, then 3; any progress sets it back to 1.
  offer_room(committed > 0 ? 1 : buffer_.size() + 1);
}

void suspending_sink::init(jpeg_compressor* obj) {
  suspending_sink* self = owner_of<suspending_sink>(obj);
  self->data.clear();
  self->suspended = false;
  self->offer_room(1);
}

jpeg_bool suspending_sink::flush(jpeg_compressor* obj) {
  suspending_sink* self = owner_of<suspending_sink>(obj);
  if (self->suspend) {
    self->suspended = true;
    self->suspensions++;
    return 0;
  }
  // Not suspending: the whole buffer is final, hand it over.
  self->data.insert(self->data.end(), self->buffer_.begin(), self->buffer_.end());
  self->offer_room(self->buffer_.size());
  return 1;
}

void suspending_sink::term(jpeg_compressor* obj) {
  suspending_sink* self = owner_of<suspending_sink>(obj);
  self->term_calls++;
  self->data.insert(self->data.end(), self->buffer_.data(), self->link_.base.next_byte);
  self->offer_room(1);
}

}  // namespace tessera_test
