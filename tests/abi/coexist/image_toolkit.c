/* A library built against other_codec (say, a GUI toolkit's image loader)
 * that a Tessera program also loads: its calls must reach other_codec even
 * though Tessera, with the same names, comes earlier in the lookup order. */
#include "tessera/tessera.h"

int other_codec_colorspace_calls(void);

int toolkit_reaches_other_codec(void) {
  jpeg_error_handler handler;
  return jpeg_std_error(&handler)->trace_depth == 4242;
}

const char* toolkit_codec_version(void) { return tessera_version(); }

int toolkit_colorspace_calls(void) { return other_codec_colorspace_calls(); }
