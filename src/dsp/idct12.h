// Inverse DCTs for 12-bit samples: the accurate integer design with one
// extra fraction bit between the passes (so that 12-bit coefficients keep
// their intermediates within 32 bits), writing 16-bit samples 0..4095.
// They fill the same table as the 8-bit kernels; the output rows hold
// uint16_t samples (the row pointers are the 8-bit table's type, their
// storage two bytes per sample) and the range-limit argument is unused:
// results are clamped directly.
#pragma once

#include "dsp/idct.h"

namespace tessera {

// Every slot of `table` with the portable 12-bit kernels, then the twins
// this CPU runs (cpu_flags as from cpu_flags(); 0 keeps the portable
// table). The fast and float slots hold the accurate kernel too: the
// decoder gives them the plain multiplier table (the quantization values)
// at 12 bits.
void init_idct12_kernels(idct_kernels* table, uint32_t cpu_flags);

// The twins of every level `cpu_flags` allows (dsp/x86/idct12_x86.cpp on
// x86), called by init_idct12_kernels.
void init_idct12_kernels_arch(idct_kernels* table, uint32_t cpu_flags);

}  // namespace tessera
