// Lossless encoder: the lossless (SOF3, SOF11) process. Keeps the caller's
// 16-bit rows or raw planes in whole-image planes and, when the image is complete, writes the
// frame, Huffman tables computed for the image and the scans of
// differences from the chosen prediction.
#pragma once

#include <cstdint>

#include "tessera/tessera.h"

namespace tessera {

// Validates the lossless parameters and creates the encoder (obj->master
// points into it), the marker writer and the planes, and writes the start
// of the datastream. Called by jpeg_start_compress in place of the DCT
// pipeline.
void create_lossless_encoder(jpeg_compressor* obj);

// Takes up to row_count rows of component_count samples per pixel into the
// planes; the rows taken.
uint32_t write_lossless_rows(jpeg_compressor* obj, const uint16_t* const* rows, uint32_t row_count);

// Takes one MCU row of raw planes (planes[c]: v_factor rows of component c,
// sampled_width samples each; rows below the image are not read); the
// image rows taken (max_v_factor, fewer at the bottom), 0 after an error.
uint32_t write_lossless_planes(jpeg_compressor* obj, const uint16_t* const* const* planes);

}  // namespace tessera
