// Kernels that prepare a block for Huffman coding: masks, in zigzag order,
// of the coefficients that are nonzero or that take part in a refinement.
#pragma once

#include <cstdint>

namespace tessera {

// Bit k of each mask stands for the coefficient at zigzag position k, that
// is block[z] where z is the k-th natural index of the zigzag walk.
struct entropy_prep_kernels {
  // With m = |c| >> al (0 <= al <= 13, the point transform; 0 in
  // sequential scans): where m != 0.
  uint64_t (*zigzag_nonzero)(const int16_t* block, int32_t al);
  // masks[0] where m != 0, masks[1] where m == 1 (a refinement's newly
  // nonzero coefficients).
  void (*zigzag_refine_masks)(const int16_t* block, int32_t al, uint64_t* masks);
};

void init_entropy_prep_kernels(entropy_prep_kernels* table, uint32_t cpu_flags);

// The twins of every level `cpu_flags` allows, over the portable table: the
// selection of the architecture this build compiles (dsp/x86/entropy_prep_x86.cpp on
// x86), called by init_entropy_prep_kernels.
void init_entropy_prep_kernels_arch(entropy_prep_kernels* table, uint32_t cpu_flags);

// The zigzag position of each natural index.
extern const uint8_t kZigzagPosition[64];

// For each row r of a block and each byte b of per-coefficient bits of that
// row (bit j for column j), the same bits moved to their zigzag positions,
// so a natural-order mask becomes a zigzag mask with eight lookups.
struct zigzag_row_bits {
  uint64_t of_row[8][256];
};
extern const zigzag_row_bits kZigzagRowBits;

}  // namespace tessera
