// Compression parameters: the calls that fill a compressor's parameter fields
// and tables between creation and jpeg_start_compress.
#include "encode/compress_params.h"

#include <cstring>

#include "frame/allocator.h"
#include "frame/errors.h"
#include "frame/lifecycle.h"

namespace tessera {

// The standard's example luminance table, natural (row-major) order.
const uint32_t luma_quant_base[BLOCK_AREA] = {16, 11, 10, 16, 24,  40,  51,  61,   //
                                              12, 12, 14, 19, 26,  58,  60,  55,   //
                                              14, 13, 16, 24, 40,  57,  69,  56,   //
                                              14, 17, 22, 29, 51,  87,  80,  62,   //
                                              18, 22, 37, 56, 68,  109, 103, 77,   //
                                              24, 35, 55, 64, 81,  104, 113, 92,   //
                                              49, 64, 78, 87, 103, 121, 120, 101,  //
                                              72, 92, 95, 98, 112, 100, 103, 99};

// The standard's example chrominance table, natural order.
const uint32_t chroma_quant_base[BLOCK_AREA] = {17, 18, 24, 47, 99, 99, 99, 99,  //
                                                18, 21, 26, 66, 99, 99, 99, 99,  //
                                                24, 26, 56, 99, 99, 99, 99, 99,  //
                                                47, 66, 99, 99, 99, 99, 99, 99,  //
                                                99, 99, 99, 99, 99, 99, 99, 99,  //
                                                99, 99, 99, 99, 99, 99, 99, 99,  //
                                                99, 99, 99, 99, 99, 99, 99, 99,  //
                                                99, 99, 99, 99, 99, 99, 99, 99};

// Copies a Huffman table into *slot, allocating it on first use and overwriting it in place
// afterwards. bits[len] is the number of codes of length len, and `values` must hold as many bytes
// as these counts add up to.
void install_huff_table(jpeg_compressor* obj, jpeg_huff_table** slot, const uint8_t bits[17],
                        const uint8_t* values) {
  if (*slot == nullptr) *slot = jpeg_alloc_huff_table(header_of(obj));
  jpeg_huff_table* table = *slot;
  std::memcpy(table->bits, bits, sizeof table->bits);
  int32_t count = 0;
  for (int32_t len = 1; len <= 16; len++) count += bits[len];
  // The total is checked before it becomes the copy length. Symbols are single bytes, so a table
  // has at most 256 of them.
  if (count < 1 || count > 256) {
    raise_error(obj, msg::bad_huff_table);
    return;
  }
  std::memcpy(table->values, values, static_cast<size_t>(count));
  // New contents have not been written to any stream yet, so a suppression set earlier must not
  // carry over.
  table->sent = 0;
}

// Slot 0 holds the luminance pair and slot 1 the chrominance pair, matching the table numbers
// jpeg_set_colorspace gives its components.
void install_standard_huff_tables(jpeg_compressor* obj) {
  install_huff_table(obj, &obj->dc_huff_tables[0], std_dc_luma.bits, std_dc_luma.values);
  install_huff_table(obj, &obj->ac_huff_tables[0], std_ac_luma.bits, std_ac_luma.values);
  install_huff_table(obj, &obj->dc_huff_tables[1], std_dc_chroma.bits, std_dc_chroma.values);
  install_huff_table(obj, &obj->ac_huff_tables[1], std_ac_chroma.bits, std_ac_chroma.values);
}

namespace {

// The component array lives as long as the object and is reused by later images.
void ensure_components(jpeg_compressor* obj) {
  if (obj->components != nullptr) return;
  // Allocated at full size, so a later image with more components fits the same array.
  obj->components = alloc_small<jpeg_component>(obj, POOL_LONG_LIVED, MAX_COMPONENTS);
  std::memset(obj->components, 0, sizeof(jpeg_component) * MAX_COMPONENTS);
}

// One number selects the quantization, DC and AC slots together; a caller who wants them to differ
// changes the fields afterwards.
void set_component(jpeg_component* comp, int32_t id, int32_t h, int32_t v, int32_t table) {
  comp->id = id;
  comp->h_factor = h;
  comp->v_factor = v;
  comp->quant_slot = table;
  comp->dc_slot = table;
  comp->ac_slot = table;
}

// Appends one scan entry.
jpeg_scan_entry* add_scan(jpeg_scan_entry* scan, int32_t component, int32_t Ss, int32_t Se,
                          int32_t Ah, int32_t Al) {
  scan->component_count = 1;
  scan->component_indices[0] = component;
  scan->Ss = Ss;
  scan->Se = Se;
  scan->Ah = Ah;
  scan->Al = Al;
  // Returns the next free entry, which lets calls be chained. No bound is checked, so the caller
  // must have sized the array for every scan it adds.
  return scan + 1;
}

jpeg_scan_entry* add_scan_per_component(jpeg_scan_entry* scan, int32_t count, int32_t Ss,
                                        int32_t Se, int32_t Ah, int32_t Al) {
  for (int32_t c = 0; c < count; c++) scan = add_scan(scan, c, Ss, Se, Ah, Al);
  return scan;
}

// DC scans are interleaved when the components fit into one scan.
jpeg_scan_entry* add_dc_scans(jpeg_scan_entry* scan, int32_t count, int32_t Ah, int32_t Al) {
  // Too many components for one scan: each gets a DC scan of its own, which is why the scan total
  // in jpeg_simple_progression differs for this case.
  if (count > MAX_SCAN_COMPONENTS) return add_scan_per_component(scan, count, 0, 0, Ah, Al);
  scan->component_count = count;
  for (int32_t c = 0; c < count; c++) scan->component_indices[c] = c;
  scan->Ss = 0;
  scan->Se = 0;
  scan->Ah = Ah;
  scan->Al = Al;
  return scan + 1;
}

}  // namespace

}  // namespace tessera

