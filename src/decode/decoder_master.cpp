// Decompression master: output geometry, the range-limit table, the choice
// and creation of the pipeline modules, and the start and end of each output
// pass (including the prescan pass of two-pass color quantization).
#include "decode/decoder_master.h"

#include "decode/arith_decoder.h"
#include "decode/color_decoder.h"
#include "decode/decoder_coef_buffer.h"
#include "decode/decoder_main_buffer.h"
#include "decode/huff_decoder.h"
#include "decode/idct.h"
#include "decode/input_controller.h"
#include "decode/lossless_decoder.h"
#include "decode/merged_upsampler.h"
#include "decode/output_bands.h"
#include "decode/post_processor.h"
#include "decode/progressive_huff_decoder.h"
#include "decode/upsampler.h"
#include "decode/wide_upsampler.h"
#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/lifecycle.h"
#include "frame/utils.h"
#include "quantize/color_quantizer.h"
#include "quantize/one_pass_quantizer.h"
#include "quantize/two_pass_quantizer.h"

namespace tessera {
namespace {

// Layout of the range-limit table around the pointer the object keeps.
constexpr int32_t kRangeLow = 256;  // entries -256..-1 hold 0
constexpr int32_t kRangeTableSize = 1408;

// Builds the clamping table: plain clamping for -256..639, and, through
// range_limit + 128 masked with 1023, the inverse DCT's level shift and clamp
// for -512..511 (wild values of corrupt data still land inside the table).
void build_range_limit(jpeg_decompressor* obj) {
  sample_t* table = alloc_small<sample_t>(obj, POOL_PER_IMAGE, kRangeTableSize);
  zero_fill(table, kRangeLow);
  sample_t* limit = table + kRangeLow;
  for (int32_t i = 0; i <= SAMPLE_MAX; i++) limit[i] = static_cast<sample_t>(i);
  for (int32_t i = 256; i < 640; i++) limit[i] = SAMPLE_MAX;
  zero_fill(limit + 640, 384);
  for (int32_t i = 0; i < 128; i++) limit[1024 + i] = static_cast<sample_t>(i);
  obj->range_limit = limit;
}

// Which quantizers this image needs, and their creation.
void select_quantizers(jpeg_decompressor* obj, decoder_master* master) {
  if (obj->raw_output) {
    raise_error(obj, msg::not_implemented);
    return;
  }
  if (obj->output_color_channels != 3) {
    // Gray, four-byte RGB and four-channel output: one-pass only.
    obj->allow_external_colormap = 0;
    obj->allow_two_pass_quant = 0;
    obj->colormap = nullptr;
    obj->allow_one_pass_quant = 1;
  } else if (obj->colormap != nullptr) {
    obj->allow_external_colormap = 1;
  } else if (obj->prefer_two_pass) {
    obj->allow_two_pass_quant = 1;
  } else {
    obj->allow_one_pass_quant = 1;
  }
  if (obj->allow_one_pass_quant) {
    create_one_pass_quantizer(obj);
    master->one_pass_quantizer = obj->quantizer;
  }
  // The two-pass quantizer also serves external colormaps.
  if (obj->allow_two_pass_quant || obj->allow_external_colormap) {
    create_two_pass_quantizer(obj);
    master->two_pass_quantizer = obj->quantizer;
  }
}

void prepare_lossless_output_pass(jpeg_decompressor* obj) {
  if (obj->progress != nullptr) {
    obj->progress->passes_done = obj->master->passes_run;
    obj->progress->passes_total = obj->master->passes_run + 1;
  }
}

// A lossless frame has no DCT pipeline: its decoder fills whole-image
// planes during the input pass, and the 16-bit output calls copy them out.
void select_lossless_modules(jpeg_decompressor* obj, decoder_master* master) {
  master->prepare_output_pass = prepare_lossless_output_pass;
  create_lossless_decoder(obj);
  jpeg_object_header* h = header_of(obj);
  h->allocator->realize_arrays(h);
  obj->input_ctl->begin_input_scan(obj);
  if (obj->progress != nullptr && !obj->buffered_mode) {
    obj->progress->units_done = 0;
    obj->progress->units_total = static_cast<int32_t>(obj->imcu_rows) * obj->component_count;
    obj->progress->passes_done = 0;
    obj->progress->passes_total = 2;
    master->passes_run++;
  }
}

void select_modules(jpeg_decompressor* obj, decoder_master* master) {
  if (obj->lossless) {
    select_lossless_modules(obj, master);
    return;
  }
  compute_output_dimensions(obj);
  build_range_limit(obj);
  master->passes_run = 0;
  master->merged_upsampling = merged_upsampling_eligible(obj);
  master->one_pass_quantizer = nullptr;
  master->two_pass_quantizer = nullptr;
  obj->quantizer = nullptr;

  // The allow flags only matter for passes chosen later in buffered mode.
  if (!obj->quantize || !obj->buffered_mode) {
    obj->allow_one_pass_quant = 0;
    obj->allow_external_colormap = 0;
    obj->allow_two_pass_quant = 0;
  }
  // 12-bit samples go through the 16-bit pipeline, which has no colormaps.
  const bool wide = obj->precision > 8;
  if (wide && obj->quantize) {
    raise_error_text(obj, msg::wide_unsupported, "color quantization");
    return;
  }
  if (obj->quantize) select_quantizers(obj, master);

  if (!obj->raw_output) {
    if (wide) {
      create_wide_upsampler(obj);
    } else if (master->merged_upsampling) {
      create_merged_upsampler(obj);
    } else {
      create_color_decoder(obj);
      create_upsampler(obj);
    }
    create_post_processor(obj, obj->allow_two_pass_quant != 0);
  }
  create_inverse_dct(obj);
  if (!create_entropy_decoder(obj)) return;
  create_decoder_coef_buffer(obj, obj->input_ctl->multiple_scans || obj->buffered_mode);
  if (!obj->raw_output) {
    create_decoder_main_buffer(obj, false);
    // The bands' stages are the 8-bit ones: 12-bit rows are made on the
    // caller's thread.
    if (!wide) create_output_bands(obj, master->merged_upsampling != 0);
  }

  jpeg_object_header* h = header_of(obj);
  h->allocator->realize_arrays(h);
  obj->input_ctl->begin_input_scan(obj);

  // The whole input will be absorbed before any output: report it as the
  // first pass, in iMCU rows per scan (a progressive file has about
  // 3 x components + 2 scans).
  if (obj->progress != nullptr && !obj->buffered_mode && obj->input_ctl->multiple_scans) {
    const int32_t scans = obj->progressive ? 3 * obj->component_count + 2 : obj->component_count;
    obj->progress->units_done = 0;
    obj->progress->units_total = static_cast<int32_t>(obj->imcu_rows) * scans;
    obj->progress->passes_done = 0;
    obj->progress->passes_total = obj->allow_two_pass_quant ? 3 : 2;
    master->passes_run++;
  }
}

void prepare_output_pass(jpeg_decompressor* obj) {
  decoder_master* master = obj->master;
  if (master->dummy_pass) {
    // The prescan has just finished: emit from the full-image buffer.
    master->dummy_pass = 0;
    obj->quantizer->setup_pass(obj, false);
    obj->post->setup_pass(obj, BUF_CRANK_OUTPUT);
    obj->main_buffer->setup_pass(obj, BUF_CRANK_OUTPUT);
  } else {
    if (obj->quantize && obj->colormap == nullptr) {
      // A quantizer has to make the colormap.
      if (obj->prefer_two_pass && obj->allow_two_pass_quant) {
        obj->quantizer = master->two_pass_quantizer;
        master->dummy_pass = 1;
      } else if (obj->allow_one_pass_quant) {
        obj->quantizer = master->one_pass_quantizer;
      } else {
        raise_error(obj, msg::quant_mode_change);
      }
    }
    obj->idct->setup_pass(obj);
    obj->coef_buffer->begin_output_pass(obj);
    if (!obj->raw_output) {
      // The merged and the 16-bit upsamplers convert colors themselves.
      if (!master->merged_upsampling && obj->precision <= 8) obj->color_decoder->setup_pass(obj);
      obj->upsampler->setup_pass(obj);
      if (obj->quantize) obj->quantizer->setup_pass(obj, master->dummy_pass != 0);
      obj->post->setup_pass(obj, master->dummy_pass ? BUF_SAVE_AND_PASS : BUF_PASS_THROUGH);
      obj->main_buffer->setup_pass(obj, BUF_PASS_THROUGH);
    }
  }
  if (obj->progress != nullptr) {
    obj->progress->passes_done = master->passes_run;
    obj->progress->passes_total = master->passes_run + (master->dummy_pass ? 2 : 1);
    // In buffered mode leave room for one more pass while input continues.
    if (obj->buffered_mode && !obj->input_ctl->eoi_seen)
      obj->progress->passes_total += obj->allow_two_pass_quant ? 2 : 1;
  }
}

void end_output_pass(jpeg_decompressor* obj) {
  if (obj->quantize) obj->quantizer->close_pass(obj);
  obj->master->passes_run++;
}

}  // namespace

void compute_output_dimensions(jpeg_decompressor* obj) {
  if (obj->lossless) {
    compute_lossless_output_dimensions(obj);
    return;
  }
  const uint32_t n = obj->scale_numerator;
  const uint32_t d = obj->scale_denominator;
  const int32_t width = static_cast<int32_t>(obj->image_width);
  const int32_t height = static_cast<int32_t>(obj->image_height);
  // Compared in 64 bits so that a huge numerator cannot wrap into a smaller
  // scale than the caller asked for.
  const uint64_t n64 = n, d64 = d;
  int32_t divisor;
  if (n64 * 8 <= d64) {
    divisor = 8;
    obj->min_scaled_block = 1;
  } else if (n64 * 4 <= d64) {
    divisor = 4;
    obj->min_scaled_block = 2;
  } else if (n64 * 2 <= d64) {
    divisor = 2;
    obj->min_scaled_block = 4;
  } else {
    divisor = 1;
    obj->min_scaled_block = 8;
  }
  obj->output_width = static_cast<uint32_t>(div_round_up(width, divisor));
  obj->output_height = static_cast<uint32_t>(div_round_up(height, divisor));

  // A subsampled component is enlarged by a larger inverse DCT rather than
  // by upsampling, as far as 8 x 8 allows.
  for (int32_t i = 0; i < obj->component_count; i++) {
    jpeg_component* comp = &obj->components[i];
    int32_t size = obj->min_scaled_block;
    while (size < BLOCK_SIZE &&
           comp->h_factor * size * 2 <= obj->max_h_factor * obj->min_scaled_block &&
           comp->v_factor * size * 2 <= obj->max_v_factor * obj->min_scaled_block)
      size *= 2;
    comp->scaled_block = size;
  }
  for (int32_t i = 0; i < obj->component_count; i++) {
    jpeg_component* comp = &obj->components[i];
    // At most 65500 x 4 x 8: no overflow in 32 bits.
    comp->sampled_width = static_cast<uint32_t>(
        div_round_up(width * comp->h_factor * comp->scaled_block, obj->max_h_factor * BLOCK_SIZE));
    comp->sampled_height = static_cast<uint32_t>(
        div_round_up(height * comp->v_factor * comp->scaled_block, obj->max_v_factor * BLOCK_SIZE));
  }

  switch (obj->output_color_space) {
    case CS_GRAY:
      obj->output_color_channels = 1;
      break;
    case CS_RGB:
      obj->output_color_channels = 4;
      break;  // B, G, R and an unused byte
    case CS_YCC:
      obj->output_color_channels = 3;
      break;
    case CS_CMYK:
    case CS_YCCK:
      obj->output_color_channels = 4;
      break;
    default:
      obj->output_color_channels = obj->component_count;
      break;
  }
  if (obj->precision > 8) obj->output_color_channels = wide_output_channels(obj);
  obj->output_channels = obj->quantize ? 1 : obj->output_color_channels;
  obj->recommended_rows = merged_upsampling_eligible(obj) ? obj->max_v_factor : 1;
}

bool merged_upsampling_eligible(const jpeg_decompressor* obj) {
  if (obj->precision > 8) return false;
  if (obj->fancy_upsampling || obj->ccir601_sampling) return false;
  if (obj->file_color_space != CS_YCC || obj->component_count != 3) return false;
  if (obj->output_color_space != CS_RGB || obj->output_color_channels != 4) return false;
  const jpeg_component* c = obj->components;
  if (c[0].h_factor != 2 || (c[0].v_factor != 1 && c[0].v_factor != 2)) return false;
  for (int32_t i = 1; i < 3; i++)
    if (c[i].h_factor != 1 || c[i].v_factor != 1) return false;
  for (int32_t i = 0; i < 3; i++)
    if (c[i].scaled_block != obj->min_scaled_block) return false;
  return true;
}

bool create_entropy_decoder(jpeg_decompressor* obj) {
  if (obj->lossless) {
    raise_error_text(obj, msg::lossless_unsupported, "DCT coefficients");
    return false;
  }
  if (obj->use_arithmetic)
    create_arith_decoder(obj);
  else if (obj->progressive)
    create_prog_huff_decoder(obj);
  else
    create_huff_decoder(obj);
  return true;
}

void create_decoder_master(jpeg_decompressor* obj) {
  decoder_master* master = alloc_small<decoder_master>(obj, POOL_PER_IMAGE);
  master->prepare_output_pass = prepare_output_pass;
  master->end_output_pass = end_output_pass;
  master->dummy_pass = 0;
  master->passes_run = 0;
  master->merged_upsampling = 0;
  master->one_pass_quantizer = nullptr;
  master->two_pass_quantizer = nullptr;
  obj->master = master;
  select_modules(obj, master);
}

}  // namespace tessera

using namespace tessera;

TESSERA_API void jpeg_calc_output_dimensions(jpeg_decompressor* obj) {
  TESSERA_API_GUARD(obj);
  require_state(obj, {DEC_HEADER_READY});
  compute_output_dimensions(obj);
}

TESSERA_API void jpeg_new_colormap(jpeg_decompressor* obj) {
  TESSERA_API_GUARD(obj);
  require_state(obj, {DEC_BUFFERED_IMAGE});
  decoder_master* master = obj->master;
  if (obj->quantize && obj->allow_external_colormap && obj->colormap != nullptr &&
      master->two_pass_quantizer != nullptr) {
    obj->quantizer = master->two_pass_quantizer;
    obj->quantizer->colormap_changed(obj);
    master->dummy_pass = 0;
  } else {
    raise_error(obj, msg::quant_mode_change);
  }
}
