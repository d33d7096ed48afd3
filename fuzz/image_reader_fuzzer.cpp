// libFuzzer target: the image-file readers (PPM/PGM, BMP, Targa; the first
// byte picks the reader like the tool does) and the colormap-file reader on
// arbitrary bytes. Every fatal error longjmps back here; the object is
// destroyed, which frees everything the readers took from its pools.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "frame/lifecycle.h"
#include "imagefile/bmp_format.h"
#include "imagefile/colormap_file.h"
#include "imagefile/image_io.h"
#include "imagefile/ppm_format.h"
#include "imagefile/targa_format.h"
#include "tessera/tessera.h"

namespace {

struct fuzz_errors {
  jpeg_error_handler base;
  std::jmp_buf jump;
};

void jump_out(jpeg_object_header* obj) {
  std::longjmp(reinterpret_cast<fuzz_errors*>(obj->error_handler)->jump, 1);
}
void quiet(jpeg_object_header*, int32_t) {}

// Keeps the whole-image buffers of a few tiny headers from asking for
// gigabytes: the allocator refuses beyond this (JPEGMEM-style limit).
constexpr int32_t kMemoryLimit = 64 << 20;

void read_image(const uint8_t* data, size_t size) {
  FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (in == nullptr) return;
  fuzz_errors errors;
  jpeg_std_error(&errors.base);
  errors.base.on_fatal = jump_out;
  errors.base.on_message = quiet;
  tessera::install_image_messages(&errors.base);
  jpeg_compressor obj{};
  obj.error_handler = &errors.base;
  auto* header = reinterpret_cast<jpeg_object_header*>(&obj);
  if (setjmp(errors.jump) == 0) {
    tessera::init_object(header, LIBRARY_VERSION, sizeof(obj), sizeof(obj), false);
    obj.lifecycle_state = COMP_IDLE;
    obj.allocator->memory_limit = kMemoryLimit;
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
  }
  jpeg_destroy(header);
  std::fclose(in);
}

void read_colormap(const uint8_t* data, size_t size) {
  FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (in == nullptr) return;
  fuzz_errors errors;
  jpeg_std_error(&errors.base);
  errors.base.on_fatal = jump_out;
  errors.base.on_message = quiet;
  tessera::install_image_messages(&errors.base);
  jpeg_decompressor obj{};
  obj.error_handler = &errors.base;
  auto* header = reinterpret_cast<jpeg_object_header*>(&obj);
  if (setjmp(errors.jump) == 0) {
    tessera::init_object(header, LIBRARY_VERSION, sizeof(obj), sizeof(obj), true);
    obj.lifecycle_state = DEC_HEADER_READY;
    obj.allocator->memory_limit = kMemoryLimit;
    tessera::image_palette palette{};
    tessera::read_colormap_file(&obj, in, &palette);
  }
  jpeg_destroy(header);
  std::fclose(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 20)) return 0;
  read_image(data, size);
  if (data[0] == 'G' || data[0] == 'P') read_colormap(data, size);
  return 0;
}
