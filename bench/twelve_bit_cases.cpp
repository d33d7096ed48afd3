// 12-bit DCT decoding speed beside our own 8-bit Huffman decode of the same
// photo (one core). The photo's pixels are coded again by us, 4:2:0
// sequential with optimized Huffman tables and the photo's quantization
// tables: at 8 bits (the reference), and widened to 12 bits (noise in the
// new low bits) with the tables times 16 (the same steps in 12-bit units:
// about as many coefficients) and as they are (the finer steps a 12-bit
// encoder at the same quality setting gives). The 12-bit files decode to
// R,G,B through tessera_read_scanlines16, the 8-bit ones to BGRX through
// jpeg_read_scanlines; the photo as it came is shown too. Megapixels per
// second, best and median.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

uint32_t checksum = 0;  // so that the work cannot be dropped

// The whole image, 8-bit BGRX or 12-bit R,G,B rows; the pixel count.
uint64_t decode_once(const std::vector<uint8_t>& data, std::vector<uint16_t>& wide,
                     std::vector<uint8_t>& narrow) {
  jpeg_error_handler errors;
  jpeg_decompressor obj{};
  obj.error_handler = jpeg_std_error(&errors);
  jpeg_CreateDecompress(&obj, LIBRARY_VERSION, sizeof obj);
  tessera_bench::buffer_source source(data);
  obj.source = &source.base;
  jpeg_read_header(&obj, 1);
  jpeg_start_decompress(&obj);
  const bool twelve = obj.precision > 8;
  if (twelve)
    tessera_bench::read_all_rows(&obj, wide, 3, tessera_read_scanlines16);
  else
    tessera_bench::read_all_rows(&obj, narrow, 4, jpeg_read_scanlines);
  jpeg_finish_decompress(&obj);
  const uint64_t pixels = uint64_t(obj.output_width) * obj.output_height;
  jpeg_destroy_decompress(&obj);
  checksum += twelve ? wide[pixels / 2] : narrow[pixels / 2];
  return pixels;
}

// Coded 4:2:0 with the photo's tables (values times `factor`, at most
// 32767): 12-bit R,G,B rows, or the 8-bit BGRX rows when factor is 0.
std::vector<uint8_t> encode_twin(const std::vector<uint16_t>& rgb, std::vector<uint8_t>& bgrx,
                                 uint32_t width, uint32_t height,
                                 const jpeg_quant_table* const* tables, uint32_t factor) {
  jpeg_error_handler errors;
  jpeg_compressor obj{};
  obj.error_handler = jpeg_std_error(&errors);
  jpeg_create_compress(&obj);
  uint8_t* out = nullptr;
  size_t size = 0;
  tessera_memory_sink(&obj, &out, &size);
  obj.image_width = width;
  obj.image_height = height;
  obj.input_color_space = CS_RGB;
  obj.input_channels = factor == 0 ? 4 : 3;
  jpeg_set_defaults(&obj);
  if (factor != 0) obj.precision = 12;
  obj.optimize_huffman = 1;
  for (int slot = 0; slot < 2; ++slot) {
    uint32_t values[64];
    for (int i = 0; i < 64; ++i)
      values[i] =
          std::min<uint32_t>(uint32_t(tables[slot]->values[i]) * std::max(factor, 1u), 32767);
    jpeg_add_quant_table(&obj, slot, values, 100, 0);
  }
  jpeg_start_compress(&obj, 1);
  while (obj.next_row < height) {
    if (factor == 0) {
      uint8_t* row = &bgrx[size_t(obj.next_row) * width * 4];
      jpeg_write_scanlines(&obj, &row, 1);
    } else {
      const uint16_t* row = &rgb[size_t(obj.next_row) * width * 3];
      tessera_write_scanlines16(&obj, &row, 1);
    }
  }
  jpeg_finish_compress(&obj);
  jpeg_destroy_compress(&obj);
  std::vector<uint8_t> file(out, out + size);
  tessera_free(out);
  return file;
}

}  // namespace

