// Fuzzes the compression parameters a caller may set (geometry, sampling,
// color spaces, tables, scan scripts, restarts) and round-trips every
// datastream the encoder accepts through the decoder.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "tessera/tessera.h"

namespace {

using tessera_fuzz::fuzz_errors;

// Hands out the fuzzer input one byte at a time as parameter choices. Running out is not an error:
// next() then keeps returning 0 and range() its lower bound, so even an empty input describes a
// complete run, with one gray pixel sent as raw planes.
struct byte_reader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  uint8_t next() { return pos < size ? data[pos++] : 0; }
  // Both ends are included and each call uses up one byte. range(-5, 110) spans 116 values, so
  // byte 200 gives -5 + 84 = 79. A span above 256 would leave its upper values unreachable.
  int32_t range(int32_t lo, int32_t hi) { return lo + next() % (hi - lo + 1); }
};

// Our own output must decode without a single warning.
void decode_or_die(const std::vector<uint8_t>& file) {
  fuzz_errors errors;
  tessera_fuzz::init_errors(errors);
  jpeg_decompressor d{};
  d.error_handler = &errors.base;
  tessera_fuzz::whole_source src(file.data(), file.size());
  static std::vector<uint8_t> row;
  if (setjmp(errors.jump)) {
    int32_t code = errors.base.message_code;
    // Raw planes may be coded as RGB, which only raw output can deliver.
    bool rgb_file = d.file_color_space == CS_RGB;
    jpeg_destroy_decompress(&d);
    if (code == 48) return;  // a decoding path not built in this configuration
    if (code == 27 && rgb_file) return;
    if (code == 38) return;  // legal sampling ratios the upsampler does not take
    errors.base.write_message(reinterpret_cast<jpeg_object_header*>(&d));
    std::abort();
  }
  jpeg_create_decompress(&d);
  d.source = &src.base;
  jpeg_read_header(&d, 1);
  jpeg_start_decompress(&d);
  row.resize(size_t(d.output_width) * size_t(d.output_channels));
  while (d.output_row < d.output_height) {
    sample_row r = row.data();
    jpeg_read_scanlines(&d, &r, 1);
  }
  jpeg_finish_decompress(&d);
  // Fatal errors jump, but warnings only add up in the handler, so they are checked once the whole
  // image has been read, and before the destroy because write_message still takes d.
  if (errors.warnings != 0) {
    errors.base.write_message(reinterpret_cast<jpeg_object_header*>(&d));
    std::abort();
  }
  jpeg_destroy_decompress(&d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  byte_reader in{data, size};
  static const color_space spaces[] = {CS_GRAY, CS_RGB, CS_YCC, CS_CMYK, CS_YCCK, CS_UNKNOWN};
  // Runs parallel to spaces. The last entry is never used, because index 5 draws its own channel
  // count from the input.
  static const int32_t channels_of[] = {1, 4, 3, 4, 4, 0};

  // Containers are static: an error longjmps past this frame.
  static std::vector<uint8_t> file;
  // The static buffer still holds the datastream of the previous input.
  file.clear();
  tessera_fuzz::vector_sink<256> sink(file);
  fuzz_errors errors;
  tessera_fuzz::init_errors(errors);
  jpeg_compressor c{};
  c.error_handler = &errors.base;
  static std::vector<uint8_t> pixels;
  static std::vector<sample_row> rows;
  static std::vector<jpeg_scan_entry> script;
  static std::vector<std::vector<uint8_t>> planes;
  static std::vector<std::vector<sample_row>> plane_rows;
  static std::vector<sample_rows> plane_ptrs;
  // Parameters the library refuses end here as a normal result, and the partial file is not
  // decoded.
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&c);
    return 0;
  }
  jpeg_create_compress(&c);
  c.sink = &sink.base;
  const int32_t in_space = in.range(0, 5);
  c.input_color_space = spaces[in_space];
  c.input_channels = in_space == 5 ? in.range(1, 10) : channels_of[in_space];
  c.image_width = static_cast<uint32_t>(in.range(1, 70));
  c.image_height = static_cast<uint32_t>(in.range(1, 70));
  jpeg_set_defaults(&c);
  const uint8_t flags = in.next();
  if (flags & 1) jpeg_set_colorspace(&c, spaces[in.range(0, 5)]);
  jpeg_set_quality(&c, in.range(-5, 110), flags & 2);
  for (int32_t i = 0; i < c.component_count; i++) {
    // With the flag off no bytes are consumed and the sampling factors and table slots stay as the
    // calls above left them.
    if (!(flags & 4)) break;
    c.components[i].h_factor = in.range(0, 4);
    c.components[i].v_factor = in.range(1, 4);
    c.components[i].dc_slot = in.range(0, 1);
  }
  c.optimize_huffman = (flags & 8) != 0;
  if (flags & 16) c.restart_rows = in.range(0, 3);
  if (flags & 32) c.restart_interval = static_cast<uint32_t>(in.range(0, 9));
  c.smoothing = (flags & 64) ? in.range(0, 100) : 0;
  c.dct_method = static_cast<dct_method>(in.range(0, 2));
  // Kinds 0 and 3 set no script here, so half of the byte values keep the default scans.
  const uint8_t script_kind = in.next() % 4;
  if (script_kind == 1) {
    jpeg_simple_progression(&c);
  } else if (script_kind == 2) {
    script.assign(static_cast<size_t>(in.range(1, 12)), jpeg_scan_entry{});
    for (auto& e : script) {
      e.component_count = in.range(0, 4);
      for (int32_t k = 0; k < 4; k++) e.component_indices[k] = in.range(0, 4);
      e.Ss = in.range(0, 63);
      e.Se = in.range(0, 63);
      e.Ah = in.range(0, 3);
      e.Al = in.range(0, 3);
    }
    // Taken after assign, which may move the storage. The compressor gets a bare pointer, so
    // script must not be resized before the compression ends.
    c.scan_script = script.data();
    c.scan_count = static_cast<int32_t>(script.size());
  }
  c.raw_input = in.next() % 5 == 0;

  jpeg_start_compress(&c, 1);
  const uint8_t marker[3] = {1, 2, 3};
  jpeg_write_marker(&c, 0xE3, marker, 3);
  if (c.raw_input) {
    const int32_t n = c.component_count;
    planes.resize(size_t(n));
    plane_rows.resize(size_t(n));
    plane_ptrs.resize(size_t(n));
    for (int32_t i = 0; i < n; i++) {
      const jpeg_component& comp = c.components[i];
      const size_t width = size_t(comp.width_blocks) * 8;
      // A plane holds one MCU row: with v_factor 1 beside a max_v_factor of 2 it has 8 rows, while
      // the call below announces 16. The same planes are passed again for each further MCU row.
      const size_t height = size_t(comp.v_factor) * 8;
      planes[size_t(i)].assign(width * height, uint8_t(in.next()));
      plane_rows[size_t(i)].resize(height);
      for (size_t r = 0; r < height; r++) plane_rows[size_t(i)][r] = &planes[size_t(i)][r * width];
      plane_ptrs[size_t(i)] = plane_rows[size_t(i)].data();
    }
    while (c.next_row < c.image_height)
      jpeg_write_raw_data(&c, plane_ptrs.data(), static_cast<uint32_t>(c.max_v_factor) * 8);
  } else {
    const size_t stride = size_t(c.image_width) * size_t(c.input_channels);
    pixels.resize(stride * c.image_height);
    // The index term keeps the image varied after the input runs out: the samples go 0, 13, 26 and
    // wrap at i = 20, where 260 becomes 4.
    for (size_t i = 0; i < pixels.size(); i++) pixels[i] = uint8_t(in.next() + i * 13);
    rows.resize(c.image_height);
    for (uint32_t y = 0; y < c.image_height; y++) rows[y] = &pixels[y * stride];
    const uint32_t step = static_cast<uint32_t>(in.range(1, 20));
    while (c.next_row < c.image_height) jpeg_write_scanlines(&c, rows.data() + c.next_row, step);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // Reached only when no fatal error occurred, after jpeg_finish_compress has completed the
  // datastream.
  decode_or_die(file);
  return 0;
}