using namespace tessera;

// Maps quality 1..100 to a percentage for the base tables, clamping values outside that range.
// Quality 25 gives 5000 / 25 = 200, 50 gives 100, 75 gives 50, and 100 gives 0, which
// jpeg_add_quant_table turns into steps of 1.
TESSERA_API int32_t jpeg_quality_scaling(int32_t quality) {
  if (quality <= 0) quality = 1;
  if (quality > 100) quality = 100;
  return quality < 50 ? 5000 / quality : 200 - quality * 2;
}

// Fills a slot with basic_table scaled by scale_factor percent. At scale 50 an entry of 11 becomes
// (550 + 50) / 100 = 6, and 99 becomes 50.
TESSERA_API void jpeg_add_quant_table(jpeg_compressor* obj, int32_t slot,
                                      const uint32_t* basic_table, int32_t scale_factor,
                                      jpeg_bool force_baseline) {
  TESSERA_API_GUARD(obj);
  require_state(obj, {COMP_IDLE});
  if (!require_argument(obj, basic_table != nullptr, "the quantization table is NULL")) return;
  if (slot < 0 || slot >= QUANT_SLOTS) {
    raise_error(obj, msg::bad_dqt_index, slot);
    return;
  }
  // A reference to the slot, so the allocation below is stored in the object itself.
  jpeg_quant_table*& table = obj->quant_tables[slot];
  if (table == nullptr) table = jpeg_alloc_quant_table(header_of(obj));
  for (int32_t i = 0; i < BLOCK_AREA; i++) {
    // Truncating division: +50 rounds non-negative products to nearest.
    // 64 bits, so that no table value and scale factor can overflow.
    int64_t temp = (static_cast<int64_t>(basic_table[i]) * scale_factor + 50) / 100;
    // A quantizer step of 0 would mean dividing by zero, so 1 is the smallest.
    if (temp <= 0) temp = 1;
    if (temp > 32767) temp = 32767;
    // Baseline tables store 8-bit entries. At scale 5000 an entry of 16 comes to 800 and is cut to
    // 255.
    if (force_baseline && temp > 255) temp = 255;
    table->values[i] = static_cast<uint16_t>(temp);
  }
  table->sent = 0;
  // A table set directly no longer follows from one scale factor, so the remembered one is
  // dropped.
  obj->quality_scale = 0;
}

