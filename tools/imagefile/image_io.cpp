// Shared pieces of the image-file code: add-on messages, checked stream
// access, output classification and palette conversion.
#include "imagefile/image_io.h"

#include <cstdlib>
#include <cstring>

namespace tessera {
namespace {

// Indexed by code - kFirstImageMessage; the handler composes from it.
constexpr const char* kImageMessages[] = {
#define TESSERA_IMAGE_MESSAGE_TEXT(code, name, text) text,
    TESSERA_IMAGE_MESSAGES(TESSERA_IMAGE_MESSAGE_TEXT)
#undef TESSERA_IMAGE_MESSAGE_TEXT
};

// A message is found by its code minus kFirstImageMessage, so the table needs one text for each
// code from 1000 to 1034, which makes 35. A message added to the list without moving
// kLastImageMessage stops the build here.
static_assert(sizeof(kImageMessages) / sizeof(kImageMessages[0]) ==
                  kLastImageMessage - kFirstImageMessage + 1,
              "image message codes are consecutive");

// Rounds to the nearest sample by adding a half before the cast cuts the fraction: 84.97 gives 85.
// The limits are tested first because converting an out-of-range double to uint8_t is undefined.
uint8_t clamp_sample(double v) {
  if (v <= 0.0) return 0;
  if (v >= 255.0) return 255;
  return static_cast<uint8_t>(v + 0.5);
}

// The JFIF conversions, used only on colormap entries (at most 256 colors),
// where clarity matters more than speed.
void rgb_to_ycc(const uint8_t* rgb, uint8_t* ycc) {
  double r = rgb[0], g = rgb[1], b = rgb[2];
  // The luma weights add up to 1 and each chroma row's weights to 0, so a gray entry keeps its
  // value and gets 128 for both chroma samples. Pure red (255, 0, 0) gives Y 76, Cb 85 and Cr
  // 255.5, which clamp_sample holds at 255.
  ycc[0] = clamp_sample(0.299 * r + 0.587 * g + 0.114 * b);
  ycc[1] = clamp_sample(-0.168736 * r - 0.331264 * g + 0.5 * b + 128.0);
  ycc[2] = clamp_sample(0.5 * r - 0.418688 * g - 0.081312 * b + 128.0);
}

void ycc_to_rgb(const uint8_t* ycc, uint8_t* rgb) {
  // Chroma is stored with an offset of 128, taken off here before scaling. The round trip can lose
  // a step: red stored as (76, 85, 255) comes back as (254, 0, 0).
  double y = ycc[0], cb = ycc[1] - 128.0, cr = ycc[2] - 128.0;
  rgb[0] = clamp_sample(y + 1.402 * cr);
  rgb[1] = clamp_sample(y - 0.344136 * cb - 0.714136 * cr);
  rgb[2] = clamp_sample(y + 1.772 * cb);
}

}  // namespace

void install_image_messages(jpeg_error_handler* handler) {
  // The handler keeps a pointer to the static table, and both code bounds are inclusive.
  handler->addon_table = kImageMessages;
  handler->first_addon_code = kFirstImageMessage;
  handler->last_addon_code = kLastImageMessage;
}

void set_image_message(jpeg_object_header* obj, image_msg code,
                       std::initializer_list<int32_t> params) {
  jpeg_error_handler* h = obj->error_handler;
  h->message_code = static_cast<int32_t>(code);
  int32_t* out = h->message_params.i;
  // Nothing here checks the number of values. The templates in the header limit it to eight at
  // compile time, and a direct caller must keep to that as well.
  for (int32_t value : params) *out++ = value;
}

void set_image_message_text(jpeg_object_header* obj, image_msg code, const char* text) {
  jpeg_error_handler* h = obj->error_handler;
  h->message_code = static_cast<int32_t>(code);
  std::strncpy(h->message_params.s, text, sizeof(h->message_params.s) - 1);
  // strncpy adds no terminator when the text fills the space it was given, so the last byte is set
  // by hand.
  h->message_params.s[sizeof(h->message_params.s) - 1] = '\0';
}

void fail_image(jpeg_object_header* obj) {
  obj->error_handler->on_fatal(obj);
  std::abort();
}

int read_byte_checked(jpeg_object_header* obj, FILE* in) {
  // The result is kept as an int so that EOF stays distinct from a byte of 255. EOF stands for
  // both the end of the file and a failed read, and ferror tells them apart.
  int ch = getc(in);
  if (ch == EOF) {
    if (std::ferror(in)) raise_image_error(obj, image_msg::image_read_failed);
    raise_image_error(obj, image_msg::image_premature_end);
  }
  return ch;
}

void read_bytes(jpeg_object_header* obj, FILE* in, uint8_t* data, size_t count) {
  if (count == 0) return;
  if (std::fread(data, 1, count, in) != count) {
    if (std::ferror(in)) raise_image_error(obj, image_msg::image_read_failed);
    raise_image_error(obj, image_msg::image_premature_end);
  }
}

// Reads the bytes and drops them instead of seeking, so it also works on a pipe, and a file that
// ends inside the skipped part is reported at once. Skipping 600 bytes takes reads of 256, 256 and
// 88.
void skip_bytes(jpeg_object_header* obj, FILE* in, uint32_t count) {
  uint8_t scratch[256];
  while (count > 0) {
    uint32_t n = count < sizeof(scratch) ? count : static_cast<uint32_t>(sizeof(scratch));
    read_bytes(obj, in, scratch, n);
    count -= n;
  }
}

uint32_t read_le16(jpeg_object_header* obj, FILE* in) {
  uint8_t b[2];
  read_bytes(obj, in, b, 2);
  // The low byte comes first: 0x34 0x12 gives 0x1234.
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8;
}

uint32_t read_le32(jpeg_object_header* obj, FILE* in) {
  uint8_t b[4];
  read_bytes(obj, in, b, 4);
  // Each byte is widened to unsigned before the shift. As a plain int, a top byte of 128 or more
  // would be shifted into the sign bit.
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

void write_bytes(jpeg_object_header* obj, FILE* out, const void* data, size_t count) {
  // Success here means only that the stream took the bytes. They may still sit in its buffer, so a
  // full disk can show up as late as the final flush.
  if (count != 0 && std::fwrite(data, 1, count, out) != count)
    raise_image_error(obj, image_msg::image_write_failed);
}

void put_le16(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

void put_le32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; i++) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

void check_image_size(jpeg_object_header* obj, uint64_t width, uint64_t height) {
  if (width == 0 || height == 0) raise_image_error(obj, image_msg::image_empty);
  if (width > MAX_DIMENSION || height > MAX_DIMENSION) {
    // Message parameters are int32_t, so a larger 64-bit size is reported as INT32_MAX and does
    // not turn into a negative or unrelated number.
    auto clip = [](uint64_t v) { return static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : v); };
    raise_image_error(obj, image_msg::image_too_large, clip(width), clip(height), MAX_DIMENSION);
  }
}

pixel_kind output_pixel_kind(jpeg_decompressor* obj, const image_writer* writer,
                             const char* format) {
  // The order of the tests matters. Rows converted by the caller no longer match the
  // decompressor's color space, and quantized rows hold colormap indexes whatever that space is,
  // so both cases are settled before the space is looked at.
  if (writer->bgrx_rows) return pixel_kind::bgrx;
  if (obj->quantize) return pixel_kind::indexed;
  if (obj->output_color_space == CS_GRAY && obj->output_channels == 1) return pixel_kind::gray;
  if (obj->output_color_space == CS_RGB && obj->output_channels == 4) return pixel_kind::bgrx;
  raise_image_error_text(obj, image_msg::image_bad_color_space, format);
  return pixel_kind::gray;
}

void palette_from_colormap(jpeg_decompressor* obj, image_palette* palette) {
  int32_t n = obj->colormap_size;
  // The upper limit protects palette->rgb, which has room for 256 entries.
  if (obj->colormap == nullptr || n < 1 || n > 256)
    raise_image_error(obj, image_msg::gif_needs_colormap);
  palette->size = n;
  // The colormap is stored by component: map[c][i] is component c of color i, while the palette
  // keeps the three components of a color together.
  sample_rows map = obj->colormap;
  for (int32_t i = 0; i < n; i++) {
    uint8_t* rgb = palette->rgb[i];
    switch (obj->output_color_space) {
      case CS_GRAY:
        rgb[0] = rgb[1] = rgb[2] = map[0][i];
        break;
      case CS_RGB:  // rows in pixel byte order: blue, green, red, unused
        rgb[0] = map[2][i];
        rgb[1] = map[1][i];
        rgb[2] = map[0][i];
        break;
      case CS_YCC: {
        uint8_t ycc[3] = {map[0][i], map[1][i], map[2][i]};
        ycc_to_rgb(ycc, rgb);
        break;
      }
      default:
        raise_image_error_text(obj, image_msg::image_bad_color_space, "colormapped");
    }
  }
}

void install_colormap(jpeg_decompressor* obj, const image_palette* palette) {
  // An output space that is neither gray nor RGB is given three Y Cb Cr rows.
  int32_t rows = obj->output_color_space == CS_GRAY ? 1 : obj->output_color_space == CS_RGB ? 4 : 3;
  // Each row has 256 columns even for a smaller palette. Columns from palette->size on are left
  // unset, so readers must stop at colormap_size. The palette's size is not checked here and must
  // not exceed 256.
  sample_rows map = obj->allocator->get_sample_rows(object_header(obj), POOL_PER_IMAGE, 256,
                                                    static_cast<uint32_t>(rows));
  for (int32_t i = 0; i < palette->size; i++) {
    const uint8_t* rgb = palette->rgb[i];
    if (obj->output_color_space == CS_GRAY) {
      uint8_t ycc[3];
      rgb_to_ycc(rgb, ycc);
      // A gray colormap keeps only the luma of each color.
      map[0][i] = ycc[0];
    } else if (obj->output_color_space == CS_RGB) {
      map[0][i] = rgb[2];
      map[1][i] = rgb[1];
      map[2][i] = rgb[0];
      map[3][i] = 0;
    } else {
      uint8_t ycc[3];
      rgb_to_ycc(rgb, ycc);
      for (int c = 0; c < 3; c++) map[c][i] = ycc[c];
    }
  }
  obj->colormap = map;
  obj->colormap_size = palette->size;
}

// Stops at the first entry whose components differ. An empty palette counts as gray.
bool palette_is_gray(const image_palette* palette) {
  for (int32_t i = 0; i < palette->size; i++) {
    const uint8_t* c = palette->rgb[i];
    if (c[0] != c[1] || c[1] != c[2]) return false;
  }
  return true;
}

void set_gray_ramp(image_palette* palette) {
  palette->size = 256;
  for (int i = 0; i < 256; i++)
    palette->rgb[i][0] = palette->rgb[i][1] = palette->rgb[i][2] = static_cast<uint8_t>(i);
}

// Allocates only the table of row pointers. The null entries are what tells image_row that a row
// has no memory yet, so this must run before the first image_row call on the store.
void start_image_rows(jpeg_object_header* obj, image_rows* store, uint32_t width_samples,
                      uint32_t height) {
  store->rows = image_alloc_large<sample_row>(obj, POOL_PER_IMAGE, height);
  for (uint32_t y = 0; y < height; y++) store->rows[y] = nullptr;
  store->width_samples = width_samples;
  store->height = height;
  store->spare = nullptr;
  store->spare_left = 0;
}

// Hands out a row's memory on first use and the same pointer afterwards, so rows may be asked for
// in any order, such as bottom up. y must be below the store's height, as it is not checked.
sample_row image_row(jpeg_object_header* obj, image_rows* store, uint32_t y) {
  if (store->rows[y] == nullptr) {
    if (store->spare_left == 0) {
      // Batches keep the allocator's per-block overhead small.
      constexpr uint32_t kBatch = 32;
      // For an image 100 rows high, the first new row obtains 32 rows and the 33rd new row obtains
      // the next 32. An image of 10 rows gets a single batch of 10.
      store->spare_left = store->height < kBatch ? store->height : kBatch;
      store->spare = obj->allocator->get_sample_rows(obj, POOL_PER_IMAGE, store->width_samples,
                                                     store->spare_left);
    }
    store->rows[y] = *store->spare++;
    store->spare_left--;
  }
  return store->rows[y];
}

void set_writer_size(jpeg_decompressor* obj, image_writer* writer, uint32_t width,
                     uint32_t height) {
  writer->width = width;
  writer->height = height;
  // The product is formed in 64 bits and checked before it is narrowed for the allocator. A
  // wrapped value would give a buffer shorter than the rows put into it.
  uint64_t samples = static_cast<uint64_t>(width) *
                     static_cast<uint64_t>(obj->output_channels > 0 ? obj->output_channels : 1);
  if (samples > UINT32_MAX)
    raise_image_error(obj, image_msg::image_too_large, static_cast<int32_t>(width),
                      static_cast<int32_t>(height), MAX_DIMENSION);
  writer->buffer = obj->allocator->get_sample_rows(object_header(obj), POOL_PER_IMAGE,
                                                   static_cast<uint32_t>(samples), 1);
  writer->buffer_height = 1;
}

void allocate_writer_buffer(jpeg_decompressor* obj, image_writer* writer) {
  set_writer_size(obj, writer, obj->output_width, obj->output_height);
}

}  // namespace tessera
