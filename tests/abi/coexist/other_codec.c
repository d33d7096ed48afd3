/* A stand-in for another library in the same process that exports some of
 * the same jpeg_* names, each under its own version node, as a real one
 * would. Its own calls must keep reaching its own functions. */
#include <string.h>

#include "tessera/tessera.h"

static int colorspace_calls = 0;

jpeg_error_handler* jpeg_std_error(jpeg_error_handler* handler) {
  memset(handler, 0, sizeof *handler);
  handler->trace_depth = 4242; /* our mark */
  return handler;
}

void jpeg_set_colorspace(jpeg_compressor* obj, color_space space) {
  (void)obj;
  (void)space;
  colorspace_calls++;
}

const char* tessera_version(void) { return "other"; }

int other_codec_colorspace_calls(void) { return colorspace_calls; }

