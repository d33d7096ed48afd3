// Colormap-file reading: detects GIF or PPM by the first byte and collects
// the colors in file order.
#include "imagefile/colormap_file.h"

#include "imagefile/gif_format.h"
#include "imagefile/ppm_format.h"

namespace tessera {
namespace {

// Builds a palette of distinct colors from a GIF or PPM file, chosen by its first byte. For PPM,
// every pixel passes through a linear search of the colors found so far, so repeats cost no entry
// and first appearance sets the order. A 257th distinct color raises an error.
void add_color(jpeg_object_header* obj, image_palette* palette, const uint8_t* rgb) {
  for (int32_t i = 0; i < palette->size; i++) {
    const uint8_t* c = palette->rgb[i];
    if (c[0] == rgb[0] && c[1] == rgb[1] && c[2] == rgb[2]) return;
  }
  if (palette->size == 256) raise_image_error(obj, image_msg::colormap_too_many, 256);
  uint8_t* c = palette->rgb[palette->size++];
  c[0] = rgb[0];
  c[1] = rgb[1];
  c[2] = rgb[2];
}

void read_ppm_colormap(jpeg_object_header* obj, FILE* in, image_palette* palette) {
  ppm_scanner scan{};
  start_ppm_scanner(obj, &scan, in);
  uint8_t* row =
      image_alloc_large<uint8_t>(obj, POOL_PER_IMAGE, static_cast<size_t>(scan.width) * 3);
  // Must be zero before the first add_color call, which searches and appends by this count.
  palette->size = 0;
  for (uint32_t y = 0; y < scan.height; y++) {
    read_ppm_row(obj, &scan, row);
    for (uint32_t x = 0; x < scan.width; x++) {
      if (scan.channels == 1) {
        // Gray files have one byte per pixel, repeated here to make an RGB color.
        uint8_t gray[3] = {row[x], row[x], row[x]};
        add_color(obj, palette, gray);
      } else {
        add_color(obj, palette, row + 3 * x);
      }
    }
  }
}

}  // namespace

void read_colormap_file(jpeg_decompressor* obj, FILE* in, image_palette* palette) {
  jpeg_object_header* h = object_header(obj);
  int first = getc(in);
  // The byte is pushed back because the chosen reader expects the whole signature.
  if (first == EOF || ungetc(first, in) == EOF)
    raise_image_error(obj, image_msg::image_premature_end);
  if (first == 'G') {
    read_gif_colormap(h, in, palette);
  } else if (first == 'P') {
    read_ppm_colormap(h, in, palette);
  } else {
    raise_image_error(obj, image_msg::colormap_bad_format);
  }
  trace_image(obj, 1, image_msg::trace_colormap, palette->size);
}

}  // namespace tessera
