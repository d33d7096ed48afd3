// libFuzzer target: the image-file readers (PPM/PGM, BMP, Targa; the first
// byte picks the reader like the tool does) and the colormap-file reader on
// arbitrary bytes. Every fatal error longjmps back here; the object is
// destroyed, which frees everything the readers took from its pools.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "frame/lifecycle.h"
#include "fuzz_support.h"
#include "imagefile/bmp_format.h"
#include "imagefile/colormap_file.h"
#include "imagefile/image_io.h"
#include "imagefile/ppm_format.h"
#include "imagefile/targa_format.h"
#include "tessera/tessera.h"

namespace {

using tessera_fuzz::fuzz_errors;

// Keeps the whole-image buffers of a few tiny headers from asking for
// gigabytes: the allocator refuses beyond this (JPEGMEM-style limit).
constexpr int32_t kMemoryLimit = 64 << 20;

// Runs `body(obj, file)` on a fresh object in `state` that reads the bytes
// as a file; a fatal error longjmps back here, where the object is destroyed.
template <class Object, class Body>
void with_object(const uint8_t* data, size_t size, bool is_decompressor, int32_t state, Body body) {
  FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (in == nullptr) return;
  fuzz_errors errors;
  tessera_fuzz::init_errors(errors);
  tessera::install_image_messages(&errors.base);
  Object obj{};
  obj.error_handler = &errors.base;
  auto* header = reinterpret_cast<jpeg_object_header*>(&obj);
  if (setjmp(errors.jump) == 0) {
    tessera::init_object(header, LIBRARY_VERSION, sizeof(obj), sizeof(obj), is_decompressor);
    obj.lifecycle_state = state;
    obj.allocator->memory_limit = kMemoryLimit;
    body(obj, in);
  }
  jpeg_destroy(header);
  std::fclose(in);
}

void read_image(const uint8_t* data, size_t size) {
  with_object<jpeg_compressor>(data, size, false, COMP_IDLE, [&](jpeg_compressor& obj, FILE* in) {
    tessera::image_reader* reader = data[0] == 'P'   ? tessera::create_ppm_reader(&obj, in)
                                    : data[0] == 'B' ? tessera::create_bmp_reader(&obj, in)
                                                     : tessera::create_targa_reader(&obj, in);
    reader->start_input(&obj, reader);
    for (uint32_t y = 0; y < obj.image_height; y++) {
      uint32_t rows = reader->get_pixel_rows(&obj, reader);
      // Touch every delivered sample so that a short buffer shows up.
      volatile uint32_t sum = 0;
      for (uint32_t r = 0; r < rows; r++)
        for (uint32_t x = 0; x < obj.image_width * uint32_t(obj.input_channels); x++)
          sum = sum + reader->buffer[r][x];
    }
    reader->finish_input(&obj, reader);
  });
}

void read_colormap(const uint8_t* data, size_t size) {
  with_object<jpeg_decompressor>(data, size, true, DEC_HEADER_READY,
                                 [](jpeg_decompressor& obj, FILE* in) {
                                   tessera::image_palette palette{};
                                   tessera::read_colormap_file(&obj, in, &palette);
                                 });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 20)) return 0;
  read_image(data, size);
  if (data[0] == 'G' || data[0] == 'P') read_colormap(data, size);
  return 0;
}
