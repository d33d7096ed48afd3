// The object's allocator: two pools of small and large objects, row arrays
// in row chunks, and virtual (whole-image) arrays realized together.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>

#include "frame/errors.h"
#include "tessera/tessera.h"

namespace tessera {

// Creates the allocator and stores it in obj->allocator (reads JPEGMEM).
void create_allocator(jpeg_object_header* obj);

// Typed small-object allocation of `count` records of T (not initialised).
// The multiplication is checked so that a huge count raises message 54.
template <class T, class Obj>
T* alloc_small(Obj* obj, int32_t pool, size_t count = 1) {
  jpeg_object_header* h = header_of(obj);
  size_t bytes = sizeof(T) * count;
  if (count != 0 && bytes / count != sizeof(T)) bytes = SIZE_MAX;
  return static_cast<T*>(h->allocator->get_small(h, pool, bytes));
}

template <class T, class Obj>
T* alloc_large(Obj* obj, int32_t pool, size_t count = 1) {
  jpeg_object_header* h = header_of(obj);
  size_t bytes = sizeof(T) * count;
  if (count != 0 && bytes / count != sizeof(T)) bytes = SIZE_MAX;
  return static_cast<T*>(h->allocator->get_large(h, pool, bytes));
}

}  // namespace tessera

namespace tessera {
// Where a fatal error leaves an API call when the caller's on_fatal returns:
// the jump target of the outermost guarded call in progress (with the
// address of its guard, to tell a live caller frame from a stale one), and
// whether the object has failed. Kept with the allocator because it is the
// per-object private state that every object has.
struct fatal_exit_state {
  std::jmp_buf* exit;
  uintptr_t frame;
  bool failed;
};
// Null when the object has no allocator (never created, or destroyed).
fatal_exit_state* fatal_exit_of(jpeg_object_header* obj);

// The object's thread setting and its running workers (frame/worker_pool),
// kept here for the same reason. Null like fatal_exit_of.
struct worker_pool;
struct thread_state {
  int32_t setting;
  worker_pool* pool;
};
thread_state* thread_state_of(jpeg_object_header* obj);

// Introspection for tests and diagnostics: bytes held from the system
// (the allocator's own record included) and the row chunking of the most
// recent row-array request.
size_t allocator_bytes_obtained(jpeg_object_header* obj);
// Bytes the object may still obtain under its memory_limit (SIZE_MAX
// without one): a stage that would only speed things up with more memory
// asks first, so that a limit one thread fits under never fails with more.
size_t allocator_bytes_allowed(jpeg_object_header* obj);
// Bytes of the last image's mappings kept for the next image's zeroed
// requests (part of allocator_bytes_obtained, and room for allowed).
size_t allocator_bytes_kept(jpeg_object_header* obj);
// What allocator_bytes_allowed leaves once `reserve` bytes are set aside:
// the room of a threaded stage, beside what one thread may still need.
size_t allocator_bytes_beside(jpeg_object_header* obj, size_t reserve);
// Makes the system refuse the allocator's `request`-th block request from
// now on (counting from 1) and every later one, as an exhausted machine
// would; 0 stops refusing.
void allocator_refuse_from(jpeg_object_header* obj, uint64_t request);
uint32_t allocator_last_rows_per_chunk(jpeg_object_header* obj);

// A large object that arrives zeroed (from calloc, so a large one is fresh
// pages that cost nothing until written); otherwise like get_large.
void* get_large_zeroed(jpeg_object_header* obj, int32_t pool, size_t size);

// Blocks per row of a block array, so that a module addressing the columns
// of an array that another object made can check them first (rows are
// checked by access_block_array itself).
uint32_t block_array_width(virt_block_array array);
}  // namespace tessera