int run_twelve_bit_cases(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::vector<std::filesystem::path> photos = tessera_bench::corpus_photos();
  if (photos.empty()) return 1;
  std::printf("Mpixels/s of one core, best and median of %d runs\n", runs);
  std::printf("%-40s %9s %8s %8s %9s\n", "case", "bits/px", "best", "median", "vs 8-bit");
  for (const std::filesystem::path& path : photos) {
    const std::vector<uint8_t> photo = tessera_bench::read_whole_file(path.string());
    // The photo's pixels and tables.
    jpeg_error_handler errors;
    jpeg_decompressor obj{};
    obj.error_handler = jpeg_std_error(&errors);
    jpeg_create_decompress(&obj);
    tessera_bench::buffer_source source(photo);
    obj.source = &source.base;
    jpeg_read_header(&obj, 1);
    if (obj.component_count != 3 || obj.quant_tables[0] == nullptr ||
        obj.quant_tables[1] == nullptr) {
      jpeg_destroy_decompress(&obj);
      continue;
    }
    jpeg_quant_table tables[2] = {*obj.quant_tables[0], *obj.quant_tables[1]};
    jpeg_start_decompress(&obj);
    std::vector<uint8_t> bgrx;
    tessera_bench::read_all_rows(&obj, bgrx, 4, jpeg_read_scanlines);
    const uint32_t width = obj.output_width, height = obj.output_height;
    jpeg_finish_decompress(&obj);
    jpeg_destroy_decompress(&obj);

    uint32_t seed = 12345;
    std::vector<uint16_t> rgb(size_t(width) * height * 3);
    for (size_t p = 0; p < size_t(width) * height; ++p)
      for (int c = 0; c < 3; ++c) {
        seed = seed * 1664525u + 1013904223u;
        rgb[3 * p + size_t(c)] = uint16_t(bgrx[4 * p + size_t(2 - c)] << 4 | ((seed >> 16) & 15));
      }
    const jpeg_quant_table* table_ptrs[2] = {&tables[0], &tables[1]};

    std::vector<uint16_t> wide;
    std::vector<uint8_t> narrow;
    const double mpixels = double(width) * height / 1e6;
    std::printf("%s, %ux%u\n", path.filename().c_str(), width, height);
    const std::vector<uint8_t> eight = encode_twin(rgb, bgrx, width, height, table_ptrs, 0);
    const tessera_bench::run_times base =
        tessera_bench::time_runs(runs, [&] { decode_once(eight, wide, narrow); });
    const tessera_bench::run_times as_came =
        tessera_bench::time_runs(runs, [&] { decode_once(photo, wide, narrow); });
    std::printf("  %-38s %9.2f %8.1f %8.1f %9.2f\n", "the photo as it came",
                8.0 * double(photo.size()) / (mpixels * 1e6), mpixels / as_came.best,
                mpixels / as_came.median, base.best / as_came.best);
    std::printf("  %-38s %9.2f %8.1f %8.1f %9s\n", "8-bit 4:2:0 sequential (reference)",
                8.0 * double(eight.size()) / (mpixels * 1e6), mpixels / base.best,
                mpixels / base.median, "1.00");
    for (uint32_t factor : {16u, 1u}) {
      const std::vector<uint8_t> file = encode_twin(rgb, bgrx, width, height, table_ptrs, factor);
      const tessera_bench::run_times t =
          tessera_bench::time_runs(runs, [&] { decode_once(file, wide, narrow); });
      std::printf("  %-38s %9.2f %8.1f %8.1f %9.2f\n",
                  factor == 16 ? "12-bit 4:2:0, tables x 16" : "12-bit 4:2:0, tables as they are",
                  8.0 * double(file.size()) / (mpixels * 1e6), mpixels / t.best, mpixels / t.median,
                  base.best / t.best);
    }
  }
  std::printf("(checksum %u)\n", checksum);
  return 0;
}
