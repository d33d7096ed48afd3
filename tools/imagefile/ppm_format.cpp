// PPM/PGM reading (P2, P3, P5, P6 with any maxval up to 65535) and writing
// (P5 for gray, P6 for color; colormapped output is expanded).
#include "imagefile/ppm_format.h"

#include <cstring>

namespace tessera {
namespace {

// Reads PGM and PPM files for the compressor one row at a time and writes decompressed rows back
// out. The reader's start_input parses the header through start_ppm_scanner, which also builds the
// table that scales samples to 8 bits; each get_pixel_rows call then decodes the next row with
// read_ppm_row, and color goes on from R, G, B to B, G, R, X. The writer sends its header in
// start_output, converts each row in a scratch buffer and checks the stream at the end. The file
// position carries the progress between calls, so header, rows and finish must run in that order.
bool is_pnm_space(int ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
}

// Skips a comment up to and including its line feed.
void skip_comment(jpeg_object_header* obj, FILE* in) {
  // A carriage return ends the comment too; the line feed of a CR LF pair is then skipped as white
  // space by read_pnm_number.
  int ch;
  do {
    ch = read_byte(obj, in);
  } while (ch != '\n' && ch != '\r');
}

// Reads an unsigned decimal number with white space and comments before it;
// the one character after it is consumed. Values saturate at 2^20, which is
// larger than anything a valid file holds.
uint32_t read_pnm_number(jpeg_object_header* obj, FILE* in) {
  int ch = read_byte(obj, in);
  while (is_pnm_space(ch) || ch == '#') {
    if (ch == '#') skip_comment(obj, in);
    ch = read_byte(obj, in);
  }
  if (ch < '0' || ch > '9') raise_image_error(obj, image_msg::ppm_bad_header);
  uint32_t value = 0;
  while (ch >= '0' && ch <= '9') {
    // Once value reaches 2^20, further digits are consumed but not added, so it ends at 10,485,759
    // at most (1,048,575 * 10 + 9) and cannot wrap.
    if (value < (1u << 20)) value = value * 10 + static_cast<uint32_t>(ch - '0');
    // Plain getc, so that the end of the file right after the last digit ends the number instead
    // of failing.
    ch = getc(in);
  }
  // A comment may follow the number directly; it is consumed through its line end, which then
  // serves as the one separator.
  if (ch == '#') {
    while (ch != EOF && ch != '\n' && ch != '\r') ch = getc(in);
  } else if (ch != EOF && !is_pnm_space(ch)) {
    raise_image_error(obj, image_msg::ppm_bad_header);
  }
  return value;
}

struct ppm_source : image_reader {
  ppm_scanner scan;
  uint8_t* samples;  // one row as read, before the B, G, R, X layout
  pixel_row_fn rgb_to_bgrx;
};

void start_ppm_input(jpeg_compressor* obj, image_reader* self) {
  ppm_source* src = static_cast<ppm_source*>(self);
  jpeg_object_header* h = object_header(obj);
  start_ppm_scanner(h, &src->scan, src->input);
  obj->image_width = src->scan.width;
  obj->image_height = src->scan.height;
  bool gray = src->scan.channels == 1;
  obj->input_color_space = gray ? CS_GRAY : CS_RGB;
  // Color is handed over as four bytes a pixel, so the buffer row allocated below is width * 4
  // samples long.
  obj->input_channels = gray ? 1 : 4;
  src->samples =
      image_alloc_large<uint8_t>(obj, POOL_PER_IMAGE, static_cast<size_t>(src->scan.width) * 3);
  src->buffer = obj->allocator->get_sample_rows(
      h, POOL_PER_IMAGE, src->scan.width * static_cast<uint32_t>(obj->input_channels), 1);
  src->buffer_height = 1;
  src->rgb_to_bgrx = tessera_rgb_to_bgrx;
}

// Keeps no row count: each call takes the next row off the file, so the caller must stop after
// image_height rows.
uint32_t get_ppm_rows(jpeg_compressor* obj, image_reader* self) {
  ppm_source* src = static_cast<ppm_source*>(self);
  uint32_t width = src->scan.width;
  // Gray samples already have the layout the compressor gets, so they are read straight into its
  // buffer.
  if (src->scan.channels == 1) {
    read_ppm_row(object_header(obj), &src->scan, src->buffer[0]);
    return 1;
  }
  read_ppm_row(object_header(obj), &src->scan, src->samples);
  src->rgb_to_bgrx(src->samples, src->buffer[0], width);
  return 1;
}

void finish_ppm_input(jpeg_compressor*, image_reader*) {}

struct ppm_dest : image_writer {
  pixel_kind kind;
  bool gray_file;
  uint8_t* row;  // the row as written
  pixel_row_fn bgrx_to_rgb;
};

void start_ppm_output(jpeg_decompressor* obj, image_writer* self) {
  ppm_dest* dest = static_cast<ppm_dest*>(self);
  dest->kind = output_pixel_kind(obj, self, "PPM");
  // A palette that is already filled in is kept; an empty one is taken from the decompressor's
  // colormap.
  if (dest->kind == pixel_kind::indexed && dest->palette.size == 0)
    palette_from_colormap(obj, &dest->palette);
  // An indexed image whose palette is all gray is written as P5, with one byte a pixel instead of
  // three.
  dest->gray_file = dest->kind == pixel_kind::gray ||
                    (dest->kind == pixel_kind::indexed && palette_is_gray(&dest->palette));
  dest->row = image_alloc_large<uint8_t>(obj, POOL_PER_IMAGE, static_cast<size_t>(self->width) * 3);
  dest->bgrx_to_rgb = tessera_bgrx_to_rgb;
  char header[64];
  int n = std::snprintf(header, sizeof(header), "P%c\n%u %u\n255\n", dest->gray_file ? '5' : '6',
                        self->width, self->height);
  write_bytes(object_header(obj), dest->output, header, static_cast<size_t>(n));
}

void put_ppm_rows(jpeg_decompressor* obj, image_writer* self, uint32_t rows) {
  ppm_dest* dest = static_cast<ppm_dest*>(self);
  uint32_t width = self->width;
  for (uint32_t r = 0; r < rows; r++) {
    const sample_t* in = dest->buffer[r];
    uint8_t* out = dest->row;
    size_t bytes = dest->gray_file ? width : static_cast<size_t>(width) * 3;
    switch (dest->kind) {
      case pixel_kind::gray:
        std::memcpy(out, in, width);
        break;
      case pixel_kind::bgrx:
        dest->bgrx_to_rgb(in, out, width);
        break;
      case pixel_kind::indexed:
        for (uint32_t x = 0; x < width; x++) {
          int index = in[x];
          // Checked before the lookup, since a palette may have fewer entries than a sample has
          // values.
          if (index >= dest->palette.size)
            raise_image_error(obj, image_msg::bad_color_index, index, dest->palette.size);
          const uint8_t* c = dest->palette.rgb[index];
          // In a gray file the three components are equal, so the first one stands for the pixel.
          if (dest->gray_file) {
            *out++ = c[0];
          } else {
            *out++ = c[0];
            *out++ = c[1];
            *out++ = c[2];
          }
        }
        break;
    }
    write_bytes(object_header(obj), dest->output, dest->row, bytes);
  }
}

void finish_ppm_output(jpeg_decompressor* obj, image_writer* self) {
  // Flushing first brings out errors on data still buffered, and ferror also reports an earlier
  // failure. The file is left open.
  if (std::fflush(self->output) != 0 || std::ferror(self->output))
    raise_image_error(obj, image_msg::image_write_failed);
}

}  // namespace

void start_ppm_scanner(jpeg_object_header* obj, ppm_scanner* scan, FILE* in) {
  scan->in = in;
  if (read_byte(obj, in) != 'P') raise_image_error(obj, image_msg::ppm_not_ppm);
  int format = read_byte(obj, in);
  if (format == '1' || format == '4') raise_image_error(obj, image_msg::ppm_bitmap);
  if (format != '2' && format != '3' && format != '5' && format != '6')
    raise_image_error(obj, image_msg::ppm_not_ppm);
  scan->format = format;
  scan->channels = (format == '2' || format == '5') ? 1 : 3;
  scan->width = read_pnm_number(obj, in);
  scan->height = read_pnm_number(obj, in);
  // The separator after maxval is consumed with the number, so for P5 and P6 the file now stands
  // at the first sample byte.
  scan->maxval = read_pnm_number(obj, in);
  check_image_size(obj, scan->width, scan->height);
  // Must come before the table is built, because maxval is both its divisor and its size.
  if (scan->maxval < 1 || scan->maxval > 65535)
    raise_image_error(obj, image_msg::ppm_bad_maxval, static_cast<int32_t>(scan->maxval));
  trace_image(obj, 1, image_msg::trace_ppm, scan->width, scan->height, format - '0', scan->maxval);
  uint8_t* rescale = image_alloc_large<uint8_t>(obj, POOL_PER_IMAGE, scan->maxval + 1);
  // Rounded to nearest, so that 0 and maxval become 0 and 255 exactly.
  uint32_t half = scan->maxval / 2;
  // For maxval 15, half is 7 and v = 7 gives (1785 + 7) / 15 = 119. The largest sum, 65535 * 255 +
  // 32767, still fits in 32 bits.
  for (uint32_t v = 0; v <= scan->maxval; v++)
    rescale[v] = static_cast<uint8_t>((v * 255 + half) / scan->maxval);
  scan->rescale = rescale;
  size_t bytes_per_sample = scan->maxval > 255 ? 2 : 1;
  scan->raw = image_alloc_large<uint8_t>(obj, POOL_PER_IMAGE,
                                         static_cast<size_t>(scan->width) * 3 * bytes_per_sample);
}

void read_ppm_row(jpeg_object_header* obj, ppm_scanner* scan, uint8_t* samples) {
  size_t count = static_cast<size_t>(scan->width) * static_cast<size_t>(scan->channels);
  uint32_t maxval = scan->maxval;
  auto sample = [&](uint32_t v) {
    if (v > maxval)
      raise_image_error(obj, image_msg::ppm_out_of_range, static_cast<int32_t>(v),
                        static_cast<int32_t>(maxval));
    // The clamp keeps the lookup within the maxval + 1 entries of the table.
    return scan->rescale[v > maxval ? maxval : v];
  };
  if (scan->format == '2' || scan->format == '3') {
    for (size_t i = 0; i < count; i++) samples[i] = sample(read_pnm_number(obj, scan->in));
  } else if (maxval > 255) {
    read_bytes(obj, scan->in, scan->raw, count * 2);
    // Two-byte samples are stored high byte first: 0x01 0x2C is 300.
    for (size_t i = 0; i < count; i++)
      samples[i] = sample(static_cast<uint32_t>(scan->raw[2 * i]) << 8 | scan->raw[2 * i + 1]);
  } else if (maxval == 255) {
    // Every byte is in range and rescales to itself.
    read_bytes(obj, scan->in, samples, count);
  } else {
    read_bytes(obj, scan->in, scan->raw, count);
    for (size_t i = 0; i < count; i++) samples[i] = sample(scan->raw[i]);
  }
}

// Only sets up the record; the header is not read until start_input runs.
image_reader* create_ppm_reader(jpeg_compressor* obj, FILE* in) {
  ppm_source* src = new_image_module<ppm_source>(obj);
  src->start_input = start_ppm_input;
  src->get_pixel_rows = get_ppm_rows;
  src->finish_input = finish_ppm_input;
  src->input = in;
  return src;
}

image_writer* create_ppm_writer(jpeg_decompressor* obj, FILE* out) {
  ppm_dest* dest = new_image_module<ppm_dest>(obj);
  dest->start_output = start_ppm_output;
  dest->put_pixel_rows = put_ppm_rows;
  dest->finish_output = finish_ppm_output;
  dest->output = out;
  allocate_writer_buffer(obj, dest);
  return dest;
}

}  // namespace tessera
