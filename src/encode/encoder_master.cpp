// Compression master: checks the parameters and the scan script, derives the
// geometry, builds the pipeline and runs its passes (main, statistics, output).
#include "encode/encoder_master.h"

#include <algorithm>
#include <cstring>

#include "encode/arith_encoder.h"
#include "encode/color_encoder.h"
#include "encode/downsampler.h"
#include "encode/encoder_coef_buffer.h"
#include "encode/encoder_main_buffer.h"
#include "encode/encoder_prep_buffer.h"
#include "encode/forward_dct.h"
#include "encode/huff_encoder.h"
#include "encode/lossless_encoder.h"
#include "encode/marker_writer.h"
#include "encode/progressive_encoder.h"
#include "encode/rd_quantizer.h"
#include "encode/wide_color_encoder.h"
#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/scan_geometry.h"
#include "frame/utils.h"

namespace tessera {
namespace {

// Longest restart interval a DRI segment can carry.
constexpr int64_t kMaxRestartInterval = 65535;

void validate_image(jpeg_compressor* obj) {
  if (obj->image_height == 0 || obj->image_width == 0 || obj->component_count <= 0 ||
      obj->input_channels <= 0 || obj->components == nullptr) {
    raise_error(obj, msg::empty_image);
    return;
  }
  if (obj->image_width > MAX_DIMENSION || obj->image_height > MAX_DIMENSION) {
    raise_error(obj, msg::image_too_big, MAX_DIMENSION);
    return;
  }
  // The DCT processes code 8-bit or 12-bit samples.
  if (obj->precision != 8 && obj->precision != 12) {
    raise_error(obj, msg::bad_precision, obj->precision);
    return;
  }
  if (obj->component_count > MAX_COMPONENTS) {
    raise_error(obj, msg::too_many_components, obj->component_count, MAX_COMPONENTS);
    return;
  }
  obj->max_h_factor = 1;
  obj->max_v_factor = 1;
  for (int32_t c = 0; c < obj->component_count; c++) {
    const jpeg_component& comp = obj->components[c];
    if (comp.h_factor < 1 || comp.h_factor > MAX_FACTOR || comp.v_factor < 1 ||
        comp.v_factor > MAX_FACTOR) {
      raise_error(obj, msg::bad_sampling);
      return;
    }
    obj->max_h_factor = std::max(obj->max_h_factor, comp.h_factor);
    obj->max_v_factor = std::max(obj->max_v_factor, comp.v_factor);
  }
  for (int32_t c = 0; c < obj->component_count; c++) {
    jpeg_component& comp = obj->components[c];
    comp.index = c;
    comp.scaled_block = BLOCK_SIZE;
    comp.needed = 1;
  }
  compute_component_sizes(obj);
}

}  // namespace

// Checks that the script is well formed and codes every coefficient bit in a
// legal order; decides between a sequential and a progressive frame.
void validate_scan_script(jpeg_compressor* obj) {
  if (obj->scan_count <= 0) {
    raise_error(obj, msg::bad_scan_script, 0);
    return;
  }
  const jpeg_scan_entry* script = obj->scan_script;
  obj->progressive = !(script[0].Ss == 0 && script[0].Se == BLOCK_AREA - 1);

  // Progressive: per component and coefficient, the last bit position coded
  // (-1 = not yet). Sequential: whether the component has been sent.
  int32_t last_bit[MAX_COMPONENTS][BLOCK_AREA];
  bool sent[MAX_COMPONENTS];
  for (int32_t c = 0; c < MAX_COMPONENTS; c++) {
    sent[c] = false;
    for (int32_t i = 0; i < BLOCK_AREA; i++) last_bit[c][i] = -1;
  }

  for (int32_t k = 1; k <= obj->scan_count; k++) {
    const jpeg_scan_entry& scan = script[k - 1];
    const int32_t n = scan.component_count;
    if (n < 1 || n > MAX_SCAN_COMPONENTS) {
      raise_error(obj, msg::too_many_components, n, MAX_SCAN_COMPONENTS);
      return;
    }
    for (int32_t i = 0; i < n; i++) {
      int32_t c = scan.component_indices[i];
      if (c < 0 || c >= obj->component_count || (i > 0 && c <= scan.component_indices[i - 1])) {
        raise_error(obj, msg::bad_scan_script, k);
        return;
      }
    }
    const int32_t Ss = scan.Ss, Se = scan.Se, Ah = scan.Ah, Al = scan.Al;
    if (obj->progressive) {
      // Successive approximation reaches one bit further per extra bit of
      // precision.
      const int32_t max_bit = obj->precision > 8 ? 13 : 10;
      if (Ss < 0 || Ss >= BLOCK_AREA || Se < Ss || Se >= BLOCK_AREA || Ah < 0 || Ah > max_bit ||
          Al < 0 || Al > max_bit) {
        raise_error(obj, msg::bad_progression_script, k);
        return;
      }
      // DC and AC coefficients never share a scan; AC scans hold one component.
      if ((Ss == 0 && Se != 0) || (Ss > 0 && n != 1)) {
        raise_error(obj, msg::bad_progression_script, k);
        return;
      }
      for (int32_t i = 0; i < n; i++) {
        int32_t* bits = last_bit[scan.component_indices[i]];
        if (Ss > 0 && bits[0] < 0) {  // AC before DC
          raise_error(obj, msg::bad_progression_script, k);
          return;
        }
        for (int32_t coef = Ss; coef <= Se; coef++) {
          // A first scan starts at Ah 0; a refinement adds exactly one bit.
          bool ok = bits[coef] < 0 ? Ah == 0 : (Ah == bits[coef] && Al == Ah - 1);
          if (!ok) {
            raise_error(obj, msg::bad_progression_script, k);
            return;
          }
          bits[coef] = Al;
        }
      }
    } else {
      if (Ss != 0 || Se != BLOCK_AREA - 1 || Ah != 0 || Al != 0) {
        raise_error(obj, msg::bad_progression_script, k);
        return;
      }
      for (int32_t i = 0; i < n; i++) {
        int32_t c = scan.component_indices[i];
        if (sent[c]) {
          raise_error(obj, msg::bad_scan_script, k);
          return;
        }
        sent[c] = true;
      }
    }
  }

  for (int32_t c = 0; c < obj->component_count; c++) {
    // Only DC is required: a progressive image may leave out AC bands.
    bool complete = obj->progressive ? last_bit[c][0] >= 0 : sent[c];
    if (!complete) {
      raise_error(obj, msg::script_incomplete);
      return;
    }
  }
}

namespace {

void load_scan_parameters(jpeg_compressor* obj) {
  encoder_master* master = obj->master;
  if (obj->scan_script != nullptr) {
    const jpeg_scan_entry& scan = obj->scan_script[master->scan_index];
    obj->scan_component_count = scan.component_count;
    for (int32_t i = 0; i < scan.component_count; i++)
      obj->scan_components[i] = &obj->components[scan.component_indices[i]];
    obj->Ss = scan.Ss;
    obj->Se = scan.Se;
    obj->Ah = scan.Ah;
    obj->Al = scan.Al;
    return;
  }
  if (obj->component_count > MAX_SCAN_COMPONENTS) {
    raise_error(obj, msg::too_many_components, obj->component_count, MAX_SCAN_COMPONENTS);
    return;
  }
  obj->scan_component_count = obj->component_count;
  for (int32_t i = 0; i < obj->component_count; i++) obj->scan_components[i] = &obj->components[i];
  obj->Ss = 0;
  obj->Se = BLOCK_AREA - 1;
  obj->Ah = 0;
  obj->Al = 0;
}

void derive_scan_geometry(jpeg_compressor* obj) {
  compute_scan_layout(obj);
  if (obj->restart_rows > 0) {
    // The interval follows each scan's MCU row length.
    int64_t interval = static_cast<int64_t>(obj->restart_rows) * obj->mcus_per_row;
    obj->restart_interval = static_cast<uint32_t>(std::min(interval, kMaxRestartInterval));
  } else if (obj->restart_interval > kMaxRestartInterval) {
    // The DRI segment has 16 bits for it; a larger interval would make the
    // entropy coder and the header disagree.
    obj->restart_interval = static_cast<uint32_t>(kMaxRestartInterval);
  }
}

void prepare_pass(jpeg_compressor* obj) {
  encoder_master* master = obj->master;
  switch (master->pass_kind) {
    case PASS_MAIN:
      load_scan_parameters(obj);
      derive_scan_geometry(obj);
      if (!obj->raw_input) {
        obj->color_encoder->setup_pass(obj);
        obj->downsampler->setup_pass(obj);
        obj->prep_buffer->setup_pass(obj, BUF_PASS_THROUGH);
      }
      obj->fdct->setup_pass(obj);
      obj->entropy->setup_pass(obj, obj->optimize_huffman != 0);
      obj->coef_buffer->setup_pass(obj,
                                   master->pass_count > 1 ? BUF_SAVE_AND_PASS : BUF_PASS_THROUGH);
      obj->main_buffer->setup_pass(obj, BUF_PASS_THROUGH);
      // While statistics are gathered nothing is written, so the headers wait
      // for the output pass.
      master->needs_begin_pass = !obj->optimize_huffman;
      break;
    case PASS_STATISTICS:
      load_scan_parameters(obj);
      derive_scan_geometry(obj);
      if (obj->Ss != 0 || obj->Ah == 0) {
        obj->entropy->setup_pass(obj, true);
        obj->coef_buffer->setup_pass(obj, BUF_CRANK_OUTPUT);
        master->needs_begin_pass = 0;
        break;
      }
      // A DC refinement scan codes raw bits and needs no table: go straight
      // to its output pass; the skipped pass still counts.
      master->pass_kind = PASS_OUTPUT;
      master->pass_index++;
      [[fallthrough]];
    case PASS_OUTPUT:
      // With optimized tables the statistics pass has loaded the scan.
      if (!obj->optimize_huffman) {
        load_scan_parameters(obj);
        derive_scan_geometry(obj);
      }
      obj->entropy->setup_pass(obj, false);
      obj->coef_buffer->setup_pass(obj, BUF_CRANK_OUTPUT);
      if (master->scan_index == 0) obj->marker_writer->emit_frame_header(obj);
      obj->marker_writer->emit_scan_header(obj);
      master->needs_begin_pass = 0;
      break;
    default:
      raise_error(obj, msg::feature_omitted);
      break;
  }
  master->last_pass = master->pass_index == master->pass_count - 1;
  if (obj->progress != nullptr) {
    obj->progress->passes_done = master->pass_index;
    obj->progress->passes_total = master->pass_count;
  }
}

// The headers of the main pass wait for the first row call, so that markers
// the caller writes after jpeg_start_compress come before the frame header.
void begin_pass(jpeg_compressor* obj) {
  obj->master->needs_begin_pass = 0;
  obj->marker_writer->emit_frame_header(obj);
  obj->marker_writer->emit_scan_header(obj);
}

void end_pass(jpeg_compressor* obj) {
  encoder_master* master = obj->master;
  obj->entropy->close_pass(obj);
  switch (master->pass_kind) {
    case PASS_MAIN:
      // A main pass that only gathered statistics still owes its scan's output.
      master->pass_kind = PASS_OUTPUT;
      if (!obj->optimize_huffman) master->scan_index++;
      // Blocks decided again change the first scan's statistics: count anew.
      if (obj->rd != nullptr && rd_refinement_rounds(obj) > 0) {
        rd_refine(obj);
        master->pass_kind = PASS_STATISTICS;
        // A new script: the main pass, then statistics and output per scan.
        if (rd_choose_scans(obj)) {
          validate_scan_script(obj);
          master->pass_count = 1 + 2 * obj->scan_count;
        }
      }
      break;
    case PASS_STATISTICS:
      master->pass_kind = PASS_OUTPUT;
      break;
    case PASS_OUTPUT:
      master->scan_index++;
      master->pass_kind = obj->optimize_huffman ? PASS_STATISTICS : PASS_OUTPUT;
      break;
    default:
      break;
  }
  master->pass_index++;
}

}  // namespace

void create_encoder_master(jpeg_compressor* obj, bool coefficients_only) {
  encoder_master* master = alloc_small<encoder_master>(obj, POOL_PER_IMAGE);
  std::memset(master, 0, sizeof *master);
  obj->master = master;
  obj->rd = nullptr;  // built per image by create_compression_modules
  master->prepare_pass = prepare_pass;
  master->begin_pass = begin_pass;
  master->end_pass = end_pass;
  master->last_pass = 0;

  validate_image(obj);
  if (obj->scan_script != nullptr) {
    validate_scan_script(obj);
  } else {
    obj->progressive = 0;
    obj->scan_count = 1;
  }
  // Progressive Huffman scans are always coded with tables built from
  // statistics, and so is every effort above the standard encoder; the
  // arithmetic coder adapts as it codes and has no tables.
  const bool rd = rd_wanted(obj) && !coefficients_only;
  // 12-bit Huffman scans too: the standard tables stop at the 8-bit classes.
  if (obj->use_arithmetic)
    obj->optimize_huffman = 0;
  else if (obj->progressive || rd || obj->precision > 8)
    obj->optimize_huffman = 1;

  if (!coefficients_only)
    master->pass_kind = PASS_MAIN;
  else
    master->pass_kind = obj->optimize_huffman ? PASS_STATISTICS : PASS_OUTPUT;
  master->scan_index = 0;
  master->pass_index = 0;
  master->pass_count = obj->optimize_huffman ? 2 * obj->scan_count : obj->scan_count;
  if (rd && rd_refinement_rounds(obj) > 0) master->pass_count++;
}

bool create_entropy_encoder(jpeg_compressor* obj) {
  if (obj->use_arithmetic)
    create_arith_encoder(obj);
  else if (obj->progressive)
    create_progressive_encoder(obj);
  else
    create_huffman_encoder(obj);
  return true;
}

void create_compression_modules(jpeg_compressor* obj) {
  if (obj->lossless) {
    create_lossless_encoder(obj);
    return;
  }
  create_encoder_master(obj, false);
  if (!obj->raw_input) {
    // 12-bit samples have their own conversion and downsampling.
    if (obj->precision > 8) {
      create_wide_color_encoder(obj);
      create_wide_downsampler(obj);
    } else {
      create_color_encoder(obj);
      create_downsampler(obj);
    }
    create_encoder_prep_buffer(obj, false);
  }
  rd_choose_tables(obj);
  create_forward_dct(obj);
  create_rd_quantizer(obj);
  if (!create_entropy_encoder(obj)) return;
  create_encoder_coef_buffer(obj, obj->scan_count > 1 || obj->optimize_huffman);
  create_encoder_main_buffer(obj, false);
  settle_coefficient_storage(obj, obj->main_buffer->band != nullptr);
  create_marker_writer(obj);
  obj->allocator->realize_arrays(header_of(obj));
  obj->marker_writer->emit_file_header(obj);
}

}  // namespace tessera
