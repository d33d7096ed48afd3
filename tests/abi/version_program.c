/* The loaded library reports the version of the header it was built with. */
#include <stdio.h>
#include <string.h>

#include "tessera/tessera.h"

int main(void) {
  char expected[32];
  snprintf(expected, sizeof expected, "%d.%d.%d", TESSERA_VERSION_MAJOR, TESSERA_VERSION_MINOR,
           TESSERA_VERSION_PATCH);
  const int number =
      TESSERA_VERSION_MAJOR * 10000 + TESSERA_VERSION_MINOR * 100 + TESSERA_VERSION_PATCH;
  if (strcmp(tessera_version(), expected) != 0 || tessera_version_number() != number) {
    fprintf(stderr, "library says %s (%d), header says %s (%d)\n", tessera_version(),
            tessera_version_number(), expected, number);
    return 1;
  }
  printf("tessera %s\n", tessera_version());
  return 0;
}
