/* The harshest neighbour: a library loaded before ours that exports, with no
 * version at all, a name our library also calls internally. */
#include "tessera/tessera.h"

static int calls = 0;

void jpeg_set_colorspace(jpeg_compressor* obj, color_space space) {
  (void)obj;
  (void)space;
  calls++;
}

int unversioned_codec_calls(void) { return calls; }
