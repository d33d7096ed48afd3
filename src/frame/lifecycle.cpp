// Creation, abort and destruction shared by both objects, and the tables
// that callers allocate for the objects' slots.
#include "frame/lifecycle.h"

#include <cstring>

#include "frame/allocator.h"
#include "frame/errors.h"

namespace tessera {

bool init_object(jpeg_object_header* obj, int32_t version, size_t record_size,
                 size_t library_size, bool is_decoder) {
  obj->allocator = nullptr;
  if (version != LIBRARY_VERSION) raise_error(obj, msg::wrong_version, LIBRARY_VERSION, version);
  if (record_size != library_size) {
    raise_error(obj, msg::struct_size_mismatch, library_size, record_size);
    // A handler that returns gets an object that stays uncreated: the
    // caller's record has another size, so no field past the header may be
    // written.
    return false;
  }
  // Only the handler and the caller's context survive; the rest of the
  // record may hold garbage from the caller's stack.
  jpeg_error_handler* handler = obj->error_handler;
  void* context = obj->user_context;
  std::memset(static_cast<void*>(obj), 0, library_size);
  obj->error_handler = handler;
  obj->user_context = context;
  obj->is_decoder = is_decoder ? 1 : 0;
  create_allocator(obj);
  obj->progress = nullptr;
  return obj->allocator != nullptr;
}

}  // namespace tessera

using namespace tessera;

extern "C" {

TESSERA_API void jpeg_abort(jpeg_object_header* obj) {
  if (obj->allocator == nullptr) return;
  // Aborting is how a failed object becomes usable again.
  fatal_exit_of(obj)->failed = false;
  obj->allocator->release_pool(obj, POOL_PER_IMAGE);
  if (obj->is_decoder) {
    obj->lifecycle_state = DEC_IDLE;
    // The saved markers lived in the per-image pool.
    reinterpret_cast<jpeg_decompressor*>(obj)->saved_markers = nullptr;
  } else {
    obj->lifecycle_state = COMP_IDLE;
  }
}

TESSERA_API void jpeg_destroy(jpeg_object_header* obj) {
  if (obj->allocator != nullptr) obj->allocator->destroy(obj);
  obj->allocator = nullptr;
  obj->lifecycle_state = 0;
}

TESSERA_API void jpeg_abort_compress(jpeg_compressor* obj) { jpeg_abort(header_of(obj)); }
TESSERA_API void jpeg_abort_decompress(jpeg_decompressor* obj) { jpeg_abort(header_of(obj)); }
TESSERA_API void jpeg_destroy_compress(jpeg_compressor* obj) { jpeg_destroy(header_of(obj)); }
TESSERA_API void jpeg_destroy_decompress(jpeg_decompressor* obj) { jpeg_destroy(header_of(obj)); }

TESSERA_API jpeg_quant_table* jpeg_alloc_quant_table(jpeg_object_header* obj) {
  TESSERA_API_GUARD(obj, nullptr);
  auto* table = alloc_small<jpeg_quant_table>(obj, POOL_LONG_LIVED);
  table->sent = 0;
  return table;
}

TESSERA_API jpeg_huff_table* jpeg_alloc_huff_table(jpeg_object_header* obj) {
  TESSERA_API_GUARD(obj, nullptr);
  auto* table = alloc_small<jpeg_huff_table>(obj, POOL_LONG_LIVED);
  table->sent = 0;
  return table;
}

}  // extern "C"