TESSERA_API void jpeg_set_linear_quality(jpeg_compressor* obj, int32_t scale_factor,
                                         jpeg_bool force_baseline) {
  TESSERA_API_GUARD(obj);
  jpeg_add_quant_table(obj, 0, luma_quant_base, scale_factor, force_baseline);
  jpeg_add_quant_table(obj, 1, chroma_quant_base, scale_factor, force_baseline);
  if (obj->lifecycle_state != COMP_IDLE) return;  // refused above
  // Must come after both table calls, since each of them resets quality_scale to 0.
  obj->quality_scale = scale_factor;
  obj->quality_baseline = force_baseline;
}

TESSERA_API void jpeg_set_quality(jpeg_compressor* obj, int32_t quality, jpeg_bool force_baseline) {
  TESSERA_API_GUARD(obj);
  jpeg_set_linear_quality(obj, jpeg_quality_scaling(quality), force_baseline);
}

// Sets the file's color space together with all that depends on it: component count, ids, sampling
// factors, table slots and the JFIF or Adobe marker. Sampling factors a caller chose earlier are
// overwritten, so custom ones belong after this call.
TESSERA_API void jpeg_set_colorspace(jpeg_compressor* obj, color_space space) {
  TESSERA_API_GUARD(obj);
  require_state(obj, {COMP_IDLE});
  // A caller may choose the color space before asking for the defaults.
  ensure_components(obj);
  obj->file_color_space = space;
  // Both are cleared first, so a marker chosen for an earlier color space does not linger.
  obj->emit_jfif = 0;
  obj->emit_adobe = 0;
  jpeg_component* c = obj->components;
  switch (space) {
    case CS_GRAY:
      obj->emit_jfif = 1;
      obj->component_count = 1;
      set_component(&c[0], 1, 1, 1, 0);
      break;
    case CS_RGB:
      obj->emit_adobe = 1;
      obj->component_count = 3;
      set_component(&c[0], 'R', 1, 1, 0);
      set_component(&c[1], 'G', 1, 1, 0);
      set_component(&c[2], 'B', 1, 1, 0);
      break;
    case CS_YCC:
      obj->emit_jfif = 1;
      obj->component_count = 3;
      // Luminance at 2x2 against 1x1 chrominance stores each chroma plane at half width and half
      // height. Luminance uses table slot 0, chrominance slot 1.
      set_component(&c[0], 1, 2, 2, 0);
      set_component(&c[1], 2, 1, 1, 1);
      set_component(&c[2], 3, 1, 1, 1);
      break;
    case CS_CMYK:
      obj->emit_adobe = 1;
      obj->component_count = 4;
      set_component(&c[0], 'C', 1, 1, 0);
      set_component(&c[1], 'M', 1, 1, 0);
      set_component(&c[2], 'Y', 1, 1, 0);
      set_component(&c[3], 'K', 1, 1, 0);
      break;
    case CS_YCCK:
      obj->emit_adobe = 1;
      obj->component_count = 4;
      set_component(&c[0], 1, 2, 2, 0);
      set_component(&c[1], 2, 1, 1, 1);
      set_component(&c[2], 3, 1, 1, 1);
      // The fourth component is sampled at full resolution like luminance and shares its tables.
      set_component(&c[3], 4, 2, 2, 0);
      break;
    case CS_UNKNOWN: {
      int32_t count = obj->input_channels;
      // The range check keeps the loop below inside the component array.
      if (count < 1 || count > MAX_COMPONENTS) {
        raise_error(obj, msg::too_many_components, count, MAX_COMPONENTS);
        return;
      }
      obj->component_count = count;
      // Ids start at 0 here, every component keeps full resolution, and neither marker is
      // requested.
      for (int32_t i = 0; i < count; i++) set_component(&c[i], i, 1, 1, 0);
      break;
    }
    default:
      raise_error(obj, msg::bad_file_colorspace);
      break;
  }
}

