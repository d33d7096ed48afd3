// Only includes the wrapper: compiled as C++14 by wrapper.needs_cpp17.
#include "tessera/tessera.hpp"
