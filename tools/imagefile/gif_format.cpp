// GIF writing with variable-length LZW codes (up to 12 bits, with a clear
// code whenever the table fills), and reading of GIF color tables.
#include "imagefile/gif_format.h"

#include <cstring>

namespace tessera {
namespace {

constexpr int kMaxCodeBits = 12;
constexpr int32_t kTableSize = 1 << kMaxCodeBits;
// A prime somewhat above the table size keeps the open-addressing probes short.
constexpr int32_t kHashSize = 5003;

void unsupported_gif_input(jpeg_compressor* obj, image_reader*) {
  raise_image_error(obj, image_msg::gif_input);
}
uint32_t no_gif_rows(jpeg_compressor*, image_reader*) { return 0; }
void finish_no_gif(jpeg_compressor*, image_reader*) {}

struct gif_dest : image_writer {
  pixel_kind kind;
  int init_bits;  // the LZW minimum code size + 1
  int code_bits;
  int32_t max_code;  // largest code that fits in code_bits
  int32_t clear_code;
  int32_t next_code;
  int32_t prefix;  // code of the string matched so far, or -1 at the start
  uint32_t bit_buffer;
  int bit_count;
  uint8_t block[256];   // block[0] is the length of the data sub-block
  int32_t* hash_key;    // (prefix << 8 | byte), valid where hash_code != 0
  uint16_t* hash_code;  // 0 = empty slot (real codes are never below clear + 2)
};

int32_t max_code_for(int bits) { return bits == kMaxCodeBits ? kTableSize : (1 << bits) - 1; }

void flush_block(jpeg_decompressor* obj, gif_dest* dest) {
  if (dest->block[0] == 0) return;
  write_bytes(object_header(obj), dest->output, dest->block, dest->block[0] + 1u);
  dest->block[0] = 0;
}

void put_byte(jpeg_decompressor* obj, gif_dest* dest, uint8_t byte) {
  dest->block[++dest->block[0]] = byte;
  if (dest->block[0] == 255) flush_block(obj, dest);
}

// Emits a code at the current width. The width grows once the next code to
// be assigned no longer fits, exactly when a decoder widens its reads.
void put_code(jpeg_decompressor* obj, gif_dest* dest, int32_t code) {
  dest->bit_buffer |= static_cast<uint32_t>(code) << dest->bit_count;
  dest->bit_count += dest->code_bits;
  while (dest->bit_count >= 8) {
    put_byte(obj, dest, static_cast<uint8_t>(dest->bit_buffer));
    dest->bit_buffer >>= 8;
    dest->bit_count -= 8;
  }
  if (dest->next_code > dest->max_code) {
    dest->code_bits++;
    dest->max_code = max_code_for(dest->code_bits);
  }
}

void clear_table(jpeg_decompressor* obj, gif_dest* dest) {
  std::memset(dest->hash_code, 0, sizeof(uint16_t) * kHashSize);
  dest->next_code = dest->clear_code + 2;
  put_code(obj, dest, dest->clear_code);
  dest->code_bits = dest->init_bits;
  dest->max_code = max_code_for(dest->code_bits);
}

void compress_pixel(jpeg_decompressor* obj, gif_dest* dest, int32_t c) {
  if (dest->prefix < 0) {
    dest->prefix = c;
    return;
  }
  int32_t key = dest->prefix << 8 | c;
  int32_t i = (c << (kMaxCodeBits - 8)) + dest->prefix;
  if (i >= kHashSize) i -= kHashSize;
  if (dest->hash_code[i] != 0) {
    if (dest->hash_key[i] == key) {
      dest->prefix = dest->hash_code[i];
      return;
    }
    int32_t step = i == 0 ? 1 : kHashSize - i;
    for (;;) {
      i -= step;
      if (i < 0) i += kHashSize;
      if (dest->hash_code[i] == 0) break;
      if (dest->hash_key[i] == key) {
        dest->prefix = dest->hash_code[i];
        return;
      }
    }
  }
  put_code(obj, dest, dest->prefix);
  if (dest->next_code < kTableSize) {
    dest->hash_code[i] = static_cast<uint16_t>(dest->next_code++);
    dest->hash_key[i] = key;
  } else {
    clear_table(obj, dest);
  }
  dest->prefix = c;
}

void start_gif_output(jpeg_decompressor* obj, image_writer* self) {
  gif_dest* dest = static_cast<gif_dest*>(self);
  dest->kind = output_pixel_kind(obj, self, "GIF");
  if (dest->kind == pixel_kind::bgrx) raise_image_error(obj, image_msg::gif_needs_colormap);
  if (dest->kind == pixel_kind::indexed && dest->palette.size == 0)
    palette_from_colormap(obj, &dest->palette);
  if (dest->kind == pixel_kind::gray) set_gray_ramp(&dest->palette);
  int bits = 1;
  while ((1 << bits) < dest->palette.size) bits++;
  uint8_t header[13] = {'G', 'I', 'F', '8', '7', 'a'};
  put_le16(header + 6, self->width);
  put_le16(header + 8, self->height);
  header[10] = static_cast<uint8_t>(0x80 | (bits - 1) << 4 | (bits - 1));
  jpeg_object_header* h = object_header(obj);
  write_bytes(h, dest->output, header, sizeof(header));
  // The table holds a power of two of entries; the extra ones repeat the
  // last color, so that whoever reads the table finds no colors we never use.
  uint8_t map[256 * 3];
  for (int i = 0; i < (1 << bits); i++)
    std::memcpy(map + 3 * i, dest->palette.rgb[i < dest->palette.size ? i : dest->palette.size - 1],
                3);
  write_bytes(h, dest->output, map, static_cast<size_t>(3) << bits);
  uint8_t image[11] = {','};
  put_le16(image + 5, self->width);
  put_le16(image + 7, self->height);
  int min_code_size = bits < 2 ? 2 : bits;
  image[10] = static_cast<uint8_t>(min_code_size);
  write_bytes(h, dest->output, image, sizeof(image));

  dest->hash_key = image_alloc_large<int32_t>(obj, POOL_PER_IMAGE, kHashSize);
  dest->hash_code = image_alloc_large<uint16_t>(obj, POOL_PER_IMAGE, kHashSize);
  dest->init_bits = min_code_size + 1;
  dest->clear_code = 1 << min_code_size;
  dest->code_bits = dest->init_bits;
  dest->max_code = max_code_for(dest->code_bits);
  dest->bit_buffer = 0;
  dest->bit_count = 0;
  dest->block[0] = 0;
  dest->prefix = -1;
  clear_table(obj, dest);
}

void put_gif_rows(jpeg_decompressor* obj, image_writer* self, uint32_t rows) {
  gif_dest* dest = static_cast<gif_dest*>(self);
  for (uint32_t r = 0; r < rows; r++) {
    const sample_t* row = dest->buffer[r];
    for (uint32_t x = 0; x < self->width; x++) {
      int32_t index = row[x];
      if (index >= dest->palette.size)
        raise_image_error(obj, image_msg::bad_color_index, index, dest->palette.size);
      compress_pixel(obj, dest, index);
    }
  }
}

void finish_gif_output(jpeg_decompressor* obj, image_writer* self) {
  gif_dest* dest = static_cast<gif_dest*>(self);
  if (dest->prefix >= 0) put_code(obj, dest, dest->prefix);
  put_code(obj, dest, dest->clear_code + 1);  // end of information
  if (dest->bit_count > 0) put_byte(obj, dest, static_cast<uint8_t>(dest->bit_buffer));
  flush_block(obj, dest);
  const uint8_t trailer[2] = {0, ';'};
  write_bytes(object_header(obj), dest->output, trailer, 2);
  if (std::fflush(dest->output) != 0 || std::ferror(dest->output))
    raise_image_error(obj, image_msg::image_write_failed);
}

// Reads a color table keeping each color once: tables are padded to a power
// of two, often with repeats of one color.
void read_color_table(jpeg_object_header* obj, FILE* in, int flags, image_palette* palette) {
  int entries = 1 << ((flags & 7) + 1);
  uint8_t table[256 * 3];
  read_bytes(obj, in, table, static_cast<size_t>(entries) * 3);
  palette->size = 0;
  for (int i = 0; i < entries; i++) {
    const uint8_t* c = table + 3 * i;
    bool seen = false;
    for (int32_t j = 0; j < palette->size && !seen; j++)
      seen = std::memcmp(palette->rgb[j], c, 3) == 0;
    if (!seen) std::memcpy(palette->rgb[palette->size++], c, 3);
  }
}

}  // namespace

image_reader* create_gif_reader(jpeg_compressor* obj, FILE* in) {
  image_reader* src = new_image_module<image_reader>(obj);
  src->start_input = unsupported_gif_input;
  src->get_pixel_rows = no_gif_rows;
  src->finish_input = finish_no_gif;
  src->input = in;
  return src;
}

image_writer* create_gif_writer(jpeg_decompressor* obj, FILE* out) {
  gif_dest* dest = new_image_module<gif_dest>(obj);
  dest->start_output = start_gif_output;
  dest->put_pixel_rows = put_gif_rows;
  dest->finish_output = finish_gif_output;
  dest->output = out;
  allocate_writer_buffer(obj, dest);
  return dest;
}

void read_gif_colormap(jpeg_object_header* obj, FILE* in, image_palette* palette) {
  uint8_t header[13];
  read_bytes(obj, in, header, sizeof(header));
  if (std::memcmp(header, "GIF87a", 6) != 0 && std::memcmp(header, "GIF89a", 6) != 0)
    raise_image_error(obj, image_msg::gif_not_gif);
  if (header[10] & 0x80) {
    read_color_table(obj, in, header[10], palette);
    return;
  }
  for (;;) {
    int ch = read_byte(obj, in);
    if (ch == '!') {  // extension: label, then sub-blocks up to an empty one
      read_byte(obj, in);
      int length;
      while ((length = read_byte(obj, in)) != 0) skip_bytes(obj, in, static_cast<uint32_t>(length));
    } else if (ch == ',') {
      uint8_t image[9];
      read_bytes(obj, in, image, sizeof(image));
      if (!(image[8] & 0x80)) raise_image_error(obj, image_msg::gif_no_colormap);
      read_color_table(obj, in, image[8], palette);
      return;
    } else if (ch == ';') {
      raise_image_error(obj, image_msg::gif_no_colormap);
      return;
    } else {
      raise_image_error(obj, image_msg::gif_not_gif);
      return;
    }
  }
}

}  // namespace tessera
