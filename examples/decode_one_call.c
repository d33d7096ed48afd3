/* Decoding a JPEG held in memory with one call: no source manager, no error
   handler, no scanline loop. Writes the pixels as a binary PPM.
   Usage: decode_one_call INPUT.jpg OUTPUT.ppm */
#include <stdio.h>
#include <stdlib.h>

#include "tessera/tessera.h"

/* The whole file in a malloc'ed buffer (NULL on failure). */
static uint8_t* read_whole_file(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  uint8_t* data = NULL;
  long length = -1;
  if (fseek(f, 0, SEEK_END) == 0) length = ftell(f);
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
    fprintf(stderr, "usage: %s INPUT.jpg OUTPUT.ppm\n", argv[0]);
    return 2;
  }
  size_t size = 0;
  uint8_t* jpeg = read_whole_file(argv[1], &size);
  if (jpeg == NULL) {
    perror(argv[1]);
    return 1;
  }

  uint8_t* pixels = NULL;
  uint32_t width = 0, height = 0;
  char message[200];
  tessera_decode_report report;
  tessera_decode_options options = TESSERA_DECODE_OPTIONS_INIT; /* every field its default */
  options.format = TESSERA_RGB;
  options.report = &report; /* warnings, header facts, ICC profile */
  int code = tessera_decode(jpeg, size, &options, &pixels, &width, &height, message,
                            sizeof message);
  free(jpeg);
  if (code != 0) {
    fprintf(stderr, "%s: %s (code %d)\n", argv[1], message, code);
    return 1;
  }
  if (report.warnings > 0)
    fprintf(stderr, "%s: damaged but decoded, %d warnings, first: %s\n", argv[1],
            report.warnings, report.first_warning_text);
  printf("%s: %ux%u, %d components\n", argv[1], (unsigned)width, (unsigned)height,
         report.components);
  if (report.icc_profile != NULL)
    printf("%s: ICC profile of %zu bytes\n", argv[1], report.icc_profile_size);
  tessera_free(report.icc_profile); /* the report's profile is the caller's */

  FILE* out = fopen(argv[2], "wb");
  int status = 0;
  if (out == NULL || fprintf(out, "P6\n%u %u\n255\n", (unsigned)width, (unsigned)height) < 0 ||
      fwrite(pixels, (size_t)width * 3, height, out) != height) {
    perror(argv[2]);
    status = 1;
  }
  if (out != NULL && fclose(out) != 0) status = 1;
  tessera_free(pixels);
  return status;
}
