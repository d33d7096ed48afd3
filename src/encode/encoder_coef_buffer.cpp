// Encoder coefficient buffer: forward DCT of each iMCU row, MCU assembly
// with dummy edge blocks, single-pass or whole-image (multi-pass) buffering.
#include "encode/encoder_coef_buffer.h"

#include "encode/forward_dct.h"
#include "encode/huff_encoder.h"
#include "encode/rd_quantizer.h"
#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/scan_geometry.h"
#include "frame/utils.h"

namespace tessera {
namespace {

encoder_coef_buffer* buffer_of(jpeg_compressor* obj) { return obj->coef_buffer; }

void reset_imcu_row_state(jpeg_compressor* obj) {
  encoder_coef_buffer* buf = buffer_of(obj);
  buf->mcu_rows_in_imcu = mcu_rows_in_imcu_row(obj, buf->imcu_row_index);
  buf->resume_mcu_column = 0;
  buf->resume_mcu_row = 0;
}

// Zeroes `count` blocks and gives each the DC value `dc`: dummy blocks cost
// the entropy coder a zero DC difference and an end-of-block.
void make_dummy_blocks(coef_block* blocks, int32_t count, coef_t dc) {
  zero_fill(blocks, static_cast<size_t>(count) * sizeof(coef_block));
  for (int32_t i = 0; i < count; i++) blocks[i][0] = dc;
}

bool compress_single_pass(jpeg_compressor* obj, sample_planes input) {
  encoder_coef_buffer* buf = buffer_of(obj);
  forward_dct* fdct = obj->fdct;
  const uint32_t last_column = obj->mcus_per_row - 1;
  const bool last_imcu_row = buf->imcu_row_index == obj->imcu_rows - 1;

  for (int32_t y = buf->resume_mcu_row; y < buf->mcu_rows_in_imcu; y++) {
    for (uint32_t x = buf->resume_mcu_column; x <= last_column; x++) {
      int32_t b = 0;
      for (int32_t ci = 0; ci < obj->scan_component_count; ci++) {
        jpeg_component* comp = obj->scan_components[ci];
        const int32_t count = x < last_column ? comp->mcu_width : comp->last_col_blocks;
        const uint32_t column = x * static_cast<uint32_t>(comp->mcu_width_samples);
        uint32_t top = static_cast<uint32_t>(y) * BLOCK_SIZE;
        for (int32_t r = 0; r < comp->mcu_height; r++) {
          if (!last_imcu_row || y + r < comp->last_row_blocks) {
            fdct->transform_blocks(obj, comp, input[comp->index], buf->mcu_block_ptrs[b], top,
                                   column, static_cast<uint32_t>(count));
            if (count < comp->mcu_width)
              make_dummy_blocks(buf->mcu_block_ptrs[b + count], comp->mcu_width - count,
                                buf->mcu_block_ptrs[b + count - 1][0][0]);
          } else {
            // A block row below the image repeats the DC of the row above.
            make_dummy_blocks(buf->mcu_block_ptrs[b], comp->mcu_width,
                              buf->mcu_block_ptrs[b - 1][0][0]);
          }
          b += comp->mcu_width;
          top += BLOCK_SIZE;
        }
      }
      if (!obj->entropy->encode_mcu_blocks(obj, buf->mcu_block_ptrs)) {
        buf->resume_mcu_row = y;
        buf->resume_mcu_column = x;
        return false;
      }
    }
    buf->resume_mcu_column = 0;
  }
  buf->imcu_row_index++;
  reset_imcu_row_state(obj);
  return true;
}

bool compress_from_saved(jpeg_compressor* obj, sample_planes) {
  encoder_coef_buffer* buf = buffer_of(obj);
  jpeg_object_header* h = header_of(obj);
  block_rows rows[MAX_SCAN_COMPONENTS];
  for (int32_t ci = 0; ci < obj->scan_component_count; ci++) {
    const jpeg_component* comp = obj->scan_components[ci];
    const auto v = static_cast<uint32_t>(comp->v_factor);
    rows[ci] = obj->allocator->access_block_array(h, buf->block_arrays[comp->index],
                                                  buf->imcu_row_index * v, v, 0);
  }
  for (int32_t y = buf->resume_mcu_row; y < buf->mcu_rows_in_imcu; y++) {
    for (uint32_t x = buf->resume_mcu_column; x < obj->mcus_per_row; x++) {
      int32_t b = 0;
      for (int32_t ci = 0; ci < obj->scan_component_count; ci++) {
        const jpeg_component* comp = obj->scan_components[ci];
        const uint32_t first = x * static_cast<uint32_t>(comp->mcu_width);
        for (int32_t r = 0; r < comp->mcu_height; r++) {
          block_row row = rows[ci][y + r];
          for (int32_t i = 0; i < comp->mcu_width; i++) buf->mcu_block_ptrs[b++] = row + first + i;
        }
      }
      if (!obj->entropy->encode_mcu_blocks(obj, buf->mcu_block_ptrs)) {
        buf->resume_mcu_row = y;
        buf->resume_mcu_column = x;
        return false;
      }
    }
    buf->resume_mcu_column = 0;
  }
  buf->imcu_row_index++;
  reset_imcu_row_state(obj);
  return true;
}

// Main pass of a multi-pass compression: transforms every component of the
// iMCU row into the whole-image arrays, padded to whole MCUs, then encodes
// the current scan from them.
bool compress_and_save(jpeg_compressor* obj, sample_planes input) {
  encoder_coef_buffer* buf = buffer_of(obj);
  forward_dct* fdct = obj->fdct;
  jpeg_object_header* h = header_of(obj);
  const bool last_imcu_row = buf->imcu_row_index == obj->imcu_rows - 1;
  for (int32_t c = 0; c < obj->component_count; c++) {
    jpeg_component* comp = &obj->components[c];
    const int32_t v = comp->v_factor, hf = comp->h_factor;
    block_rows rows = obj->allocator->access_block_array(
        h, buf->block_arrays[c], buf->imcu_row_index * static_cast<uint32_t>(v),
        static_cast<uint32_t>(v), 1);
    int32_t real_rows = v;
    if (last_imcu_row) {
      real_rows = static_cast<int32_t>(comp->height_blocks % static_cast<uint32_t>(v));
      if (real_rows == 0) real_rows = v;
    }
    const auto width = static_cast<int32_t>(comp->width_blocks);
    const int32_t remainder = width % hf;
    const int32_t dummies = remainder != 0 ? hf - remainder : 0;
    for (int32_t r = 0; r < real_rows; r++) {
      block_row row = rows[r];
      const uint32_t top = static_cast<uint32_t>(r) * BLOCK_SIZE;
      if (obj->rd != nullptr)
        rd_transform_row(obj, comp, input[c], top, row,
                         buf->imcu_row_index * static_cast<uint32_t>(v) + static_cast<uint32_t>(r),
                         comp->width_blocks);
      else
        fdct->transform_blocks(obj, comp, input[c], row, top, 0, comp->width_blocks);
      if (dummies > 0) make_dummy_blocks(row + width, dummies, row[width - 1][0]);
    }
    // Block rows below the image: each MCU-wide group repeats the DC of the
    // last block of the same group in the row above.
    for (int32_t r = real_rows; r < v; r++) {
      block_row row = rows[r];
      block_row above = rows[r - 1];
      zero_fill(row, static_cast<size_t>(width + dummies) * sizeof(coef_block));
      for (int32_t first = 0; first < width + dummies; first += hf) {
        const coef_t dc = above[first + hf - 1][0];
        for (int32_t i = 0; i < hf; i++) row[first + i][0] = dc;
      }
    }
  }
  return compress_from_saved(obj, input);
}

void setup_pass(jpeg_compressor* obj, buffer_mode mode) {
  encoder_coef_buffer* buf = buffer_of(obj);
  buf->imcu_row_index = 0;
  reset_imcu_row_state(obj);
  const bool whole_image = buf->block_arrays[0] != nullptr;
  switch (mode) {
    case BUF_PASS_THROUGH:
      if (whole_image) raise_error(obj, msg::bad_buffer_mode);
      buf->compress_rows = compress_single_pass;
      break;
    case BUF_SAVE_AND_PASS:
      if (!whole_image) raise_error(obj, msg::bad_buffer_mode);
      buf->compress_rows = compress_and_save;
      break;
    case BUF_CRANK_OUTPUT:
      if (!whole_image) raise_error(obj, msg::bad_buffer_mode);
      buf->compress_rows = compress_from_saved;
      break;
    default:
      raise_error(obj, msg::bad_buffer_mode);
      break;
  }
}

}  // namespace

void create_encoder_coef_buffer(jpeg_compressor* obj, bool whole_image_needed) {
  encoder_coef_buffer* buf = alloc_small<encoder_coef_buffer>(obj, POOL_PER_IMAGE);
  obj->coef_buffer = buf;
  buf->setup_pass = setup_pass;
  buf->compress_rows = compress_single_pass;
  buf->imcu_row_index = 0;
  buf->resume_mcu_column = 0;
  buf->resume_mcu_row = 0;
  buf->mcu_rows_in_imcu = 0;
  for (int32_t i = 0; i < MAX_COMPONENTS; i++) buf->block_arrays[i] = nullptr;

  if (whole_image_needed) {
    jpeg_object_header* h = header_of(obj);
    for (int32_t c = 0; c < obj->component_count; c++) {
      const jpeg_component* comp = &obj->components[c];
      const auto width =
          static_cast<uint32_t>(round_up(static_cast<int32_t>(comp->width_blocks), comp->h_factor));
      const auto height = static_cast<uint32_t>(
          round_up(static_cast<int32_t>(comp->height_blocks), comp->v_factor));
      buf->block_arrays[c] = obj->allocator->request_block_array(
          h, POOL_PER_IMAGE, 0, width, height, static_cast<uint32_t>(comp->v_factor));
    }
    for (int32_t i = 0; i < MAX_MCU_BLOCKS; i++) buf->mcu_block_ptrs[i] = nullptr;
  } else {
    coef_block* scratch = alloc_large<coef_block>(obj, POOL_PER_IMAGE, MAX_MCU_BLOCKS);
    for (int32_t i = 0; i < MAX_MCU_BLOCKS; i++) buf->mcu_block_ptrs[i] = scratch + i;
  }
}

}  // namespace tessera
