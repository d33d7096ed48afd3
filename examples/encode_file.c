/* Encoding pixels to a JPEG file with the full API: a generated color image
   (the library's color pixels are four bytes, B, G, R and one unused),
   quality 85, progressive, optimized Huffman tables. The input argument is
   not read (every example takes one).
   Usage: encode_file UNUSED OUTPUT.jpg */
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>

#include "tessera/tessera.h"

struct recovering_errors {
  jpeg_error_handler base; /* first, so the object's handler pointer is ours */
  jmp_buf escape;
};

static void on_fatal(jpeg_object_header* obj) {
  struct recovering_errors* errors = (struct recovering_errors*)obj->error_handler;
  errors->base.write_message(obj);
  longjmp(errors->escape, 1);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s UNUSED OUTPUT.jpg\n", argv[0]);
    return 2;
  }
  enum { width = 640, height = 480 };
  static unsigned char pixels[height][width * 4];
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      pixels[y][4 * x] = (unsigned char)((x ^ y) & 0xFF);          /* blue */
      pixels[y][4 * x + 1] = (unsigned char)(y * 255 / (height - 1)); /* green */
      pixels[y][4 * x + 2] = (unsigned char)(x * 255 / (width - 1));  /* red */
      pixels[y][4 * x + 3] = 0;                                      /* unused */
    }
  }

  FILE* volatile out = fopen(argv[2], "wb");
  if (out == NULL) {
    perror(argv[2]);
    return 1;
  }
  struct recovering_errors errors;
  jpeg_compressor c;
  c.error_handler = jpeg_std_error(&errors.base);
  errors.base.on_fatal = on_fatal;
  if (setjmp(errors.escape)) {
    jpeg_destroy_compress(&c);
    fclose(out);
    remove(argv[2]); /* never leave half a file behind */
    return 1;
  }
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, out);
  c.image_width = width;
  c.image_height = height;
  c.input_channels = 4;
  c.input_color_space = CS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 85, 1);
  jpeg_simple_progression(&c);
  c.optimize_huffman = 1;
  jpeg_start_compress(&c, 1);
  while (c.next_row < c.image_height) {
    sample_row row = pixels[c.next_row];
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  if (fclose(out) != 0) {
    perror(argv[2]);
    return 1;
  }
  printf("wrote %s: %dx%d\n", argv[2], width, height);
  return 0;
}
