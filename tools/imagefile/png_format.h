// PNG input and output for the command-line tool, through libpng, behind
// the same reader and writer records as the library's image-file formats.
#pragma once

#include <cstdio>
#include <utility>
#include <vector>

#include "imagefile/image_io.h"

namespace tessera_tool {

// The pixels live in the object (owned by the caller's frame, so they are
// freed however the run ends); no libpng state outlives a single call: the
// reader decodes the whole file in start_input and the writer encodes the
// whole image in finish_output.
class png_input {
 public:
  explicit png_input(FILE* in);
  tessera::image_reader* reader() { return &link_.base; }
  // The file's ICC color profile (its iCCP chunk), empty when it has none;
  // known once start_input has run.
  const std::vector<uint8_t>& icc_profile() const { return icc_profile_; }

 private:
  struct link {
    tessera::image_reader base;
    png_input* owner;
  };
  static void start(jpeg_compressor* obj, tessera::image_reader* self);
  static uint32_t rows(jpeg_compressor* obj, tessera::image_reader* self);
  static void finish(jpeg_compressor* obj, tessera::image_reader* self);
  bool decode(jpeg_compressor* obj, char* failure, size_t failure_size);

  link link_;
  std::vector<std::vector<uint8_t>> row_data_;
  std::vector<sample_row> row_pointers_;
  uint32_t next_row_ = 0;
  std::vector<uint8_t> icc_profile_;
};

class png_output {
 public:
  // After jpeg_start_decompress, like the library's writers.
  png_output(jpeg_decompressor* obj, FILE* out);
  tessera::image_writer* writer() { return &link_.base; }
  // An ICC color profile to store in an iCCP chunk (before finish_output);
  // left out when its color space does not suit the image (gray or RGB).
  void set_icc_profile(std::vector<uint8_t> profile) { icc_profile_ = std::move(profile); }

 private:
  struct link {
    tessera::image_writer base;
    png_output* owner;
  };
  static void start(jpeg_decompressor* obj, tessera::image_writer* self);
  static void put(jpeg_decompressor* obj, tessera::image_writer* self, uint32_t rows);
  static void finish(jpeg_decompressor* obj, tessera::image_writer* self);
  bool encode(jpeg_decompressor* obj, char* failure, size_t failure_size);

  link link_;
  tessera::pixel_kind kind_ = tessera::pixel_kind::gray;
  std::vector<uint8_t> pixels_;
  std::vector<sample_row> row_pointers_;
  size_t row_bytes_ = 0;
  uint32_t next_row_ = 0;
  std::vector<uint8_t> icc_profile_;
  // BGRX rows to the file's R, G, B order (the kernel table's slot).
  void (*bgrx_to_rgb_)(const uint8_t* in, uint8_t* out, uint32_t width) = nullptr;
};

}  // namespace tessera_tool
