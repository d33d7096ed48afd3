/* Re-encoding a JPEG with one call each way: decode to RGB, encode as a
   progressive, optimized JPEG of quality 85.
   Usage: encode_one_call INPUT.jpg OUTPUT.jpg */
#include <stdio.h>
#include <stdlib.h>

#include "tessera/tessera.h"

/* Seeks to the end to learn the length, then reads everything in one call. Use *size only when the
   result is not NULL: a failed open leaves it untouched, and a failed ftell stores -1 converted to
   size_t. */
static uint8_t* read_whole_file(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  uint8_t* data = NULL;
  long length = -1;
  if (fseek(f, 0, SEEK_END) == 0) length = ftell(f);
  /* The extra byte keeps an empty file from becoming malloc(0), which may return NULL and look
     like a failure. */
  if (length >= 0 && fseek(f, 0, SEEK_SET) == 0) data = malloc((size_t)length + 1);
  if (data != NULL && fread(data, 1, (size_t)length, f) != (size_t)length) {
    free(data);
    data = NULL;
  }
  fclose(f);
  *size = (size_t)length;
  return data;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s INPUT.jpg OUTPUT.jpg\n", argv[0]);
    return 2;
  }
  size_t size = 0;
  uint8_t* input = read_whole_file(argv[1], &size);
  if (input == NULL) {
    perror(argv[1]);
    return 1;
  }
  char message[200];
  uint8_t* pixels = NULL;
  uint32_t width = 0, height = 0;
  /* With NULL options the defaults decide the pixel layout, which must match the TESSERA_RGB
     passed to tessera_encode below. */
  int code = tessera_decode(input, size, NULL, &pixels, &width, &height, message, sizeof message);
  free(input);
  if (code != 0) {
    fprintf(stderr, "%s: %s\n", argv[1], message);
    return 1;
  }

  tessera_encode_options options = TESSERA_ENCODE_OPTIONS_INIT;
  options.quality = 85;
  options.progressive = 1;
  options.optimize = 1;
  options.threads = 0; /* the default: one thread per CPU the process may use */
  uint8_t* jpeg = NULL;
  size_t jpeg_size = 0;
  code = tessera_encode(pixels, width, height, 0, TESSERA_RGB, &options, &jpeg, &jpeg_size,
                        message, sizeof message);
  /* Released before the code is checked, so the failure path has no pixels left to free. */
  tessera_free(pixels);
  if (code != 0) {
    fprintf(stderr, "encoding: %s\n", message);
    return 1;
  }

  FILE* out = fopen(argv[2], "wb");
  int status = 0;
  if (out == NULL || fwrite(jpeg, 1, jpeg_size, out) != jpeg_size) {
    perror(argv[2]);
    status = 1;
  }
  /* Buffered bytes may reach the disk only here, so a failed close also counts as a failed write. */
  if (out != NULL && fclose(out) != 0) status = 1;
  tessera_free(jpeg);
  if (status == 0) printf("%s: %ux%u, %zu bytes\n", argv[2], (unsigned)width, (unsigned)height,
                          jpeg_size);
  return status;
}
