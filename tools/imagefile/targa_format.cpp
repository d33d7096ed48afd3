// Targa reading (types 1, 2, 3 and their run-length forms 9, 10, 11; 8, 15,
// 16, 24 and 32 bits) into a whole-image buffer, and top-down writing.
#include "imagefile/targa_format.h"

namespace tessera {
namespace {

// Decodes a Targa file in one go and hands out its rows afterwards, because a file may store its
// rows bottom-up while the compressor wants them from the top. start_targa_input parses the header
// and color map, then pulls pixels through read_pixel and places each at its final position in
// whole_image; get_targa_rows only moves a pointer along those rows. The writer needs no such
// buffer: it marks the file as top-down, writes header and color map in start_targa_output, and
// sends each row out as it arrives.
constexpr int kHeaderSize = 18;
constexpr int kTypeMapped = 1;
constexpr int kTypeTrueColor = 2;
constexpr int kTypeGray = 3;
// Added to a base type to mark its run-length form: type 10 is 8 + 2, run-length true color.
constexpr int kRunLengthFlag = 8;
constexpr uint8_t kTopDown = 0x20;
constexpr uint8_t kRightToLeft = 0x10;
constexpr uint8_t kInterleaveMask = 0xC0;

// Five bits widened to eight with the top bits repeated, so 31 becomes 255.
uint8_t widen5(uint32_t v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); }

// A pixel of 2, 3 or 4 bytes in file order (blue first) as R, G, B.
void decode_color(const uint8_t* p, int bytes, uint8_t* rgb) {
  // Two little-endian bytes hold five bits each of red, green and blue below an unused top bit:
  // 0x00 0x7C is 0x7C00, so red is 31 and widens to 255. In the longer forms a fourth byte is
  // ignored.
  if (bytes == 2) {
    uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
    rgb[0] = widen5((v >> 10) & 31);
    rgb[1] = widen5((v >> 5) & 31);
    rgb[2] = widen5(v & 31);
  } else {
    rgb[0] = p[2];
    rgb[1] = p[1];
    rgb[2] = p[0];
  }
}

struct targa_source : image_reader {
  image_rows whole_image;
  uint32_t next_row;
  uint32_t height;
  // Run-length state, carried across rows since runs may span them.
  int run_left;
  // Pixels still to be read singly from the current packet. At most one of the two counters is
  // above zero, since a new packet is started only when both have run out.
  int literal_left;
  uint8_t run_pixel[4];
};

// Next pixel's bytes, unpacking run-length packets when `rle`.
void read_pixel(jpeg_object_header* h, targa_source* src, bool rle, int bytes, uint8_t* pixel) {
  if (!rle) {
    read_bytes(h, src->input, pixel, static_cast<size_t>(bytes));
    return;
  }
  if (src->run_left == 0 && src->literal_left == 0) {
    int packet = read_byte(h, src->input);
    // The low seven bits hold the count less one: 0x83 is a run of 4 copies of the next pixel,
    // 0x03 is 4 separate pixels.
    int count = (packet & 0x7F) + 1;
    if (packet & 0x80) {
      // The repeated pixel is stored once in the file, so it is kept in run_pixel for the calls
      // that use up the run.
      read_bytes(h, src->input, src->run_pixel, static_cast<size_t>(bytes));
      src->run_left = count;
    } else {
      src->literal_left = count;
    }
  }
  if (src->run_left > 0) {
    src->run_left--;
    for (int i = 0; i < bytes; i++) pixel[i] = src->run_pixel[i];
  } else {
    src->literal_left--;
    read_bytes(h, src->input, pixel, static_cast<size_t>(bytes));
  }
}

void start_targa_input(jpeg_compressor* obj, image_reader* self) {
  targa_source* src = static_cast<targa_source*>(self);
  jpeg_object_header* h = object_header(obj);
  FILE* in = src->input;
  uint8_t header[kHeaderSize];
  read_bytes(h, in, header, kHeaderSize);
  int id_length = header[0];
  int map_type = header[1];
  int type = header[2];
  uint32_t map_first = header[3] | static_cast<uint32_t>(header[4]) << 8;
  uint32_t map_length = header[5] | static_cast<uint32_t>(header[6]) << 8;
  int map_bits = header[7];
  uint32_t width = header[12] | static_cast<uint32_t>(header[13]) << 8;
  uint32_t height = header[14] | static_cast<uint32_t>(header[15]) << 8;
  int pixel_bits = header[16];
  uint8_t descriptor = header[17];

  int base_type = type & ~kRunLengthFlag;
  bool rle = (type & kRunLengthFlag) != 0;
  // The mask rejects type bits other than the run-length flag and the low two; the range test then
  // rejects base type 0, which also covers type 8.
  if ((type & ~(kRunLengthFlag | 3)) != 0 || base_type < kTypeMapped || base_type > kTypeGray)
    raise_image_error(obj, image_msg::tga_bad_type, type);
  // Mapped and gray images must have 8 bits, so that the first byte of a pixel is the whole index
  // or gray value.
  bool depth_ok = base_type == kTypeTrueColor ? (pixel_bits == 15 || pixel_bits == 16 ||
                                                 pixel_bits == 24 || pixel_bits == 32)
                                              : pixel_bits == 8;
  if (!depth_ok) {
    raise_image_error(obj, image_msg::tga_bad_depth, pixel_bits, type);
    return;
  }
  if (descriptor & kInterleaveMask) raise_image_error(obj, image_msg::tga_interlaced);
  if (map_type > 1)
    raise_image_error(obj, image_msg::tga_bad_colormap, map_type, map_length, map_bits);
  // Zero marks an entry size that is not supported; it matters only when the file says it has a
  // color map.
  int map_bytes = (map_bits == 15 || map_bits == 16) ? 2
                  : map_bits == 24                   ? 3
                  : map_bits == 32                   ? 4
                                                     : 0;
  if (map_type == 1 && map_bytes == 0)
    raise_image_error(obj, image_msg::tga_bad_colormap, map_type, map_length, map_bits);
  // A mapped image needs a color map of 1 to 256 entries, as many as a one-byte index can tell
  // apart.
  if (base_type == kTypeMapped && (map_type != 1 || map_length == 0 || map_length > 256))
    raise_image_error(obj, image_msg::tga_bad_colormap, map_type, map_length, map_bits);
  check_image_size(h, width, height);
  // The identification field lies between the header and the color map, so it has to be passed
  // over before either the map or the pixels can be read.
  skip_bytes(h, in, static_cast<uint32_t>(id_length));

  image_palette palette{};
  if (map_type == 1) {
    if (base_type == kTypeMapped) {
      palette.size = static_cast<int32_t>(map_length);
      for (uint32_t i = 0; i < map_length; i++) {
        uint8_t entry[4];
        read_bytes(h, in, entry, static_cast<size_t>(map_bytes));
        decode_color(entry, map_bytes, palette.rgb[i]);
      }
    } else {
      // True-color and gray files may carry a color map as well; it is skipped to reach the
      // pixels.
      skip_bytes(h, in, map_length * static_cast<uint32_t>(map_bytes));
    }
  }
  trace_image(obj, 1, image_msg::trace_tga, width, height, pixel_bits, type);

  // A mapped image with an all-gray palette is passed on as one gray channel, which spares the
  // compressor the color components.
  bool gray = base_type == kTypeGray || (base_type == kTypeMapped && palette_is_gray(&palette));
  int channels = gray ? 1 : 4;
  obj->image_width = width;
  obj->image_height = height;
  obj->input_color_space = gray ? CS_GRAY : CS_RGB;
  obj->input_channels = channels;

  // At most four bytes a pixel after the depth check above.
  const int bytes = pixel_bits > 24 ? 4 : (pixel_bits + 7) / 8;
  start_image_rows(h, &src->whole_image, width * static_cast<uint32_t>(channels), height);
  bool top_down = (descriptor & kTopDown) != 0;
  bool right_to_left = (descriptor & kRightToLeft) != 0;
  for (uint32_t r = 0; r < height; r++) {
    // Rows are filed by their place in the picture: in a bottom-up file of height 100 the first
    // stored row goes to row 99.
    sample_t* row = image_row(h, &src->whole_image, top_down ? r : height - 1 - r);
    for (uint32_t i = 0; i < width; i++) {
      uint32_t x = right_to_left ? width - 1 - i : i;
      uint8_t pixel[4];
      read_pixel(h, src, rle, bytes, pixel);
      uint8_t rgb[3];
      if (base_type == kTypeGray) {
        row[x] = pixel[0];
        continue;
      }
      if (base_type == kTypeMapped) {
        uint32_t index = pixel[0];
        // Indexes count from map_first: with map_first 16 and 4 entries, 16 to 19 are valid and
        // use palette slots 0 to 3. The first test keeps the unsigned subtraction from wrapping.
        if (index < map_first || index - map_first >= map_length)
          raise_image_error(obj, image_msg::bad_color_index, index, map_first + map_length);
        const uint8_t* c = palette.rgb[index - map_first];
        rgb[0] = c[0];
        rgb[1] = c[1];
        rgb[2] = c[2];
      } else {
        decode_color(pixel, bytes, rgb);
      }
      if (gray) {
        row[x] = rgb[0];
      } else {
        // The compressor's color layout is B, G, R and a filler byte, here set to zero.
        sample_t* out = row + 4 * x;
        out[0] = rgb[2];
        out[1] = rgb[1];
        out[2] = rgb[0];
        out[3] = 0;
      }
    }
  }
  src->height = height;
  src->next_row = 0;
  src->buffer_height = 1;
}

uint32_t get_targa_rows(jpeg_compressor* obj, image_reader* self) {
  targa_source* src = static_cast<targa_source*>(self);
  if (src->next_row >= src->height) raise_image_error(obj, image_msg::image_premature_end);
  // The buffer is pointed at the stored row, so no samples are copied.
  src->buffer = src->whole_image.rows + src->next_row++;
  return 1;
}

void finish_targa_input(jpeg_compressor*, image_reader*) {}

struct targa_dest : image_writer {
  pixel_kind kind;
  uint8_t* row;
};

void start_targa_output(jpeg_decompressor* obj, image_writer* self) {
  targa_dest* dest = static_cast<targa_dest*>(self);
  dest->kind = output_pixel_kind(obj, self, "Targa");
  // A palette already filled in is kept; otherwise the decompressor's colormap supplies it.
  if (dest->kind == pixel_kind::indexed && dest->palette.size == 0)
    palette_from_colormap(obj, &dest->palette);
  dest->row = image_alloc_large<uint8_t>(obj, POOL_PER_IMAGE, static_cast<size_t>(self->width) * 3);
  uint8_t header[kHeaderSize] = {};
  bool mapped = dest->kind == pixel_kind::indexed;
  header[1] = mapped ? 1 : 0;
  header[2] = static_cast<uint8_t>(mapped                           ? kTypeMapped
                                   : dest->kind == pixel_kind::gray ? kTypeGray
                                                                    : kTypeTrueColor);
  if (mapped) {
    // The first-entry field before the length stays zero, so pixel values index the map directly.
    put_le16(header + 5, static_cast<uint32_t>(dest->palette.size));
    header[7] = 24;
  }
  put_le16(header + 12, self->width);
  put_le16(header + 14, self->height);
  header[16] = dest->kind == pixel_kind::bgrx ? 24 : 8;
  // Marks the first stored row as the top one, which lets put_targa_rows write rows in the order
  // they are decoded.
  header[17] = kTopDown;
  write_bytes(object_header(obj), dest->output, header, kHeaderSize);
  if (mapped) {
    uint8_t map[256 * 3];
    for (int32_t i = 0; i < dest->palette.size; i++) {
      // Map entries are stored blue first, the reverse of the palette's R, G, B.
      map[3 * i] = dest->palette.rgb[i][2];
      map[3 * i + 1] = dest->palette.rgb[i][1];
      map[3 * i + 2] = dest->palette.rgb[i][0];
    }
    write_bytes(object_header(obj), dest->output, map, static_cast<size_t>(dest->palette.size) * 3);
  }
}

void put_targa_rows(jpeg_decompressor* obj, image_writer* self, uint32_t rows) {
  targa_dest* dest = static_cast<targa_dest*>(self);
  uint32_t width = self->width;
  for (uint32_t r = 0; r < rows; r++) {
    const sample_t* in = dest->buffer[r];
    if (dest->kind == pixel_kind::bgrx) {
      uint8_t* out = dest->row;
      // The decoder's color order already matches the file's, so only the fourth byte of each
      // pixel is dropped.
      for (uint32_t x = 0; x < width; x++, in += 4, out += 3) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
      }
      write_bytes(object_header(obj), dest->output, dest->row, static_cast<size_t>(width) * 3);
    } else {
      // Gray values and palette indexes are one byte each and go out unchanged from the decoder's
      // buffer.
      write_bytes(object_header(obj), dest->output, in, width);
    }
  }
}

void finish_targa_output(jpeg_decompressor* obj, image_writer* self) {
  // The flush forces out buffered data, so that a full disk, for example, is reported here and not
  // lost.
  if (std::fflush(self->output) != 0 || std::ferror(self->output))
    raise_image_error(obj, image_msg::image_write_failed);
}

}  // namespace

image_reader* create_targa_reader(jpeg_compressor* obj, FILE* in) {
  targa_source* src = new_image_module<targa_source>(obj);
  src->start_input = start_targa_input;
  src->get_pixel_rows = get_targa_rows;
  src->finish_input = finish_targa_input;
  src->input = in;
  return src;
}

// The file and callbacks are only recorded here; the header is written when start_output runs.
image_writer* create_targa_writer(jpeg_decompressor* obj, FILE* out) {
  targa_dest* dest = new_image_module<targa_dest>(obj);
  dest->start_output = start_targa_output;
  dest->put_pixel_rows = put_targa_rows;
  dest->finish_output = finish_targa_output;
  dest->output = out;
  allocate_writer_buffer(obj, dest);
  return dest;
}

}  // namespace tessera
