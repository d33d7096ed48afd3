/* A C caller of the shared library: creates, aborts and destroys both
 * objects with a replaced on_fatal that jumps back, and sees message 12
 * for a wrong interface version. Exits 0 when everything held. */
#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include "tessera/tessera.h"

struct caller_errors {
  jpeg_error_handler handler; /* first, so the library's pointer is ours */
  jmp_buf escape;
  int last_code;
};

static void jump_out(jpeg_object_header* obj) {
  struct caller_errors* e = (struct caller_errors*)obj->error_handler;
  e->last_code = e->handler.message_code;
  longjmp(e->escape, 1);
}

static int failures = 0;
static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "failed: %s\n", what);
    failures++;
  }
}

int main(void) {
  struct caller_errors errors;
  jpeg_compressor c;
  jpeg_decompressor d;

  jpeg_std_error(&errors.handler);
  errors.handler.on_fatal = jump_out;
  errors.last_code = 0;

  memset(&c, 0, sizeof c);
  c.error_handler = &errors.handler;
  jpeg_create_compress(&c);
  check(c.lifecycle_state == COMP_IDLE, "compressor idle after creation");
  check(c.is_decoder == 0, "compressor flag");
  jpeg_abort_compress(&c);
  check(c.lifecycle_state == COMP_IDLE, "compressor idle after abort");
  jpeg_destroy_compress(&c);
  check(c.lifecycle_state == 0 && c.allocator == NULL, "compressor destroyed");

  memset(&d, 0, sizeof d);
  d.error_handler = &errors.handler;
  jpeg_create_decompress(&d);
  check(d.lifecycle_state == DEC_IDLE, "decompressor idle after creation");
  check(d.is_decoder == 1, "decompressor flag");
  jpeg_abort_decompress(&d);
  check(d.lifecycle_state == DEC_IDLE, "decompressor idle after abort");
  jpeg_destroy_decompress(&d);
  check(d.lifecycle_state == 0 && d.allocator == NULL, "decompressor destroyed");

  /* A caller built against another interface version is refused. */
  if (setjmp(errors.escape) == 0) {
    jpeg_CreateDecompress(&d, LIBRARY_VERSION - 1, sizeof d);
    check(0, "wrong version must raise");
  } else {
    char text[JPEG_MESSAGE_LENGTH];
    errors.handler.compose_message((jpeg_object_header*)&d, text);
    check(errors.last_code == 12, "wrong version raises message 12");
    check(strcmp(text, "Wrong JPEG library version: library is 62, caller expects 61") == 0,
          "message 12 text");
    jpeg_destroy_decompress(&d);
  }
  /* And so is one whose record has another size. */
  if (setjmp(errors.escape) == 0) {
    jpeg_CreateCompress(&c, LIBRARY_VERSION, sizeof c + 4);
    check(0, "wrong size must raise");
  } else {
    check(errors.last_code == 21, "wrong size raises message 21");
    jpeg_destroy_compress(&c);
  }
  if (failures == 0) printf("c_lifecycle_program: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
