/* Decoding a JPEG file with the full API, recovering from errors with
   longjmp instead of exiting. Color output comes as four bytes a pixel (B, G,
   R and one the library never writes); this writes it as a binary PPM.
   Usage: decode_file INPUT.jpg OUTPUT.ppm */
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
    fprintf(stderr, "usage: %s INPUT.jpg OUTPUT.ppm\n", argv[0]);
    return 2;
  }
  FILE* in = fopen(argv[1], "rb");
  if (in == NULL) {
    perror(argv[1]);
    return 1;
  }
  struct recovering_errors errors;
  jpeg_decompressor d;
  unsigned char* volatile pixels = NULL;
  d.error_handler = jpeg_std_error(&errors.base);
  errors.base.on_fatal = on_fatal;
  if (setjmp(errors.escape)) {
    jpeg_destroy_decompress(&d);
    free(pixels);
    fclose(in);
    return 1;
  }
  jpeg_create_decompress(&d);
  /* Files from strangers: bound what they may cost before reading them. */
  d.allocator->memory_limit = TESSERA_DEFAULT_MAX_MEMORY;
  jpeg_stdio_src(&d, in);
  jpeg_read_header(&d, 1);
  if ((uint64_t)d.image_width * d.image_height > TESSERA_DEFAULT_MAX_PIXELS) {
    fprintf(stderr, "%s: %ux%u pixels is more than this program takes\n", argv[1],
            (unsigned)d.image_width, (unsigned)d.image_height);
    jpeg_destroy_decompress(&d);
    fclose(in);
    return 1;
  }
  d.output_color_space = CS_RGB; /* or CS_GRAY; scale_denominator = 2, 4 or 8 */
  jpeg_start_decompress(&d);
  const size_t stride = (size_t)d.output_width * (size_t)d.output_channels;
  pixels = malloc(stride * d.output_height);
  if (pixels == NULL) {
    jpeg_destroy_decompress(&d);
    fclose(in);
    return 1;
  }
  while (d.output_row < d.output_height) {
    sample_row row = pixels + (size_t)d.output_row * stride;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  /* B,G,R,X to the PPM's R,G,B, in place (each pixel moves left). */
  const int color = d.output_channels == 4;
  if (color) {
    for (size_t i = 0, n = (size_t)d.output_width * d.output_height; i < n; i++) {
      const unsigned char b = pixels[4 * i], g = pixels[4 * i + 1], r = pixels[4 * i + 2];
      pixels[3 * i] = r;
      pixels[3 * i + 1] = g;
      pixels[3 * i + 2] = b;
    }
  }
  const size_t ppm_stride = (size_t)d.output_width * (color ? 3 : 1);
  printf("%s: %ux%u, %d channels, %d warnings\n", argv[1], (unsigned)d.output_width,
         (unsigned)d.output_height, (int)d.output_channels, (int)errors.base.warning_count);

  FILE* out = fopen(argv[2], "wb");
  int status = 0;
  if (out == NULL ||
      fprintf(out, "P%c\n%u %u\n255\n", color ? '6' : '5',
              (unsigned)d.output_width, (unsigned)d.output_height) < 0 ||
      fwrite(pixels, ppm_stride, d.output_height, out) != d.output_height) {
    perror(argv[2]);
    status = 1;
  }
  if (out != NULL && fclose(out) != 0) status = 1;
  jpeg_destroy_decompress(&d);
  free(pixels);
  fclose(in);
  return status;
}