// Derives the file color space from input_color_space, which the caller must have set. For
// CS_UNKNOWN, input_channels is needed too.
TESSERA_API void jpeg_default_colorspace(jpeg_compressor* obj) {
  TESSERA_API_GUARD(obj);
  // A C caller may store any int in the field; read it as the int it is.
  int32_t input_space;
  std::memcpy(&input_space, &obj->input_color_space, sizeof input_space);
  switch (input_space) {
    case CS_GRAY:
      jpeg_set_colorspace(obj, CS_GRAY);
      break;
    case CS_RGB:
    case CS_YCC:
      // RGB input is stored as YCC, which brings the 2x2 luminance sampling with it; a caller who
      // wants RGB in the file calls jpeg_set_colorspace afterwards.
      jpeg_set_colorspace(obj, CS_YCC);
      break;
    case CS_CMYK:
      jpeg_set_colorspace(obj, CS_CMYK);
      break;
    case CS_YCCK:
      jpeg_set_colorspace(obj, CS_YCCK);
      break;
    case CS_UNKNOWN:
      jpeg_set_colorspace(obj, CS_UNKNOWN);
      break;
    default:
      raise_error(obj, msg::bad_input_colorspace);
      break;
  }
}

// Resets the coding parameters to a baseline, sequential 8-bit encode. Call it after setting the
// input color space and before any individual setting, as it overwrites earlier choices, including
// lossless mode and a progressive script.
TESSERA_API void jpeg_set_defaults(jpeg_compressor* obj) {
  TESSERA_API_GUARD(obj);
  require_state(obj, {COMP_IDLE});
  ensure_components(obj);
  obj->precision = 8;
  // Scale 50 is what quality 75 gives.
  jpeg_set_linear_quality(obj, 50, 1);
  install_standard_huff_tables(obj);
  for (int32_t i = 0; i < ARITH_SLOTS; i++) {
    obj->arith_dc_lower[i] = 0;
    obj->arith_dc_upper[i] = 1;
    obj->arith_ac_kx[i] = 5;
  }
  // Drops the script in use but not the generated_script array, which jpeg_simple_progression can
  // fill again.
  obj->scan_script = nullptr;
  obj->scan_count = 0;
  obj->raw_input = 0;
  obj->use_arithmetic = 0;
  obj->optimize_huffman = 0;
  obj->effort = 0;
  obj->tune = TESSERA_TUNE_SSIM;
  obj->ccir601_sampling = 0;
  obj->smoothing = 0;
  obj->dct_method = DCT_ACCURATE_INT;
  obj->restart_interval = 0;
  obj->restart_rows = 0;
  obj->jfif_major = 1;
  obj->jfif_minor = 1;
  // Unit 0 makes the two densities a bare aspect ratio, here 1:1 for square pixels.
  obj->density_units = 0;
  obj->x_density = 1;
  obj->y_density = 1;
  obj->lossless = 0;
  obj->lossless_predictor = 1;
  obj->lossless_point_transform = 0;
  // Sets the component fields, relying on the array that ensure_components provided.
  jpeg_default_colorspace(obj);
}

// Switches the object to lossless coding. It belongs after jpeg_set_defaults, which turns the mode
// off again.
TESSERA_API void tessera_enable_lossless(jpeg_compressor* obj, int32_t predictor,
                                         int32_t point_transform) {
  TESSERA_API_GUARD(obj);
  require_state(obj, {COMP_IDLE});
  // The precision may still change, so the point transform is checked
  // against it again when compression starts.
  if (predictor < 1 || predictor > 7 || point_transform < 0 || point_transform > 15) {
    raise_error(obj, msg::bad_lossless, predictor, point_transform, obj->precision);
    return;
  }
  // The components go as they come: no color conversion, no subsampling.
  jpeg_set_colorspace(obj, obj->input_color_space);
  // jpeg_set_colorspace gives YCC and YCCK luminance factors of 2, so they are brought back to 1
  // here. A later jpeg_set_colorspace call would restore the subsampling.
  for (int32_t c = 0; c < obj->component_count; c++) {
    obj->components[c].h_factor = 1;
    obj->components[c].v_factor = 1;
  }
  obj->lossless = 1;
  obj->lossless_predictor = predictor;
  obj->lossless_point_transform = point_transform;
}

