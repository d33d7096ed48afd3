// Buffers the library hands to the caller (decoded pixels, written
// datastreams) come from malloc, so that they outlive the object that made
// them; the caller gives them back through tessera_free.
#include <cstdlib>

#include "tessera/tessera.h"

TESSERA_API void tessera_free(void* p) { std::free(p); }
