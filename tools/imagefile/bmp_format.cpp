// BMP reading and writing. Rows are stored bottom-up in most files, so both
// directions keep the whole image in per-image memory.
#include "imagefile/bmp_format.h"

#include <cstring>

namespace tessera {
namespace {

// Moves pictures between BMP files and sample rows through two sets of callbacks. For input, the
// start step parses the headers and palette and decodes the whole picture into whole_image, top
// row first; the get step then hands out one row per call. For output, rows are converted and
// padded into whole_image as they arrive, and nothing reaches the file until the finish step
// writes headers, palette and rows, bottom row first. The start step must therefore run before
// rows move. Code after each check relies on raise_image_error not returning.
constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kCoreHeaderSize = 12;  // OS/2 1.x
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kCompressionNone = 0;
constexpr uint32_t kCompressionBitfields = 3;

// Bytes in one stored row, rounded up to a multiple of 4. Five pixels take 15 bytes at 24 bits,
// giving 16, and 5 bytes at 8 bits, giving 8. The product is formed in 64 bits so that it cannot
// wrap before the division.
uint32_t row_stride(uint32_t width, uint32_t bits) {
  return static_cast<uint32_t>((static_cast<uint64_t>(width) * bits / 8 + 3) & ~uint64_t{3});
}

struct bmp_source : image_reader {
  // Decoded rows, top row first whatever the order in the file.
  image_rows whole_image;
  uint32_t next_row;
  uint32_t height;
};

// What the file and info headers say, checked.
struct bmp_header {
  uint32_t width = 0, height = 0;
  bool top_down = false;
  uint32_t bits = 0;
  uint32_t colors_used = 0;
  uint32_t entry_size = 4;  // bytes per palette entry
  uint32_t data_offset = 0;
  // Compared with data_offset to find the gap before the pixels, so a step that reads more must
  // add to it.
  uint32_t consumed = 0;  // bytes read so far
};

bmp_header read_bmp_header(jpeg_compressor* obj, FILE* in) {
  jpeg_object_header* h = object_header(obj);
  bmp_header out;
  uint8_t magic[2];
  read_bytes(h, in, magic, 2);
  if (magic[0] != 'B' || magic[1] != 'M') raise_image_error(obj, image_msg::bmp_not_bmp);
  read_le32(h, in);  // file size: unreliable in the wild, not needed
  read_le32(h, in);  // reserved
  out.data_offset = read_le32(h, in);
  uint32_t header_size = read_le32(h, in);
  int64_t width = 0;
  int64_t height = 0;
  uint32_t planes = 0;
  uint32_t compression = kCompressionNone;
  // Counts the whole header in advance, so each branch must read or skip exactly header_size
  // bytes, less the 4 of the size field itself. A size large enough to wrap this sum is rejected
  // below.
  out.consumed = kFileHeaderSize + header_size;
  if (header_size == kCoreHeaderSize) {
    width = read_le16(h, in);
    height = read_le16(h, in);
    planes = read_le16(h, in);
    out.bits = read_le16(h, in);
    out.entry_size = 3;
  } else if (header_size >= kInfoHeaderSize && header_size <= 124) {
    width = static_cast<int32_t>(read_le32(h, in));
    // Signed, because a negative height marks rows stored top-down. Holding it in 64 bits makes
    // the negation below exact even for -2147483648.
    height = static_cast<int32_t>(read_le32(h, in));
    planes = read_le16(h, in);
    out.bits = read_le16(h, in);
    compression = read_le32(h, in);
    read_le32(h, in);  // image size
    read_le32(h, in);  // horizontal resolution
    read_le32(h, in);  // vertical resolution
    out.colors_used = read_le32(h, in);
    read_le32(h, in);  // important colors
    uint32_t masks[3] = {0, 0, 0};
    uint32_t extra = header_size - kInfoHeaderSize;
    if (compression == kCompressionBitfields && header_size == kInfoHeaderSize) {
      extra = 12;  // the masks follow the short header
      out.consumed += 12;
    }
    // Longer headers carry the masks in their first 12 extra bytes: a 108-byte header has 68
    // extra, 12 read here and 56 skipped.
    if (extra >= 12) {
      for (uint32_t& m : masks) m = read_le32(h, in);
      extra -= 12;
    }
    skip_bytes(h, in, extra);
    // Bit fields are accepted when they describe the plain B, G, R, X layout.
    if (compression == kCompressionBitfields && out.bits == 32 && masks[0] == 0x00FF0000u &&
        masks[1] == 0x0000FF00u && masks[2] == 0x000000FFu)
      compression = kCompressionNone;
  } else {
    raise_image_error(obj, image_msg::bmp_bad_header, static_cast<int32_t>(header_size));
  }
  if (planes != 1) raise_image_error(obj, image_msg::bmp_bad_planes, static_cast<int32_t>(planes));
  if (out.bits != 8 && out.bits != 24 && out.bits != 32)
    raise_image_error(obj, image_msg::bmp_bad_depth, static_cast<int32_t>(out.bits));
  // Bit fields in the plain 32-bit layout have become kCompressionNone by now, so other mask
  // layouts and run-length data stop here.
  if (compression != kCompressionNone)
    raise_image_error(obj, image_msg::bmp_compressed, static_cast<int32_t>(compression));
  out.top_down = height < 0;
  if (out.top_down) height = -height;
  // Must come before the unsigned casts, which would turn a negative width into a huge one.
  if (width < 0) raise_image_error(obj, image_msg::image_empty);
  check_image_size(h, static_cast<uint64_t>(width), static_cast<uint64_t>(height));
  out.width = static_cast<uint32_t>(width);
  out.height = static_cast<uint32_t>(height);
  return out;
}

// The colormap of an 8-bit file (B, G, R entries of 3 or 4 bytes).
void read_bmp_palette(jpeg_compressor* obj, FILE* in, bmp_header& header, image_palette* palette) {
  uint32_t entries = header.colors_used == 0 ? 256 : header.colors_used;
  if (entries > 256)
    raise_image_error(obj, image_msg::bmp_bad_colormap, static_cast<int32_t>(header.colors_used));
  palette->size = static_cast<int32_t>(entries);
  for (uint32_t i = 0; i < entries; i++) {
    uint8_t entry[4];
    // entry[3] is never used: it is filler in 4-byte entries and stays unset for 3-byte ones.
    read_bytes(object_header(obj), in, entry, header.entry_size);
    palette->rgb[i][0] = entry[2];
    palette->rgb[i][1] = entry[1];
    palette->rgb[i][2] = entry[0];
  }
  header.consumed += entries * header.entry_size;
}

// One 8-bit row through the colormap: gray bytes, or B, G, R, 0.
void map_bmp_row(jpeg_compressor* obj, const uint8_t* in, uint32_t width,
                 const image_palette& palette, bool gray, sample_t* out) {
  for (uint32_t x = 0; x < width; x++) {
    int index = in[x];
    // The palette may hold fewer than 256 colors. With 16 entries, pixel bytes 16 to 255 are
    // refused.
    if (index >= palette.size)
      raise_image_error(obj, image_msg::bad_color_index, index, palette.size);
    const uint8_t* c = palette.rgb[index];
    if (gray) {
      out[x] = c[0];
    } else {
      out[4 * x] = c[2];
      out[4 * x + 1] = c[1];
      out[4 * x + 2] = c[0];
      out[4 * x + 3] = 0;
    }
  }
}

void start_bmp_input(jpeg_compressor* obj, image_reader* self) {
  bmp_source* src = static_cast<bmp_source*>(self);
  jpeg_object_header* h = object_header(obj);
  FILE* in = src->input;
  bmp_header header = read_bmp_header(obj, in);
  const uint32_t w = header.width, rows = header.height;
  image_palette palette{};
  if (header.bits == 8) read_bmp_palette(obj, in, header, &palette);
  // Pixels cannot begin inside the headers or palette already read. The check also keeps the
  // unsigned subtraction below from wrapping.
  if (header.data_offset < header.consumed)
    raise_image_error(obj, image_msg::bmp_bad_offset, static_cast<int32_t>(header.data_offset));
  // The gap can hold the palette of a 24-bit or 32-bit file, which is not read above.
  skip_bytes(h, in, header.data_offset - header.consumed);
  trace_image(obj, 1, image_msg::trace_bmp, w, rows, header.bits);

  // A gray palette gives one sample per pixel instead of four. Its entries may be in any order,
  // since map_bmp_row still looks up each index.
  bool gray = header.bits == 8 && palette_is_gray(&palette);
  int channels = gray ? 1 : 4;
  obj->image_width = w;
  obj->image_height = rows;
  obj->input_color_space = gray ? CS_GRAY : CS_RGB;
  obj->input_channels = channels;

  // Rows come bottom-up unless the height was negative: the whole image is
  // read here, each row put in its place.
  uint32_t stride = row_stride(w, header.bits);
  // Room for the padding too: it has to be read with the pixels, or the next row would start at
  // the wrong byte.
  uint8_t* file_row = image_alloc_large<uint8_t>(obj, POOL_PER_IMAGE, stride);
  const pixel_row_fn to_bgrx = header.bits == 24 ? tessera_bgr_to_bgrx : tessera_bgra_to_bgrx;
  start_image_rows(h, &src->whole_image, w * static_cast<uint32_t>(channels), rows);
  for (uint32_t r = 0; r < rows; r++) {
    read_bytes(h, in, file_row, stride);
    // In a bottom-up file of 100 rows, the first row read goes to row 99 and the last to row 0.
    sample_t* out = image_row(h, &src->whole_image, header.top_down ? r : rows - 1 - r);
    if (header.bits == 8)
      map_bmp_row(obj, file_row, w, palette, gray, out);
    else
      to_bgrx(file_row, out, w);
  }
  src->height = rows;
  src->next_row = 0;
  src->buffer_height = 1;
}

// Points buffer at the next row pointer in whole_image, so no samples are copied. A call after the
// last row raises an error.
uint32_t get_bmp_rows(jpeg_compressor* obj, image_reader* self) {
  bmp_source* src = static_cast<bmp_source*>(self);
  if (src->next_row >= src->height) raise_image_error(obj, image_msg::image_premature_end);
  src->buffer = src->whole_image.rows + src->next_row++;
  return 1;
}

void finish_bmp_input(jpeg_compressor*, image_reader*) {}

struct bmp_dest : image_writer {
  pixel_kind kind;
  uint32_t bits;
  uint32_t stride;
  sample_rows whole_image;  // rows as stored in the file, top row first
  uint32_t next_row;
  pixel_row_fn bgrx_to_bgr;
};

void start_bmp_output(jpeg_decompressor* obj, image_writer* self) {
  bmp_dest* dest = static_cast<bmp_dest*>(self);
  dest->kind = output_pixel_kind(obj, self, "BMP");
  // A palette that is already filled in is kept; only an empty one is taken from the decompressor.
  if (dest->kind == pixel_kind::indexed && dest->palette.size == 0)
    palette_from_colormap(obj, &dest->palette);
  // Gray samples are stored as palette indexes, so the file needs a palette that maps each index
  // to its gray level.
  if (dest->kind == pixel_kind::gray) set_gray_ramp(&dest->palette);
  dest->bits = dest->kind == pixel_kind::bgrx ? 24 : 8;
  dest->stride = row_stride(self->width, dest->bits);
  uint64_t image_bytes = static_cast<uint64_t>(dest->stride) * self->height;
  // The file size field has 32 bits. Headers and palette add at most 14 + 40 + 1024 = 1078 bytes,
  // so holding back 2048 keeps the total in finish_bmp_output from wrapping.
  if (image_bytes > UINT32_MAX - 2048) raise_image_error(obj, image_msg::bmp_too_large);
  dest->whole_image = obj->allocator->get_sample_rows(object_header(obj), POOL_PER_IMAGE,
                                                      dest->stride, self->height);
  dest->next_row = 0;
  dest->bgrx_to_bgr = tessera_bgrx_to_bgr;
}

// Takes rows from buffer into the next unfilled rows of whole_image. Rows beyond the image height
// are dropped without an error, which keeps next_row inside the allocation.
void put_bmp_rows(jpeg_decompressor*, image_writer* self, uint32_t rows) {
  bmp_dest* dest = static_cast<bmp_dest*>(self);
  uint32_t width = self->width;
  for (uint32_t r = 0; r < rows; r++) {
    if (dest->next_row >= self->height) return;
    const sample_t* in = dest->buffer[r];
    uint8_t* out = dest->whole_image[dest->next_row++];
    if (dest->kind == pixel_kind::bgrx) {
      dest->bgrx_to_bgr(in, out, width);
    } else {
      std::memcpy(out, in, width);
    }
    // Clears the padding so that leftover memory does not reach the file. At 24 bits and width 5,
    // pixels fill bytes 0 to 14 and this zeroes byte 15.
    for (uint32_t pad = (dest->bits / 8) * width; pad < dest->stride; pad++)
      dest->whole_image[dest->next_row - 1][pad] = 0;
  }
}

void finish_bmp_output(jpeg_decompressor* obj, image_writer* self) {
  bmp_dest* dest = static_cast<bmp_dest*>(self);
  jpeg_object_header* h = object_header(obj);
  uint32_t palette_entries = dest->bits == 8 ? 256 : 0;
  // Gives 54 for 24-bit output and 1078 with a palette.
  uint32_t offset = kFileHeaderSize + kInfoHeaderSize + palette_entries * 4;
  uint32_t image_bytes = dest->stride * self->height;
  // Rows the caller never supplied are written black rather than undefined.
  for (uint32_t r = dest->next_row; r < self->height; r++)
    for (uint32_t i = 0; i < dest->stride; i++) dest->whole_image[r][i] = 0;
  uint8_t header[kFileHeaderSize + kInfoHeaderSize] = {};
  header[0] = 'B';
  header[1] = 'M';
  put_le32(header + 2, offset + image_bytes);
  put_le32(header + 10, offset);
  uint8_t* info = header + kFileHeaderSize;
  put_le32(info, kInfoHeaderSize);
  put_le32(info + 4, self->width);
  // A positive height declares bottom-up rows, so it must agree with the reversed loop at the end.
  put_le32(info + 8, self->height);
  put_le16(info + 12, 1);
  put_le16(info + 14, dest->bits);
  put_le32(info + 20, image_bytes);
  // 2835 pixels per meter = 72 dots per inch.
  put_le32(info + 24, 2835);
  put_le32(info + 28, 2835);
  put_le32(info + 32, palette_entries);
  write_bytes(h, dest->output, header, sizeof(header));
  if (palette_entries != 0) {
    // All 256 entries are written even for a smaller palette, because the offset above counts
    // them; the unused ones stay black.
    uint8_t map[256 * 4] = {};
    for (int32_t i = 0; i < dest->palette.size; i++) {
      map[4 * i] = dest->palette.rgb[i][2];
      map[4 * i + 1] = dest->palette.rgb[i][1];
      map[4 * i + 2] = dest->palette.rgb[i][0];
    }
    write_bytes(h, dest->output, map, sizeof(map));
  }
  // Compares before decrementing, so row 0 is still written and the unsigned counter stops there.
  // A height of zero writes no rows.
  for (uint32_t r = self->height; r-- > 0;)
    write_bytes(h, dest->output, dest->whole_image[r], dest->stride);
  // Output is buffered, so a full disk may show up only at the flush; ferror also reports earlier
  // failures.
  if (std::fflush(dest->output) != 0 || std::ferror(dest->output))
    raise_image_error(obj, image_msg::image_write_failed);
}

}  // namespace

// Only stores the stream; reading begins in start_bmp_input, and no function here closes it.
image_reader* create_bmp_reader(jpeg_compressor* obj, FILE* in) {
  bmp_source* src = new_image_module<bmp_source>(obj);
  src->start_input = start_bmp_input;
  src->get_pixel_rows = get_bmp_rows;
  src->finish_input = finish_bmp_input;
  src->input = in;
  return src;
}

image_writer* create_bmp_writer(jpeg_decompressor* obj, FILE* out) {
  bmp_dest* dest = new_image_module<bmp_dest>(obj);
  dest->start_output = start_bmp_output;
  dest->put_pixel_rows = put_bmp_rows;
  dest->finish_output = finish_bmp_output;
  dest->output = out;
  allocate_writer_buffer(obj, dest);
  return dest;
}

}  // namespace tessera