// Builds a progressive scan script for the current components and makes it the active one. The
// color space must be final by now, since the script depends on the component count and on
// file_color_space.
TESSERA_API void jpeg_simple_progression(jpeg_compressor* obj) {
  TESSERA_API_GUARD(obj);
  require_state(obj, {COMP_IDLE});
  const int32_t n = obj->component_count > 0 ? obj->component_count : 0;
  int32_t scans;
  if (n == 3 && obj->file_color_space == CS_YCC)
    scans = 10;
  else if (n > MAX_SCAN_COMPONENTS)
    scans = 6 * n;
  else
    scans = 4 * n + 2;
  // The array belongs to the object and is reused while it is long enough.
  if (obj->generated_script == nullptr || obj->generated_script_len < scans) {
    // At least 10 entries, so a gray image's 6 scans leave enough room for a later YCC image.
    int32_t capacity = scans > 10 ? scans : 10;
    obj->generated_script =
        alloc_small<jpeg_scan_entry>(obj, POOL_LONG_LIVED, static_cast<size_t>(capacity));
    obj->generated_script_len = capacity;
  }
  obj->scan_script = obj->generated_script;
  obj->scan_count = scans;
  jpeg_scan_entry* s = obj->generated_script;
  // Clears what an earlier script left behind, as the add functions write only the component
  // indices they use.
  std::memset(s, 0, sizeof(jpeg_scan_entry) * static_cast<size_t>(scans));
  // The component count is tested again because two components also come to 4 * 2 + 2 = 10 scans,
  // and they need the general script.
  if (scans == 10 && n == 3 && obj->file_color_space == CS_YCC) {
    // Luminance DC and low AC first, chrominance at lower precision; the
    // refinement scans follow in reverse order of importance.
    s = add_dc_scans(s, 3, 0, 1);
    // Al 2 holds back the two lowest bits. A coefficient of 13 is first sent as 3, the 2-to-1
    // refinement makes it 6, and the 1-to-0 refinement completes 13.
    s = add_scan(s, 0, 1, 5, 0, 2);
    s = add_scan(s, 2, 1, 63, 0, 1);
    s = add_scan(s, 1, 1, 63, 0, 1);
    s = add_scan(s, 0, 6, 63, 0, 2);
    // Refines the whole band 1..63, so it has to follow both the 1..5 and the 6..63 scans, which
    // together sent it at Al 2.
    s = add_scan(s, 0, 1, 63, 2, 1);
    s = add_dc_scans(s, 3, 1, 0);
    s = add_scan(s, 2, 1, 63, 1, 0);
    s = add_scan(s, 1, 1, 63, 1, 0);
    add_scan(s, 0, 1, 63, 1, 0);
  } else {
    // The general script takes all components through the same steps: two DC scans and four AC
    // scans per component. Three RGB components thus make 4 * 3 + 2 = 14 scans.
    s = add_dc_scans(s, n, 0, 1);
    s = add_scan_per_component(s, n, 1, 5, 0, 2);
    s = add_scan_per_component(s, n, 6, 63, 0, 2);
    s = add_scan_per_component(s, n, 1, 63, 2, 1);
    // A refinement's Ah must equal the Al of the scan before it for the same coefficients: 1 for
    // DC here, and 1 for the AC scans that follow.
    s = add_dc_scans(s, n, 1, 0);
    add_scan_per_component(s, n, 1, 63, 1, 0);
  }
}
