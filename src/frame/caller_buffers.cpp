// Buffers the library hands to the caller are the one use of the C heap
// outside the object's allocator: they outlive the object, so the caller
// frees them with tessera_free.
#include <cstdlib>

#include "tessera/tessera.h"

TESSERA_API void tessera_free(void* p) { std::free(p); }
