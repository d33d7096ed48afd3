// PNG input and output for the command-line tool, through libpng, behind
// the same reader and writer records as the library's image-file formats.
#pragma once

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "imagefile/image_io.h"

namespace tessera_tool {

// The reader streams: start_input reads the header, each get_pixel_rows
// call decodes one row into a one-row buffer, so memory does not grow with
// the image (an interlaced file, whose rows arrive in seven passes, is the
// exception: it is decoded whole in start_input). The libpng state and the
// buffers live in the object, owned by the caller's frame, so they are freed
// however the run ends. The writer encodes the whole image in finish_output.
class png_input {
 public:
  explicit png_input(FILE* in);
  ~png_input();
  png_input(const png_input&) = delete;
  png_input& operator=(const png_input&) = delete;
  tessera::image_reader* reader() { return &link_.base; }
  // The file's ICC color profile (its iCCP chunk), empty when it has none;
  // known once start_input has run.
  const std::vector<uint8_t>& icc_profile() const { return icc_profile_; }
  // Pixels that are not opaque (an alpha channel or a transparent color) are
  // put on this color, R, G, B (white unless set before start_input): JPEG
  // has no transparency, and the colors hidden under transparent pixels are
  // no part of the picture.
  void set_background(const uint8_t rgb[3]) { std::memcpy(background_, rgb, 3); }
  // Whether any pixel read so far was not opaque.
  bool translucent() const { return translucent_; }

 private:
  struct link {
    tessera::image_reader base;
    png_input* owner;
  };
  static void start(jpeg_compressor* obj, tessera::image_reader* self);
  static uint32_t rows(jpeg_compressor* obj, tessera::image_reader* self);
  static void finish(jpeg_compressor* obj, tessera::image_reader* self);
  bool read_header(jpeg_compressor* obj, char* failure, size_t failure_size);
  bool read_next_row(char* failure, size_t failure_size);
  void release();

  link link_;
  void* png_ = nullptr;   // png_structp, while the file is being read
  void* info_ = nullptr;  // png_infop
  bool interlaced_ = false;
  uint32_t height_ = 0;
  size_t row_bytes_ = 0;
  std::vector<uint8_t> pixels_;  // one row, or the whole of an interlaced image
  std::vector<sample_row> interlaced_rows_;
  sample_row row_ = nullptr;
  uint32_t next_row_ = 0;
  std::vector<uint8_t> icc_profile_;
  // With alpha the rows are read with it (B G R A or gray, alpha) and put on
  // the background into composed_.
  void compose(const uint8_t* in);
  bool alpha_ = false;
  bool gray_ = false;
  bool translucent_ = false;
  uint32_t width_ = 0;
  uint8_t background_[3] = {255, 255, 255};
  std::vector<uint8_t> composed_;
  sample_row composed_row_ = nullptr;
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
  bool encode(char* failure, size_t failure_size);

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
