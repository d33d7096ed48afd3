/* The public header compiled as C on its own: record sizes and field
 * offsets as a C compiler sees them, compared by abi_layout_test.cpp. */
#include "tessera/tessera.h"

#include "abi_fields.h"

#define TESSERA_C_SIZE(rec) sizeof(rec),
#define TESSERA_C_OFFSET(rec, field) offsetof(rec, field),

const size_t tessera_c_record_sizes[] = {TESSERA_ABI_RECORDS(TESSERA_C_SIZE) 0};
const size_t tessera_c_field_offsets[] = {TESSERA_ABI_FIELDS(TESSERA_C_OFFSET) 0};
