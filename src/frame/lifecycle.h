// Creation, abort and destruction shared by both objects. The decoder and
// encoder front ends call init_object and then add their own modules.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessera/tessera.h"

namespace tessera {

// Steps common to both create calls: version and size checks, clearing the
// record (keeping error_handler and user_context), is_decoder, allocator.
// Returns false when an error left the object uncreated (a caller's on_fatal
// returned after a size mismatch, or the allocator could not be made); the
// create call must then stop.
bool init_object(jpeg_object_header* obj, int32_t version, size_t record_size,
                 size_t library_size, bool is_decoder);

}  // namespace tessera
