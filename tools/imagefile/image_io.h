// Image-file input and output shared by every format: the reader and writer
// records, the add-on message table, checked byte reading and palettes.
// Sits on the library's public header alone (its error handler, allocator
// and pixel-row calls); the command-line tool and the Python module drive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <new>

#include "tessera/tessera.h"

namespace tessera {

// X(code, name, text): messages of the image-file code, installed as the
// error handler's add-on table (codes from 1000 on).
#define TESSERA_IMAGE_MESSAGES(X)                                                        \
  X(1000, image_premature_end, "Premature end of image file")                            \
  X(1001, image_read_failed, "Read error on image file")                                 \
  X(1002, image_write_failed, "Write error on output file --- out of disk space?")       \
  X(1003, image_empty, "Image has zero width or height")                                 \
  X(1004, image_too_large, "Image of %u x %u pixels is too large (at most %u per side)") \
  X(1005, image_bad_color_space, "Cannot write this output color space in %s files")     \
  X(1006, ppm_not_ppm, "Not a PPM/PGM file")                                             \
  X(1007, ppm_bad_header, "Invalid PPM/PGM header: expected a number")                   \
  X(1008, ppm_bad_maxval, "Unsupported PPM/PGM maxval %d (1..65535)")                    \
  X(1009, ppm_out_of_range, "PPM/PGM sample %d exceeds maxval %d")                       \
  X(1010, ppm_bitmap, "PBM bitmaps (P1/P4) are not supported")                           \
  X(1011, bmp_not_bmp, "Not a BMP file")                                                 \
  X(1012, bmp_bad_header, "Unsupported BMP header size %d")                              \
  X(1013, bmp_bad_depth, "Unsupported BMP bit depth %d (only 8, 24 and 32)")             \
  X(1014, bmp_compressed, "Unsupported BMP compression type %d")                         \
  X(1015, bmp_bad_planes, "Invalid BMP plane count %d")                                  \
  X(1016, bmp_bad_colormap, "Invalid BMP colormap of %d entries")                        \
  X(1017, bmp_bad_offset, "Invalid BMP pixel data offset %u")                            \
  X(1018, bad_color_index, "Pixel uses color index %d of a %d-entry colormap")           \
  X(1019, bmp_too_large, "Image too large for a BMP file")                               \
  X(1020, tga_bad_type, "Unsupported Targa image type %d")                               \
  X(1021, tga_bad_depth, "Unsupported Targa pixel depth %d for image type %d")           \
  X(1022, tga_bad_colormap, "Invalid Targa colormap (type %d, %d entries of %d bits)")   \
  X(1023, tga_interlaced, "Interlaced Targa files are not supported")                    \
  X(1024, gif_input, "GIF input is not supported; convert the image to PNG, PPM or BMP") \
  X(1025, gif_not_gif, "Not a GIF file")                                                 \
  X(1026, gif_no_colormap, "GIF file has no colormap")                                   \
  X(1027, colormap_bad_format, "Colormap file must be a GIF or PPM image")               \
  X(1028, colormap_too_many, "Colormap file has more than %d colors")                    \
  X(1029, gif_needs_colormap, "GIF output needs colormapped or grayscale pixels")        \
  X(1030, trace_ppm, "%ux%u P%d image, maxval %u")                                       \
  X(1031, trace_bmp, "%ux%u %d-bit BMP image")                                           \
  X(1032, trace_tga, "%ux%u %d-bit Targa image, type %d")                                \
  X(1033, trace_colormap, "Read a colormap of %d colors")                                \
  X(1034, image_file_error, "%s")

enum class image_msg : int32_t {
#define TESSERA_IMAGE_MESSAGE_NAME(code, name, text) name = code,
  TESSERA_IMAGE_MESSAGES(TESSERA_IMAGE_MESSAGE_NAME)
#undef TESSERA_IMAGE_MESSAGE_NAME
};

inline constexpr int32_t kFirstImageMessage = 1000;
inline constexpr int32_t kLastImageMessage = 1034;

// Codes of the library's own message table that the tool and the Python
// module react to. The table's numbers are part of the ABI (the header
// quotes them), so naming the few used here needs no internal header; the
// tests check them against the library's table.
inline constexpr int32_t kLibraryWriteFailed = 37;   // the stdio sink's write error
inline constexpr int32_t kLibraryTraceFrame = 100;   // a frame header (trace): i[0] its SOFn
inline constexpr int32_t kLibraryTraceScan = 103;    // a scan header (trace)
inline constexpr int32_t kLibraryMemoryLimit = 124;  // a request beyond memory_limit
inline constexpr int32_t kLibraryWorkLimit = 131;    // decoding beyond the work budget

// Makes the handler compose the image-file messages (keeps its other fields).
void install_image_messages(jpeg_error_handler* handler);

// Both objects begin with the header fields (the layout the C API gives
// them), so either may be viewed as one.
inline jpeg_object_header* object_header(jpeg_object_header* obj) { return obj; }
inline jpeg_object_header* object_header(jpeg_compressor* obj) {
  return reinterpret_cast<jpeg_object_header*>(obj);
}
inline jpeg_object_header* object_header(jpeg_decompressor* obj) {
  return reinterpret_cast<jpeg_object_header*>(obj);
}

// Stores the code and its int parameters (at most eight) or its text (cut
// to 79 characters) in the object's handler.
void set_image_message(jpeg_object_header* obj, image_msg code,
                       std::initializer_list<int32_t> params);
void set_image_message_text(jpeg_object_header* obj, image_msg code, const char* text);
// Calls the handler's on_fatal. The image code has no call of its own to
// leave when on_fatal returns, and its callers rely on it not returning
// (the tool and the Python module leave by an exception), so a handler that
// returns ends the process rather than let a reader go on with bytes it
// never got.
[[noreturn]] void fail_image(jpeg_object_header* obj);

template <class Obj, class... P>
[[noreturn]] void raise_image_error(Obj* obj, image_msg code, P... params) {
  static_assert(sizeof...(P) <= 8, "at most eight message parameters");
  jpeg_object_header* h = object_header(obj);
  set_image_message(h, code, {static_cast<int32_t>(params)...});
  fail_image(h);
}

template <class Obj>
[[noreturn]] void raise_image_error_text(Obj* obj, image_msg code, const char* text) {
  jpeg_object_header* h = object_header(obj);
  set_image_message_text(h, code, text);
  fail_image(h);
}

template <class Obj, class... P>
void trace_image(Obj* obj, int32_t level, image_msg code, P... params) {
  static_assert(sizeof...(P) <= 8, "at most eight message parameters");
  jpeg_object_header* h = object_header(obj);
  set_image_message(h, code, {static_cast<int32_t>(params)...});
  h->error_handler->on_message(h, level);
}

// `count` records of T (not initialised) from the object's allocator. The
// multiplication is checked: a count too large for memory asks for SIZE_MAX
// bytes, which the allocator refuses with its own message.
template <class T>
size_t image_record_bytes(size_t count) {
  const size_t bytes = sizeof(T) * count;
  return count != 0 && bytes / count != sizeof(T) ? SIZE_MAX : bytes;
}

template <class T, class Obj>
T* image_alloc_small(Obj* obj, int32_t pool, size_t count = 1) {
  jpeg_object_header* h = object_header(obj);
  return static_cast<T*>(h->allocator->get_small(h, pool, image_record_bytes<T>(count)));
}

template <class T, class Obj>
T* image_alloc_large(Obj* obj, int32_t pool, size_t count = 1) {
  jpeg_object_header* h = object_header(obj);
  return static_cast<T*>(h->allocator->get_large(h, pool, image_record_bytes<T>(count)));
}

// One row of pixels from `in` to `out`: the pixel-row calls of the API
// (tessera_rgb_to_bgrx and the rest), chosen per file.
using pixel_row_fn = void (*)(const uint8_t* in, uint8_t* out, uint32_t width);

// An image reader fills the compressor's image_width, image_height,
// input_color_space and input_channels in start_input (CS_GRAY with one
// channel, or CS_RGB with four bytes B, G, R, X per pixel); get_pixel_rows
// then delivers the next buffer_height rows (or fewer) into `buffer` and
// returns how many it delivered.
struct image_reader {
  void (*start_input)(jpeg_compressor* obj, image_reader* self);
  uint32_t (*get_pixel_rows)(jpeg_compressor* obj, image_reader* self);
  void (*finish_input)(jpeg_compressor* obj, image_reader* self);
  FILE* input;
  sample_rows buffer;
  uint32_t buffer_height;
};

// Up to 256 colors in red, green, blue order.
struct image_palette {
  int32_t size;
  uint8_t rgb[256][3];
};

// An image writer is created after jpeg_start_decompress; the caller reads
// rows into `buffer` (buffer_height rows of width x output_channels
// samples) and hands them to put_pixel_rows. The writer writes a width x
// height image: the decompressor's output size, unless set_writer_size
// gives another (the image turned by its Exif orientation). Quantized output is written
// with `palette`: if the caller leaves it empty, start_output takes the
// decompressor's colormap.
struct image_writer {
  void (*start_output)(jpeg_decompressor* obj, image_writer* self);
  void (*put_pixel_rows)(jpeg_decompressor* obj, image_writer* self, uint32_t rows);
  void (*finish_output)(jpeg_decompressor* obj, image_writer* self);
  FILE* output;
  uint32_t width;
  uint32_t height;
  sample_rows buffer;
  uint32_t buffer_height;
  image_palette palette;
  // Set by a caller that converts the decompressor's rows to B G R X itself
  // (CMYK output, or three plain RGB components) and points `buffer` at rows
  // of width x 4 bytes.
  bool bgrx_rows;
};

// What the decompressor's output rows hold, as far as a file writer cares.
enum class pixel_kind { gray, bgrx, indexed };

// Classifies the rows a writer receives (from the started decompressor, or
// B G R X when the caller converts them); raises image_bad_color_space (with
// `format` as the text) for output no image file here can hold.
pixel_kind output_pixel_kind(jpeg_decompressor* obj, const image_writer* writer,
                             const char* format);

// Fills `palette` from the decompressor's colormap, reading its rows in the
// byte order of the output color space (gray, B G R X, or Y Cb Cr).
void palette_from_colormap(jpeg_decompressor* obj, image_palette* palette);

// Builds obj->colormap from `palette` in the byte order of the output color
// space (Y Cb Cr rows for CS_YCC output, gray for CS_GRAY, B G R X for CS_RGB).
void install_colormap(jpeg_decompressor* obj, const image_palette* palette);

// True when every palette entry is a shade of gray.
bool palette_is_gray(const image_palette* palette);

// The 256 shades of gray in order, the palette of a gray image written as
// 8-bit indexes.
void set_gray_ramp(image_palette* palette);

// Allocates a zeroed module record of type T from the per-image pool.
template <class T, class Obj>
T* new_image_module(Obj* obj) {
  void* memory = image_alloc_small<unsigned char>(obj, POOL_PER_IMAGE, sizeof(T));
  return new (memory) T{};
}

// Sets the writer's size to the decompressor's output size and gives it a
// buffer of one row of width x output_channels samples.
void allocate_writer_buffer(jpeg_decompressor* obj, image_writer* writer);
// Before start_output: the writer writes a width x height image instead,
// with a buffer for rows of the new width.
void set_writer_size(jpeg_decompressor* obj, image_writer* writer, uint32_t width, uint32_t height);

// The rows of a whole image, obtained as the file supplies them: a header
// that announces a huge image costs memory only for rows that arrive.
struct image_rows {
  sample_rows rows;  // null until the row is first used
  uint32_t width_samples;
  uint32_t height;
  sample_rows spare;  // rows obtained in a batch and not handed out yet
  uint32_t spare_left;
};
void start_image_rows(jpeg_object_header* obj, image_rows* store, uint32_t width_samples,
                      uint32_t height);
sample_row image_row(jpeg_object_header* obj, image_rows* store, uint32_t y);

// Checked byte input: every routine raises image_premature_end at the end
// of the file or image_read_failed on a stream error, so no reader ever uses
// bytes it did not get.
template <class Obj>
int read_byte(Obj* obj, FILE* in);
void read_bytes(jpeg_object_header* obj, FILE* in, uint8_t* data, size_t count);
void skip_bytes(jpeg_object_header* obj, FILE* in, uint32_t count);
uint32_t read_le16(jpeg_object_header* obj, FILE* in);
uint32_t read_le32(jpeg_object_header* obj, FILE* in);

// Checked byte output: raises image_write_failed when the stream fails.
void write_bytes(jpeg_object_header* obj, FILE* out, const void* data, size_t count);
void put_le16(uint8_t* at, uint32_t value);
void put_le32(uint8_t* at, uint32_t value);

// Raises image_empty or image_too_large unless 1 <= width, height <= MAX_DIMENSION.
void check_image_size(jpeg_object_header* obj, uint64_t width, uint64_t height);

// ---- inline parts ----

int read_byte_checked(jpeg_object_header* obj, FILE* in);

template <class Obj>
int read_byte(Obj* obj, FILE* in) {
  return read_byte_checked(object_header(obj), in);
}

}  // namespace tessera
