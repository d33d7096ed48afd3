// The public header compiled as C++ on its own sees the same record sizes
// and field offsets as the C translation unit, and the fixed widths hold.
#include "tessera/tessera.h"

#include <gtest/gtest.h>

#include <cstddef>

#include "abi_fields.h"

extern "C" const size_t tessera_c_record_sizes[];
extern "C" const size_t tessera_c_field_offsets[];

namespace {

TEST(AbiLayout, CAndCppAgreeOnEveryRecordAndField) {
  size_t i = 0;
#define TESSERA_CPP_SIZE(rec) \
  EXPECT_EQ(sizeof(rec), tessera_c_record_sizes[i]) << #rec; \
  ++i;
  TESSERA_ABI_RECORDS(TESSERA_CPP_SIZE)
#undef TESSERA_CPP_SIZE
  i = 0;
#define TESSERA_CPP_OFFSET(rec, field) \
  EXPECT_EQ(offsetof(rec, field), tessera_c_field_offsets[i]) << #rec "." #field; \
  ++i;
  TESSERA_ABI_FIELDS(TESSERA_CPP_OFFSET)
#undef TESSERA_CPP_OFFSET
}

TEST(AbiLayout, FixedWidths) {
  EXPECT_EQ(sizeof(jpeg_bool), 1u);
  EXPECT_EQ(sizeof(color_space), 4u);
  EXPECT_EQ(sizeof(dct_method), 4u);
  EXPECT_EQ(sizeof(dither_mode), 4u);
  EXPECT_EQ(sizeof(transform_kind), 4u);
  EXPECT_EQ(sizeof(coef_block), 128u);
  EXPECT_EQ(sizeof(jpeg_message_params), 80u);
  EXPECT_EQ(sizeof(jpeg_huff_table::bits), 17u);
  EXPECT_EQ(sizeof(jpeg_quant_table::values), 128u);
  EXPECT_EQ(sizeof(jpeg_compressor::restart_interval), 4u);
  EXPECT_EQ(sizeof(jpeg_progress_hook::units_done), 4u);
  EXPECT_EQ(sizeof(jpeg_error_handler::warning_count), 4u);
  // Both objects begin with the same header fields.
  EXPECT_EQ(offsetof(jpeg_compressor, lifecycle_state),
            offsetof(jpeg_object_header, lifecycle_state));
  EXPECT_EQ(offsetof(jpeg_decompressor, lifecycle_state),
            offsetof(jpeg_object_header, lifecycle_state));
}

}  // namespace
