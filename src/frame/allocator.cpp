// The object's allocator: small objects carved from chunks, large objects
// in blocks of their own, row arrays in row chunks, and virtual arrays that
// are requested while modules are set up and realized together.
#include "frame/allocator.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame/utils.h"
#include "frame/worker_pool.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tessera {
namespace {

// Each size is rounded up to this multiple, so bytes_used stays a multiple of 8 and the next
// object in a chunk starts aligned too.
constexpr size_t kAlignment = 8;
constexpr size_t kHeaderSize = 16;
// Keeps the byte counts of a chunk within the uint32_t fields of its header and within the int32_t
// max_chunk.
constexpr size_t kChunkLimit = 1000000000;
// Itself a multiple of 8, so rounding up a size that passed this limit cannot push it over.
constexpr size_t kObjectLimit = kChunkLimit - kHeaderSize;  // 999999984
constexpr size_t kLeastSlack = 50;
// Extra bytes added to a new chunk, indexed by pool number: kFirstSlack for the first chunk of a
// pool, kLaterSlack for those after it. They let later small requests share one malloc.
constexpr size_t kFirstSlack[2] = {1600, 16000};
constexpr size_t kLaterSlack[2] = {0, 5000};
constexpr size_t kBlockBytes = sizeof(coef_block);
static_assert(kBlockBytes == 128);

// Header in front of every chunk and large block; the data that follow
// start kHeaderSize bytes in, so they are 8-byte aligned.
struct chunk_header {
  chunk_header* next;
  // bytes_used + bytes_left is the payload size without the header. release_pool needs that sum to
  // take the chunk off bytes_obtained.
  uint32_t bytes_used;
  uint32_t bytes_left;
};
static_assert(sizeof(chunk_header) <= kHeaderSize);

template <class Rows>
struct virtual_array_record {
  Rows rows_buffer;
  uint32_t rows_total;
  uint32_t row_width;
  uint32_t max_access;
  uint32_t rows_in_memory;
  uint32_t rows_per_chunk;
  uint32_t window_start;
  uint32_t first_undefined_row;
  jpeg_bool zero_first;
  jpeg_bool arrived_zeroed;  // the rows came zeroed from the system: clearing is free
  jpeg_bool dirty;
  jpeg_bool backing_open;
  virtual_array_record* next;
};

}  // namespace
}  // namespace tessera

// The opaque handles of the public header name these records.
struct virt_sample_array_record : tessera::virtual_array_record<sample_rows> {};
struct virt_block_array_record : tessera::virtual_array_record<block_rows> {};

