/* Loads Tessera beside other libraries that export the same names: a
 * toolkit built against other_codec (versioned, as real libraries are), and
 * unversioned_codec, first in the lookup order. Every call must reach the
 * library it was linked against. Exits 0 when all held. */
#include <stdio.h>
#include <string.h>

#include "tessera/tessera.h"

int toolkit_reaches_other_codec(void);
const char* toolkit_codec_version(void);
int toolkit_colorspace_calls(void);
int unversioned_codec_calls(void);

static int failures = 0;
static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "failed: %s\n", what);
    failures++;
  }
}

int main(void) {
  jpeg_error_handler handler;
  check(jpeg_std_error(&handler) == &handler, "jpeg_std_error returns its argument");
  check(handler.trace_depth == 0 && handler.message_table != NULL,
        "the program's jpeg_std_error reaches Tessera");
  check(strcmp(tessera_version(), "other") != 0, "tessera_version reaches Tessera");
  check(toolkit_reaches_other_codec(), "the toolkit's jpeg_std_error reaches other_codec");
  check(strcmp(toolkit_codec_version(), "other") == 0, "the toolkit's tessera_version reaches other_codec");

  /* jpeg_set_defaults calls jpeg_set_colorspace inside Tessera: that call
     must not be captured by either neighbour. */
  jpeg_compressor c;
  c.error_handler = jpeg_std_error(&handler);
  jpeg_create_compress(&c);
  c.input_color_space = CS_RGB;
  c.input_channels = 3;
  jpeg_set_defaults(&c);
  check(c.file_color_space == CS_YCC && c.component_count == 3,
        "jpeg_set_defaults chose YCbCr with three components");
  check(toolkit_colorspace_calls() == 0, "no call reached the versioned neighbour");
  check(unversioned_codec_calls() == 0, "no call reached the unversioned neighbour");
  jpeg_destroy_compress(&c);

  if (failures == 0) printf("every call reached its own library\n");
  return failures == 0 ? 0 : 1;
}
