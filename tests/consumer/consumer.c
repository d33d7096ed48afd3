/* A program outside the project that uses an installed or embedded Tessera:
 * reads a JPEG header and prints what it found. */
#include <stdio.h>

#include "tessera/tessera.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE.jpg\n", argv[0]);
    return 2;
  }
  FILE* in = fopen(argv[1], "rb");
  if (in == NULL) {
    perror(argv[1]);
    return 1;
  }
  jpeg_error_handler errors;
  jpeg_decompressor d;
  d.error_handler = jpeg_std_error(&errors);
  jpeg_create_decompress(&d);
  jpeg_stdio_src(&d, in);
  jpeg_read_header(&d, 1);
  printf("tessera %s: %ux%u, %d components\n", tessera_version(), (unsigned)d.image_width,
         (unsigned)d.image_height, (int)d.component_count);
  const int ok = d.image_width > 0 && d.image_height > 0;
  jpeg_destroy_decompress(&d);
  fclose(in);
  return ok ? 0 : 1;
}