namespace tessera {
namespace {

struct allocator_record {
  jpeg_allocator pub;  // must stay first: obj->allocator points here
  chunk_header* small_chunks[2];
  chunk_header* large_blocks[2];
  chunk_header* mapped_blocks[2];  // large zeroed blocks mapped from the system (see map_zeroed)
  // Mappings of the last image kept for the next one's zeroed requests
  // (see keep_mappings); counted in bytes_obtained while kept.
  chunk_header* kept_blocks;
  size_t kept_bytes;
  virt_sample_array_record* sample_arrays;
  virt_block_array_record* block_arrays;
  size_t bytes_obtained;
  uint32_t last_rows_per_chunk;
  fatal_exit_state fatal_exit;
  thread_state threads;
  uint64_t system_requests;  // blocks asked of the system so far
  uint64_t refuse_from;      // requests from this one on are refused (0: never)
};

allocator_record* self(jpeg_object_header* obj) {
  return reinterpret_cast<allocator_record*>(obj->allocator);
}

unsigned char* data_of(chunk_header* chunk) {
  return reinterpret_cast<unsigned char*>(chunk) + kHeaderSize;
}

#if defined(__linux__)
constexpr size_t kLargePage = size_t{2} << 20;
#endif

// A zeroed block of megabytes (a whole-image coefficient array) is mapped
// from the system as fresh pages and then written nearly everywhere: taking
// it in large pages, where the system offers them on request, turns a page
// fault per 4 KiB into one per 2 MiB (a fifth of a progressive decode went
// to faults). Only the large pages that lie wholly inside the block are
// asked for, and one becomes resident only when a byte of it is written, so
// memory that is never written still costs nothing. The block is mapped
// rather than taken from calloc so that the request ends with it and never
// reaches memory the heap hands out later. Null where the system maps none
// (or on other systems, which take the block from calloc).
void* map_zeroed([[maybe_unused]] size_t bytes) {
#if defined(__linux__)
  if (bytes < kLargePage) return nullptr;
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(block);
  const uintptr_t first = (start + kLargePage - 1) & ~(kLargePage - 1);
  const uintptr_t end = (start + bytes) & ~(kLargePage - 1);
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
  return block;
#else
  return nullptr;
#endif
}

void unmap([[maybe_unused]] void* block, [[maybe_unused]] size_t bytes) {
#if defined(__linux__)
  munmap(block, bytes);
#endif
}

// Bytes a mapped block spans, its header included.
size_t mapped_bytes(const chunk_header* block) { return block->bytes_used + kHeaderSize; }

// Gives a list of mapped blocks back to the system and empties it.
void unmap_list(allocator_record* mem, chunk_header*& list) {
  chunk_header* block = list;
  list = nullptr;
  while (block != nullptr) {
    chunk_header* next = block->next;
    const size_t bytes = mapped_bytes(block);
    mem->bytes_obtained -= bytes;
    unmap(block, bytes);
    block = next;
  }
}

// Gives the kept mappings back to the system.
void release_kept(allocator_record* mem) {
  unmap_list(mem, mem->kept_blocks);
  mem->kept_bytes = 0;
}

// An object that decodes image after image would otherwise take each
// image's whole-image arrays as fresh pages again and pay a page fault for
// every page it writes. A kept mapping serves a later zeroed request of
// `bytes` (header included) it can hold: the smallest such one, cleared
// over what the request asks, since fresh pages would be zero throughout.
// The tail beyond the request goes back to the system, so the block
// counts exactly what a fresh one would. Null when none can hold it.
chunk_header* reuse_kept([[maybe_unused]] allocator_record* mem, [[maybe_unused]] size_t bytes) {
#if defined(__linux__)
  chunk_header** best = nullptr;
  for (chunk_header** link = &mem->kept_blocks; *link != nullptr; link = &(*link)->next) {
    const size_t held = mapped_bytes(*link);
    if (held >= bytes && (best == nullptr || held < mapped_bytes(*best))) best = link;
  }
  if (best == nullptr) return nullptr;
  chunk_header* block = *best;
  *best = block->next;
  const size_t held = mapped_bytes(block);
  mem->kept_bytes -= held;
  constexpr size_t kPage = 4096;
  const size_t kept_span = (bytes + kPage - 1) & ~(kPage - 1);
  if (held > kept_span)
    unmap(reinterpret_cast<unsigned char*>(block) + kept_span, held - kept_span);
  mem->bytes_obtained -= held - bytes;
  std::memset(data_of(block), 0, bytes - kHeaderSize);
  return block;
#else
  return nullptr;
#endif
}

// Every block the allocator keeps comes from here. Zeroed blocks come from
// map_zeroed or calloc, which hands large ones over as fresh pages: memory
// that is never written then costs nothing, however large the image says it
// is. *mapped tells which of the two a zeroed block came from.
void* obtain(allocator_record* mem, size_t bytes, bool zeroed = false, bool* mapped = nullptr) {
  if (mem->refuse_from != 0 && ++mem->system_requests >= mem->refuse_from) return nullptr;
  if (!zeroed) return std::malloc(bytes);
  void* block = map_zeroed(bytes);
  if (mapped != nullptr) *mapped = block != nullptr;
  return block != nullptr ? block : std::calloc(1, bytes);
}

// For example 13 becomes 20 & ~7 = 16, while 16 stays 16 and 0 stays 0.
size_t align_size(size_t size) { return (size + kAlignment - 1) & ~(kAlignment - 1); }

// Bytes the object may still obtain under memory_limit (SIZE_MAX without
// one). Kept mappings count as room: they are given back before a request
// would need their place (make_room), so a limit decides as it would for a
// fresh object.
size_t bytes_allowed(const allocator_record* mem) {
  if (mem->pub.memory_limit <= 0) return SIZE_MAX;
  const size_t limit = static_cast<size_t>(mem->pub.memory_limit);
  const size_t held = mem->bytes_obtained - mem->kept_bytes;
  return held >= limit ? 0 : limit - held;
}

// Gives the kept mappings back when obtaining `request` bytes beside them
// would pass the memory limit.
void make_room(allocator_record* mem, uint64_t request) {
  if (mem->kept_bytes == 0 || mem->pub.memory_limit <= 0) return;
  const size_t limit = static_cast<size_t>(mem->pub.memory_limit);
  if (mem->bytes_obtained > limit || request > limit - mem->bytes_obtained) release_kept(mem);
}

// Refuses, before anything is obtained, a request that would take the
// object beyond its memory limit.
bool within_limit(jpeg_object_header* obj, uint64_t request) {
  allocator_record* mem = self(obj);
  if (request <= bytes_allowed(mem)) {
    make_room(mem, request);
    return true;
  }
  // Refused as a fresh object would be, with its amounts.
  release_kept(mem);
  char text[JPEG_MESSAGE_LENGTH];
  std::snprintf(text, sizeof(text), "%llu bytes needed, the limit is %ld",
                static_cast<unsigned long long>(mem->bytes_obtained + request),
                static_cast<long>(mem->pub.memory_limit));
  raise_error_text(obj, msg::memory_limit_exceeded, text);
  return false;
}

void check_pool(jpeg_object_header* obj, int32_t pool) {
  if (pool != POOL_LONG_LIVED && pool != POOL_PER_IMAGE) raise_error(obj, msg::bad_pool, pool);
}

void* get_small(jpeg_object_header* obj, int32_t pool, size_t size) {
  allocator_record* mem = self(obj);
  if (size > kObjectLimit) {
    raise_error(obj, msg::out_of_memory, 1);
    return nullptr;
  }
  size = align_size(size);
  check_pool(obj, pool);

  chunk_header* last = nullptr;
  chunk_header* chunk = mem->small_chunks[pool];
  while (chunk != nullptr && chunk->bytes_left < size) {
    last = chunk;
    chunk = chunk->next;
  }
  if (chunk == nullptr) {
    size_t slack = last == nullptr ? kFirstSlack[pool] : kLaterSlack[pool];
    const size_t min_request = size + kHeaderSize;
    if (slack > kChunkLimit - min_request) slack = kChunkLimit - min_request;
    if (!within_limit(obj, min_request)) return nullptr;
    // Slack is a convenience; under a limit it shrinks rather than fails.
    if (slack > bytes_allowed(mem) - min_request) slack = bytes_allowed(mem) - min_request;
    make_room(mem, min_request + slack);
    for (;;) {
      chunk = static_cast<chunk_header*>(obtain(mem, min_request + slack));
      if (chunk != nullptr) break;
      slack /= 2;
      if (slack < kLeastSlack) {
        raise_error(obj, msg::out_of_memory, 2);
        return nullptr;
      }
    }
    mem->bytes_obtained += min_request + slack;
    chunk->next = nullptr;
    chunk->bytes_used = 0;
    chunk->bytes_left = static_cast<uint32_t>(size + slack);
    if (last == nullptr)
      mem->small_chunks[pool] = chunk;
    else
      last->next = chunk;
  }
  void* object = data_of(chunk) + chunk->bytes_used;
  chunk->bytes_used += static_cast<uint32_t>(size);
  chunk->bytes_left -= static_cast<uint32_t>(size);
  return object;
}

void* get_large_block(jpeg_object_header* obj, int32_t pool, size_t size, bool zeroed) {
  allocator_record* mem = self(obj);
  if (size > kObjectLimit) {
    raise_error(obj, msg::out_of_memory, 3);
    return nullptr;
  }
  size = align_size(size);
  check_pool(obj, pool);
  bool mapped = false;
  chunk_header* block = nullptr;
  if (zeroed && pool == POOL_PER_IMAGE) block = reuse_kept(mem, size + kHeaderSize);
  if (block != nullptr) {
    mapped = true;
  } else {
    if (!within_limit(obj, size + kHeaderSize)) return nullptr;
    block = static_cast<chunk_header*>(obtain(mem, size + kHeaderSize, zeroed, &mapped));
    if (block == nullptr && mem->kept_bytes != 0) {
      // The system may be short of what the kept mappings hold.
      release_kept(mem);
      block = static_cast<chunk_header*>(obtain(mem, size + kHeaderSize, zeroed, &mapped));
    }
    if (block == nullptr) {
      raise_error(obj, msg::out_of_memory, 4);
      return nullptr;
    }
    mem->bytes_obtained += size + kHeaderSize;
  }
  block->bytes_used = static_cast<uint32_t>(size);
  block->bytes_left = 0;
  chunk_header** list = mapped ? &mem->mapped_blocks[pool] : &mem->large_blocks[pool];
  block->next = *list;
  *list = block;
  return data_of(block);
}

void* get_large(jpeg_object_header* obj, int32_t pool, size_t size) {
  return get_large_block(obj, pool, size, false);
}

// Rows of `row_bytes` each, grouped in chunks of whole rows so that no
// single request exceeds the object limit.
template <class Row>
Row* get_rows(jpeg_object_header* obj, int32_t pool, size_t row_bytes, uint32_t rows,
              bool zeroed = false) {
  allocator_record* mem = self(obj);
  size_t rows_per_chunk = row_bytes == 0 ? rows : kObjectLimit / row_bytes;
  if (row_bytes != 0 && rows_per_chunk == 0) {
    raise_error(obj, msg::image_too_wide);
    return nullptr;
  }
  if (rows_per_chunk > rows) rows_per_chunk = rows;
  mem->last_rows_per_chunk = static_cast<uint32_t>(rows_per_chunk);

  Row* result = alloc_small<Row>(obj, pool, rows);
  uint32_t row = 0;
  while (row < rows) {
    const size_t run = rows - row < rows_per_chunk ? rows - row : rows_per_chunk;
    auto* space = static_cast<unsigned char*>(get_large_block(obj, pool, run * row_bytes, zeroed));
    for (size_t i = 0; i < run; ++i) {
      result[row++] = reinterpret_cast<Row>(space);
      space += row_bytes;
    }
  }
  return result;
}

sample_rows get_sample_rows(jpeg_object_header* obj, int32_t pool, uint32_t samples_per_row,
                            uint32_t rows) {
  return get_rows<sample_row>(obj, pool, samples_per_row, rows);
}

block_rows get_block_rows(jpeg_object_header* obj, int32_t pool, uint32_t blocks_per_row,
                          uint32_t rows) {
  // Widened before multiplying, so that with a 64-bit size_t the product is not cut to 32 bits.
  return get_rows<block_row>(obj, pool, size_t{blocks_per_row} * kBlockBytes, rows);
}

template <class Record>
Record* request_array(jpeg_object_header* obj, int32_t pool, jpeg_bool pre_zero, uint32_t row_width,
                      uint32_t rows, uint32_t max_access, Record*& list) {
  if (pool != POOL_PER_IMAGE) {
    raise_error(obj, msg::bad_pool, pool);
    return nullptr;
  }
  Record* array = alloc_small<Record>(obj, pool);
  array->rows_buffer = nullptr;
  array->rows_total = rows;
  array->row_width = row_width;
  array->max_access = max_access;
  array->rows_in_memory = 0;
  array->rows_per_chunk = 0;
  array->window_start = 0;
  array->first_undefined_row = 0;
  array->zero_first = pre_zero ? 1 : 0;
  array->arrived_zeroed = 0;
  array->dirty = 0;
  array->backing_open = 0;
  array->next = list;
  list = array;
  return array;
}

virt_sample_array request_sample_array(jpeg_object_header* obj, int32_t pool, jpeg_bool pre_zero,
                                       uint32_t samples_per_row, uint32_t rows,
                                       uint32_t max_access) {
  return request_array(obj, pool, pre_zero, samples_per_row, rows, max_access,
                       self(obj)->sample_arrays);
}

virt_block_array request_block_array(jpeg_object_header* obj, int32_t pool, jpeg_bool pre_zero,
                                     uint32_t blocks_per_row, uint32_t rows, uint32_t max_access) {
  return request_array(obj, pool, pre_zero, blocks_per_row, rows, max_access,
                       self(obj)->block_arrays);
}

template <class Record>
void add_space_needed(const Record* list, uint64_t unit, uint64_t& window_sum,
                      uint64_t& whole_sum) {
  for (const Record* a = list; a != nullptr; a = static_cast<const Record*>(a->next)) {
    // Arrays realized by an earlier call already have their memory, so realize_arrays can be
    // called again after further requests.
    if (a->rows_buffer != nullptr) continue;
    // The products are formed in 64 bits, since rows times width times 128 easily exceeds 32 bits.
    window_sum += uint64_t{a->max_access} * a->row_width * unit;
    whole_sum += uint64_t{a->rows_total} * a->row_width * unit;
  }
}

// Without a backing store every array must fit whole; a window count above
// what is allowed would need one.
template <class Record, class Getter>
void realize_list(jpeg_object_header* obj, Record* list, uint64_t windows_allowed, Getter get) {
  for (Record* a = list; a != nullptr; a = static_cast<Record*>(a->next)) {
    if (a->rows_buffer != nullptr) continue;
    const uint32_t access = a->max_access == 0 ? 1 : a->max_access;
    const uint64_t windows_needed = a->rows_total == 0 ? 1 : (a->rows_total - 1) / access + 1;
    if (windows_needed <= windows_allowed) {
      a->rows_in_memory = a->rows_total;
    } else {
      raise_error(obj, msg::no_backing_store);
      return;
    }
    // Pre-zeroed arrays take zeroed memory rather than clearing each row
    // when it is first reached, so rows no scan writes are never touched.
    a->rows_buffer = get(obj, POOL_PER_IMAGE, a->row_width, a->rows_in_memory, a->zero_first != 0);
    a->arrived_zeroed = a->zero_first;
    a->rows_per_chunk = self(obj)->last_rows_per_chunk;
    a->window_start = 0;
    a->first_undefined_row = 0;
    a->dirty = 0;
  }
}

void realize_arrays(jpeg_object_header* obj) {
  allocator_record* mem = self(obj);
  uint64_t window_sum = 0;
  uint64_t whole_sum = 0;
  add_space_needed(mem->sample_arrays, 1, window_sum, whole_sum);
  add_space_needed(mem->block_arrays, kBlockBytes, window_sum, whole_sum);
  if (window_sum == 0) return;
  // Whole-image buffers are where a limit matters: refused as a whole,
  // before any of them is obtained.
  if (!within_limit(obj, whole_sum)) return;
  // With no backing store the whole-array sum is always available.
  const uint64_t available = whole_sum;
  const uint64_t windows_allowed = available >= whole_sum
                                       ? kChunkLimit
                                       : (available / window_sum > 0 ? available / window_sum : 1);
  realize_list(obj, mem->sample_arrays, windows_allowed,
               [](jpeg_object_header* o, int32_t pool, uint32_t width, uint32_t rows, bool zeroed) {
                 return get_rows<sample_row>(o, pool, width, rows, zeroed);
               });
  realize_list(obj, mem->block_arrays, windows_allowed,
               [](jpeg_object_header* o, int32_t pool, uint32_t width, uint32_t rows, bool zeroed) {
                 return get_rows<block_row>(o, pool, size_t{width} * kBlockBytes, rows, zeroed);
               });
}

template <class Record>
auto access_array(jpeg_object_header* obj, Record* array, uint32_t start_row, uint32_t row_count,
                  jpeg_bool writable, size_t row_bytes) -> decltype(array->rows_buffer) {
  const uint64_t end = uint64_t{start_row} + row_count;
  if (end > array->rows_total || row_count > array->max_access || array->rows_buffer == nullptr) {
    raise_error(obj, msg::bad_virtual_access);
    return nullptr;
  }
  if (start_row < array->window_start ||
      end > uint64_t{array->window_start} + array->rows_in_memory) {
    raise_error(obj, msg::virtual_array_bug);
    return nullptr;
  }
  if (array->first_undefined_row < end) {
    uint32_t clear_from;
    if (array->first_undefined_row < start_row) {
      // A writer would leave a gap of rows that never get data; a reader
      // may look ahead, and then only its own rows are cleared.
      if (writable) {
        raise_error(obj, msg::bad_virtual_access);
        return nullptr;
      }
      clear_from = start_row;
    } else {
      clear_from = array->first_undefined_row;
    }
    if (writable) array->first_undefined_row = static_cast<uint32_t>(end);
    if (array->arrived_zeroed) {
      // Rows not reached before are untouched since they arrived zeroed.
    } else if (array->zero_first) {
      for (uint64_t row = clear_from; row < end; ++row)
        zero_fill(array->rows_buffer[row - array->window_start], row_bytes);
    } else if (!writable) {
      raise_error(obj, msg::bad_virtual_access);
      return nullptr;
    }
  }
  if (writable) array->dirty = 1;
  return array->rows_buffer + (start_row - array->window_start);
}

sample_rows access_sample_array(jpeg_object_header* obj, virt_sample_array array,
                                uint32_t start_row, uint32_t row_count, jpeg_bool writable) {
  return access_array(obj, array, start_row, row_count, writable, array->row_width);
}

block_rows access_block_array(jpeg_object_header* obj, virt_block_array array, uint32_t start_row,
                              uint32_t row_count, jpeg_bool writable) {
  return access_array(obj, array, start_row, row_count, writable,
                      size_t{array->row_width} * kBlockBytes);
}

// At the end of an image its mappings are kept for the next one, in place
// of those the image did not reuse: what is kept never exceeds what the
// last image used.
void keep_mappings(allocator_record* mem) {
  release_kept(mem);
  mem->kept_blocks = mem->mapped_blocks[POOL_PER_IMAGE];
  mem->mapped_blocks[POOL_PER_IMAGE] = nullptr;
  for (const chunk_header* b = mem->kept_blocks; b != nullptr; b = b->next)
    mem->kept_bytes += mapped_bytes(b);
}

void release_pool(jpeg_object_header* obj, int32_t pool) {
  allocator_record* mem = self(obj);
  check_pool(obj, pool);
  if (pool == POOL_PER_IMAGE) {
    // The workers' records live in this pool: no thread may outlive them.
    stop_workers(obj);
    // Records and buffers of the virtual arrays live in this pool.
    mem->sample_arrays = nullptr;
    mem->block_arrays = nullptr;
    keep_mappings(mem);
  }
  chunk_header* block = mem->large_blocks[pool];
  mem->large_blocks[pool] = nullptr;
  while (block != nullptr) {
    chunk_header* next = block->next;
    mem->bytes_obtained -= block->bytes_used + block->bytes_left + kHeaderSize;
    std::free(block);
    block = next;
  }
  unmap_list(mem, mem->mapped_blocks[pool]);
  chunk_header* chunk = mem->small_chunks[pool];
  mem->small_chunks[pool] = nullptr;
  while (chunk != nullptr) {
    chunk_header* next = chunk->next;
    mem->bytes_obtained -= chunk->bytes_used + chunk->bytes_left + kHeaderSize;
    std::free(chunk);
    chunk = next;
  }
}

void destroy(jpeg_object_header* obj) {
  release_pool(obj, POOL_PER_IMAGE);
  release_kept(self(obj));
  release_pool(obj, POOL_LONG_LIVED);
  std::free(obj->allocator);
  obj->allocator = nullptr;
}

// JPEGMEM: thousands of bytes, or millions with an m/M suffix.
int32_t memory_limit_from_environment() {
  const char* text = std::getenv("JPEGMEM");
  if (text == nullptr) return 0;
  long value = 0;
  // Keeps this value when no character follows the number, which selects thousands.
  char unit = 'x';
  // Text that does not start with a number counts as no limit.
  if (std::sscanf(text, "%ld%c", &value, &unit) < 1) return 0;
  const long long scale = (unit == 'm' || unit == 'M') ? 1000000LL : 1000LL;
  long long bytes = static_cast<long long>(value);
  // Compared by division before multiplying, and clamped: 64M gives 64000000, 512 gives 512000,
  // and 3000000 without a suffix exceeds 2147483 thousands and becomes INT32_MAX.
  if (bytes > INT32_MAX / scale) return INT32_MAX;
  if (bytes < INT32_MIN / scale) return INT32_MIN;
  return static_cast<int32_t>(bytes * scale);
}

}  // namespace

void create_allocator(jpeg_object_header* obj) {
  obj->allocator = nullptr;
  auto* mem = static_cast<allocator_record*>(std::malloc(sizeof(allocator_record)));
  if (mem == nullptr) {
    raise_error(obj, msg::out_of_memory, 0);
    return;
  }
  mem->pub.get_small = get_small;
  mem->pub.get_large = get_large;
  mem->pub.get_sample_rows = get_sample_rows;
  mem->pub.get_block_rows = get_block_rows;
  mem->pub.request_sample_array = request_sample_array;
  mem->pub.request_block_array = request_block_array;
  mem->pub.realize_arrays = realize_arrays;
  mem->pub.access_sample_array = access_sample_array;
  mem->pub.access_block_array = access_block_array;
  mem->pub.release_pool = release_pool;
  mem->pub.destroy = destroy;
  mem->pub.max_chunk = static_cast<int32_t>(kChunkLimit);
  mem->pub.memory_limit = 0;
  for (int pool = 0; pool < 2; ++pool) {
    mem->small_chunks[pool] = nullptr;
    mem->large_blocks[pool] = nullptr;
    mem->mapped_blocks[pool] = nullptr;
  }
  mem->kept_blocks = nullptr;
  mem->kept_bytes = 0;
  mem->sample_arrays = nullptr;
  mem->block_arrays = nullptr;
  mem->bytes_obtained = sizeof(allocator_record);
  mem->last_rows_per_chunk = 0;
  mem->fatal_exit = {nullptr, 0, false};
  mem->threads = {1, nullptr};
  mem->system_requests = 0;
  mem->refuse_from = 0;
  obj->allocator = &mem->pub;
  mem->pub.memory_limit = memory_limit_from_environment();
}

// Null before create_allocator has succeeded and after destroy, so callers have to test the
// result.
fatal_exit_state* fatal_exit_of(jpeg_object_header* obj) {
  return obj->allocator == nullptr ? nullptr : &self(obj)->fatal_exit;
}

thread_state* thread_state_of(jpeg_object_header* obj) {
  return obj->allocator == nullptr ? nullptr : &self(obj)->threads;
}

size_t allocator_bytes_obtained(jpeg_object_header* obj) { return self(obj)->bytes_obtained; }

size_t allocator_bytes_allowed(jpeg_object_header* obj) { return bytes_allowed(self(obj)); }

size_t allocator_bytes_kept(jpeg_object_header* obj) { return self(obj)->kept_bytes; }

size_t allocator_bytes_beside(jpeg_object_header* obj, size_t reserve) {
  const size_t allowed = bytes_allowed(self(obj));
  return allowed > reserve ? allowed - reserve : 0;
}

void allocator_refuse_from(jpeg_object_header* obj, uint64_t request) {
  self(obj)->system_requests = 0;
  self(obj)->refuse_from = request;
}

// Describes only the latest row request; a later one, including those made by realize_arrays,
// replaces it.
uint32_t allocator_last_rows_per_chunk(jpeg_object_header* obj) {
  return self(obj)->last_rows_per_chunk;
}

uint32_t block_array_width(virt_block_array array) { return array->row_width; }

void* get_large_zeroed(jpeg_object_header* obj, int32_t pool, size_t size) {
  return get_large_block(obj, pool, size, true);
}

}  // namespace tessera
