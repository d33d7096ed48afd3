// The intrinsics of the AVX-512 files. GCC 12 builds the "undefined" source
// operand of many AVX-512 intrinsics from itself, which optimized sanitizer
// builds report as maybe-uninitialized inside its own header; the warning is
// off for the files that include this one (nothing of theirs is read
// uninitialized: the twin tests run under the sanitizers).
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>
