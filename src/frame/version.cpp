// The library's version at run time, for callers that must know which build
// they loaded (the header's TESSERA_VERSION_* say which one they compiled with).
#include "tessera/tessera.h"

extern "C" {

TESSERA_API const char* tessera_version(void) { return TESSERA_VERSION_STRING; }

TESSERA_API int tessera_version_number(void) { return TESSERA_VERSION_NUMBER; }

}  // extern "C"

static_assert(TESSERA_VERSION_NUMBER ==
                  TESSERA_VERSION_MAJOR * 10000 + TESSERA_VERSION_MINOR * 100 + TESSERA_VERSION_PATCH,
              "the header's version macros must match the project version");
