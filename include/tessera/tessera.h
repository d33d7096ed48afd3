/* Tessera: a JPEG codec library with a plain C interface.
 * This header holds the whole public ABI: records, enumerations, constants
 * and the exported calls. It compiles as C99 and as C++. */
#ifndef TESSERA_TESSERA_H
#define TESSERA_TESSERA_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#if defined(_WIN32)
#  if defined(TESSERA_BUILDING)
#    define TESSERA_API __declspec(dllexport)
#  else
#    define TESSERA_API
#  endif
#elif defined(__GNUC__)
#  define TESSERA_API __attribute__((visibility("default")))
#else
#  define TESSERA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Constants ---------------------------------------------------------- */

#define BLOCK_SIZE 8
#define BLOCK_AREA 64
#define QUANT_SLOTS 4
#define HUFF_SLOTS 4
#define ARITH_SLOTS 16
#define MAX_SCAN_COMPONENTS 4
#define MAX_FACTOR 4
#define MAX_MCU_BLOCKS 10
#define MAX_COMPONENTS 10
#define MAX_DIMENSION 65500
#define SAMPLE_MAX 255
#define SAMPLE_CENTER 128
#define LIBRARY_VERSION 62

/* ---- Basic types -------------------------------------------------------- */

/* Every boolean field and result is one byte holding 0 or 1. */
typedef uint8_t jpeg_bool;

typedef uint8_t sample_t;
typedef sample_t* sample_row;
typedef sample_row* sample_rows;
typedef sample_rows* sample_planes;

typedef int16_t coef_t;
typedef coef_t coef_block[BLOCK_AREA];
typedef coef_block* block_row;
typedef block_row* block_rows;
typedef block_rows* block_planes;

typedef struct virt_sample_array_record* virt_sample_array;
typedef struct virt_block_array_record* virt_block_array;

/* ---- Enumerations (stored as 32-bit ints) ------------------------------- */

/* In C++ the enumerations get int32_t as their fixed underlying type, so any
 * value a C caller stores in a field stays a valid value of the type and
 * can be checked and refused instead of being undefined behaviour. */
#ifdef __cplusplus
#  define TESSERA_ENUM(name) enum name : int32_t
#else
#  define TESSERA_ENUM(name) enum name
#endif

typedef TESSERA_ENUM(color_space) {
  CS_UNKNOWN = 0,
  CS_GRAY = 1,
  CS_RGB = 2,
  CS_YCC = 3,
  CS_CMYK = 4,
  CS_YCCK = 5
} color_space;

typedef TESSERA_ENUM(dct_method) {
  DCT_ACCURATE_INT = 0,
  DCT_FAST_INT = 1,
  DCT_FLOAT = 2
} dct_method;

typedef TESSERA_ENUM(dither_mode) {
  DITHER_NONE = 0,
  DITHER_ORDERED = 1,
  DITHER_FLOYD_STEINBERG = 2
} dither_mode;

typedef TESSERA_ENUM(buffer_mode) {
  BUF_PASS_THROUGH = 0,
  BUF_SAVE_SOURCE = 1,
  BUF_CRANK_OUTPUT = 2,
  BUF_SAVE_AND_PASS = 3
} buffer_mode;

enum { POOL_LONG_LIVED = 0, POOL_PER_IMAGE = 1 };

/* Global states of the objects (lifecycle_state); 0 = not created. */
enum {
  COMP_IDLE = 100,
  COMP_SCANNING = 101,
  COMP_RAW_OK = 102,
  COMP_WRITING_COEFS = 103,
  DEC_IDLE = 200,
  DEC_IN_HEADER = 201,
  DEC_HEADER_READY = 202,
  DEC_PRELOAD = 203,
  DEC_PRESCAN = 204,
  DEC_SCANNING = 205,
  DEC_RAW_OK = 206,
  DEC_BUFFERED_IMAGE = 207,
  DEC_BUFFERED_POST = 208,
  DEC_READING_COEFS = 209,
  DEC_STOPPING = 210
};

/* Results of jpeg_consume_input. */
enum {
  INPUT_SUSPENDED = 0,
  INPUT_REACHED_SOS = 1,
  INPUT_REACHED_EOI = 2,
  INPUT_ROW_COMPLETED = 3,
  INPUT_SCAN_COMPLETED = 4
};

/* Results of jpeg_read_header. */
enum { HEADER_SUSPENDED = 0, HEADER_IMAGE_FOUND = 1, HEADER_TABLES_ONLY = 2 };

typedef TESSERA_ENUM(transform_kind) {
  TRANSFORM_NONE = 0,
  TRANSFORM_MIRROR_H = 1,
  TRANSFORM_MIRROR_V = 2,
  TRANSFORM_TRANSPOSE = 3,
  TRANSFORM_TRANSVERSE = 4,
  TRANSFORM_ROTATE_90 = 5,
  TRANSFORM_ROTATE_180 = 6,
  TRANSFORM_ROTATE_270 = 7
} transform_kind;

typedef TESSERA_ENUM(marker_copy_option) {
  MARKERS_NONE = 0,
  MARKERS_COMMENTS = 1,
  MARKERS_ALL = 2
} marker_copy_option;

/* ---- Records ------------------------------------------------------------ */

typedef struct jpeg_object_header jpeg_object_header;
typedef struct jpeg_compressor jpeg_compressor;
typedef struct jpeg_decompressor jpeg_decompressor;
typedef struct jpeg_error_handler jpeg_error_handler;
typedef struct jpeg_allocator jpeg_allocator;
typedef struct jpeg_progress_hook jpeg_progress_hook;

/* Module records of the library; their layout is private. */
struct encoder_master;
struct encoder_main_buffer;
struct encoder_prep_buffer;
struct encoder_coef_buffer;
struct marker_writer;
struct color_encoder;
struct downsampler;
struct forward_dct;
struct entropy_encoder;
struct decoder_master;
struct decoder_main_buffer;
struct decoder_coef_buffer;
struct post_processor;
struct input_controller;
struct marker_reader;
struct entropy_decoder;
struct inverse_dct;
struct upsampler;
struct color_decoder;
struct color_quantizer;

/* Leading fields shared by both objects, so that the error handler, the
 * allocator and the lifecycle calls accept either one. */
#define JPEG_OBJECT_HEADER_FIELDS        \
  jpeg_error_handler* error_handler;     \
  jpeg_allocator* allocator;             \
  jpeg_progress_hook* progress;          \
  void* user_context;                    \
  jpeg_bool is_decoder;                  \
  int32_t lifecycle_state

struct jpeg_object_header {
  JPEG_OBJECT_HEADER_FIELDS;
};

typedef struct jpeg_quant_table {
  uint16_t values[BLOCK_AREA]; /* natural (row-major) order */
  jpeg_bool sent;
} jpeg_quant_table;

typedef struct jpeg_huff_table {
  uint8_t bits[17]; /* bits[k]: codes of length k; bits[0] unused */
  uint8_t values[256];
  jpeg_bool sent;
} jpeg_huff_table;

typedef struct jpeg_component {
  int32_t id;
  int32_t index;
  int32_t h_factor;
  int32_t v_factor;
  int32_t quant_slot;
  int32_t dc_slot;
  int32_t ac_slot;
  uint32_t width_blocks;
  uint32_t height_blocks;
  int32_t scaled_block;
  uint32_t sampled_width;
  uint32_t sampled_height;
  jpeg_bool needed;
  int32_t mcu_width;
  int32_t mcu_height;
  int32_t mcu_blocks;
  int32_t mcu_width_samples;
  int32_t last_col_blocks;
  int32_t last_row_blocks;
  jpeg_quant_table* latched_qtable;
  void* dct_multipliers;
} jpeg_component;

typedef struct jpeg_scan_entry {
  int32_t component_count;
  int32_t component_indices[MAX_SCAN_COMPONENTS];
  int32_t Ss;
  int32_t Se;
  int32_t Ah;
  int32_t Al;
} jpeg_scan_entry;

typedef struct jpeg_marker_record jpeg_marker_record;
struct jpeg_marker_record {
  jpeg_marker_record* next;
  uint8_t marker;
  uint32_t length_in_stream;
  uint32_t length_kept;
  uint8_t* data;
};

struct jpeg_progress_hook {
  void (*on_progress)(jpeg_object_header* obj);
  int32_t units_done;
  int32_t units_total;
  int32_t passes_done;
  int32_t passes_total;
};

typedef struct jpeg_input_source {
  const uint8_t* next_byte;
  size_t bytes_left;
  void (*init)(jpeg_decompressor* obj);
  jpeg_bool (*fill_buffer)(jpeg_decompressor* obj);
  void (*skip_bytes)(jpeg_decompressor* obj, int32_t count);
  jpeg_bool (*resync)(jpeg_decompressor* obj, int32_t desired);
  void (*term)(jpeg_decompressor* obj);
} jpeg_input_source;

typedef struct jpeg_output_sink {
  uint8_t* next_byte;
  size_t space_left;
  void (*init)(jpeg_compressor* obj);
  jpeg_bool (*flush_buffer)(jpeg_compressor* obj);
  void (*term)(jpeg_compressor* obj);
} jpeg_output_sink;

/* Handler of a COM or APPn marker; false means suspend. */
typedef jpeg_bool (*jpeg_marker_handler)(jpeg_decompressor* obj);

/* Message parameters: 8 ints, or one string of at most 80 bytes. */
typedef union jpeg_message_params {
  int32_t i[8];
  char s[80];
} jpeg_message_params;

#define JPEG_MESSAGE_LENGTH 200

/* on_fatal normally leaves by the caller's own means (a non-local jump or
   an exception). If it returns instead, the call in progress ends at once
   and the object is marked failed: every later call on it returns at once
   with a null or zero result (nothing for a void call) and raises nothing,
   until jpeg_abort (or jpeg_abort_compress / jpeg_abort_decompress) makes it
   usable again, or it is destroyed. A handler may also destroy the object
   before returning. The create calls continue after a returning on_fatal. */
struct jpeg_error_handler {
  void (*on_fatal)(jpeg_object_header* obj);
  void (*on_message)(jpeg_object_header* obj, int32_t level);
  void (*write_message)(jpeg_object_header* obj);
  void (*compose_message)(jpeg_object_header* obj, char* buffer);
  void (*reset)(jpeg_object_header* obj);
  int32_t message_code;
  jpeg_message_params message_params;
  int32_t trace_depth;
  int32_t warning_count;
  const char* const* message_table;
  int32_t last_message_code;
  const char* const* addon_table;
  int32_t first_addon_code;
  int32_t last_addon_code;
};

/* Public part of the allocator; its private state follows in memory. */
struct jpeg_allocator {
  void* (*get_small)(jpeg_object_header* obj, int32_t pool, size_t size);
  void* (*get_large)(jpeg_object_header* obj, int32_t pool, size_t size);
  sample_rows (*get_sample_rows)(jpeg_object_header* obj, int32_t pool,
                                 uint32_t samples_per_row, uint32_t rows);
  block_rows (*get_block_rows)(jpeg_object_header* obj, int32_t pool,
                               uint32_t blocks_per_row, uint32_t rows);
  virt_sample_array (*request_sample_array)(jpeg_object_header* obj,
                                            int32_t pool, jpeg_bool pre_zero,
                                            uint32_t samples_per_row,
                                            uint32_t rows,
                                            uint32_t max_access);
  virt_block_array (*request_block_array)(jpeg_object_header* obj,
                                          int32_t pool, jpeg_bool pre_zero,
                                          uint32_t blocks_per_row,
                                          uint32_t rows, uint32_t max_access);
  void (*realize_arrays)(jpeg_object_header* obj);
  sample_rows (*access_sample_array)(jpeg_object_header* obj,
                                     virt_sample_array array,
                                     uint32_t start_row, uint32_t row_count,
                                     jpeg_bool writable);
  block_rows (*access_block_array)(jpeg_object_header* obj,
                                   virt_block_array array, uint32_t start_row,
                                   uint32_t row_count, jpeg_bool writable);
  void (*release_pool)(jpeg_object_header* obj, int32_t pool);
  void (*destroy)(jpeg_object_header* obj);
  int32_t memory_limit;
  int32_t max_chunk;
};

struct jpeg_compressor {
  JPEG_OBJECT_HEADER_FIELDS;
  jpeg_output_sink* sink;
  uint32_t image_width;
  uint32_t image_height;
  int32_t input_channels;
  color_space input_color_space;
  double gamma_in;
  int32_t precision;
  int32_t component_count;
  color_space file_color_space;
  jpeg_component* components;
  jpeg_quant_table* quant_tables[QUANT_SLOTS];
  jpeg_huff_table* dc_huff_tables[HUFF_SLOTS];
  jpeg_huff_table* ac_huff_tables[HUFF_SLOTS];
  /* Arithmetic-coding conditioning, by the components' dc_slot / ac_slot:
     the bounds L <= U <= 15 of the DC difference classes (defaults 0 and 1)
     and the split position Kx, 1..63, of the AC magnitude estimates
     (default 5). Values other than the defaults go into a DAC segment. */
  uint8_t arith_dc_lower[ARITH_SLOTS];
  uint8_t arith_dc_upper[ARITH_SLOTS];
  uint8_t arith_ac_kx[ARITH_SLOTS];
  int32_t scan_count;
  const jpeg_scan_entry* scan_script;
  jpeg_bool raw_input;
  /* Adaptive arithmetic coding (SOF9, SOF10 with a progressive script, SOF11
     with tessera_enable_lossless) instead of Huffman: no tables, no
     statistics pass (optimize_huffman is ignored), typically 5-10% smaller
     than optimized Huffman. A sink that suspends is an error (message 24). */
  jpeg_bool use_arithmetic;
  jpeg_bool optimize_huffman;
  jpeg_bool ccir601_sampling;
  int32_t smoothing;
  enum dct_method dct_method;
  uint32_t restart_interval;
  int32_t restart_rows;
  jpeg_bool emit_jfif;
  uint8_t jfif_major;
  uint8_t jfif_minor;
  uint8_t density_units;
  uint16_t x_density;
  uint16_t y_density;
  jpeg_bool emit_adobe;
  uint32_t next_row;
  jpeg_bool progressive;
  int32_t max_h_factor;
  int32_t max_v_factor;
  uint32_t imcu_rows;
  int32_t scan_component_count;
  jpeg_component* scan_components[MAX_SCAN_COMPONENTS];
  uint32_t mcus_per_row;
  uint32_t mcu_rows_in_scan;
  int32_t blocks_per_mcu;
  int32_t mcu_block_component[MAX_MCU_BLOCKS];
  int32_t Ss;
  int32_t Se;
  int32_t Ah;
  int32_t Al;
  struct encoder_master* master;
  struct encoder_main_buffer* main_buffer;
  struct encoder_prep_buffer* prep_buffer;
  struct encoder_coef_buffer* coef_buffer;
  struct marker_writer* marker_writer;
  struct color_encoder* color_encoder;
  struct downsampler* downsampler;
  struct forward_dct* fdct;
  struct entropy_encoder* entropy;
  jpeg_scan_entry* generated_script;
  int32_t generated_script_len;
  /* Lossless process (set by tessera_enable_lossless, cleared by
     jpeg_set_defaults): predictor 1..7 and point transform 0..precision-1. */
  jpeg_bool lossless;
  int32_t lossless_predictor;
  int32_t lossless_point_transform;
  int32_t effort; /* set with tessera_set_effort */
  int32_t tune;   /* set with tessera_set_tune */
  struct rd_quantizer* rd;
  /* The scale factor jpeg_set_linear_quality (and so jpeg_set_quality)
     last built the standard tables with, and its force_baseline; 0 once
     jpeg_add_quant_table has set a table since. The effort levels choose
     their own tables only for a quality set this way. */
  int32_t quality_scale;
  jpeg_bool quality_baseline;
};

struct jpeg_decompressor {
  JPEG_OBJECT_HEADER_FIELDS;
  jpeg_input_source* source;
  uint32_t image_width;
  uint32_t image_height;
  int32_t component_count;
  color_space file_color_space;
  color_space output_color_space;
  uint32_t scale_numerator;
  uint32_t scale_denominator;
  double gamma_out;
  jpeg_bool buffered_mode;
  jpeg_bool raw_output;
  enum dct_method dct_method;
  jpeg_bool fancy_upsampling;
  jpeg_bool block_smoothing;
  jpeg_bool quantize;
  enum dither_mode dither_mode;
  jpeg_bool prefer_two_pass;
  int32_t desired_colors;
  jpeg_bool allow_one_pass_quant;
  jpeg_bool allow_external_colormap;
  jpeg_bool allow_two_pass_quant;
  uint32_t output_width;
  uint32_t output_height;
  int32_t output_color_channels;
  int32_t output_channels;
  int32_t recommended_rows;
  int32_t colormap_size;
  sample_rows colormap;
  uint32_t output_row;
  int32_t input_scan;
  uint32_t input_imcu_row;
  int32_t output_scan;
  uint32_t output_imcu_row;
  int32_t (*coef_progress)[BLOCK_AREA];
  jpeg_quant_table* quant_tables[QUANT_SLOTS];
  jpeg_huff_table* dc_huff_tables[HUFF_SLOTS];
  jpeg_huff_table* ac_huff_tables[HUFF_SLOTS];
  int32_t precision;
  jpeg_component* components;
  jpeg_bool progressive;
  /* The frame is arithmetic-coded (SOF9, SOF10, SOF11); the conditioning below is
     what the datastream's DAC segments set (reset to the defaults at SOI). */
  jpeg_bool use_arithmetic;
  uint8_t arith_dc_lower[ARITH_SLOTS];
  uint8_t arith_dc_upper[ARITH_SLOTS];
  uint8_t arith_ac_kx[ARITH_SLOTS];
  uint32_t restart_interval;
  jpeg_bool jfif_seen;
  uint8_t jfif_major;
  uint8_t jfif_minor;
  uint8_t density_units;
  uint16_t x_density;
  uint16_t y_density;
  jpeg_bool adobe_seen;
  uint8_t adobe_transform_code;
  jpeg_bool ccir601_sampling;
  jpeg_marker_record* saved_markers;
  int32_t max_h_factor;
  int32_t max_v_factor;
  int32_t min_scaled_block;
  uint32_t imcu_rows;
  const sample_t* range_limit;
  int32_t scan_component_count;
  jpeg_component* scan_components[MAX_SCAN_COMPONENTS];
  uint32_t mcus_per_row;
  uint32_t mcu_rows_in_scan;
  int32_t blocks_per_mcu;
  int32_t mcu_block_component[MAX_MCU_BLOCKS];
  int32_t Ss;
  int32_t Se;
  int32_t Ah;
  int32_t Al;
  int32_t pending_marker;
  struct decoder_master* master;
  struct decoder_main_buffer* main_buffer;
  struct decoder_coef_buffer* coef_buffer;
  struct post_processor* post;
  struct input_controller* input_ctl;
  struct marker_reader* marker_reader;
  struct entropy_decoder* entropy;
  struct inverse_dct* idct;
  struct upsampler* upsampler;
  struct color_decoder* color_decoder;
  struct color_quantizer* quantizer;
  /* Set by jpeg_read_header for a lossless (SOF3) frame: Ss then holds the
     first scan's predictor and Al its point transform. */
  jpeg_bool lossless;
};

typedef struct jpeg_transform_options {
  transform_kind operation;
  jpeg_bool trim_edges;
  jpeg_bool to_grayscale;
  int32_t workspace_components;
  virt_block_array* workspace_arrays;
} jpeg_transform_options;

/* ---- Object lifecycle --------------------------------------------------- */

TESSERA_API jpeg_error_handler* jpeg_std_error(jpeg_error_handler* handler);
TESSERA_API void jpeg_CreateCompress(jpeg_compressor* obj, int32_t version,
                                     size_t record_size);
TESSERA_API void jpeg_CreateDecompress(jpeg_decompressor* obj, int32_t version,
                                       size_t record_size);
TESSERA_API void jpeg_destroy_compress(jpeg_compressor* obj);
TESSERA_API void jpeg_destroy_decompress(jpeg_decompressor* obj);
TESSERA_API void jpeg_destroy(jpeg_object_header* obj);
TESSERA_API void jpeg_abort_compress(jpeg_compressor* obj);
TESSERA_API void jpeg_abort_decompress(jpeg_decompressor* obj);
TESSERA_API void jpeg_abort(jpeg_object_header* obj);
TESSERA_API jpeg_quant_table* jpeg_alloc_quant_table(jpeg_object_header* obj);
TESSERA_API jpeg_huff_table* jpeg_alloc_huff_table(jpeg_object_header* obj);

/* Create with the version and record size of the caller's build. */
#define jpeg_create_compress(obj) \
  jpeg_CreateCompress((obj), LIBRARY_VERSION, sizeof(jpeg_compressor))
#define jpeg_create_decompress(obj) \
  jpeg_CreateDecompress((obj), LIBRARY_VERSION, sizeof(jpeg_decompressor))

/* ---- Standard streams --------------------------------------------------- */

TESSERA_API void jpeg_stdio_src(jpeg_decompressor* obj, FILE* stream);
TESSERA_API void jpeg_stdio_dest(jpeg_compressor* obj, FILE* stream);

/* ---- Compression parameters --------------------------------------------- */

TESSERA_API void jpeg_set_defaults(jpeg_compressor* obj);
TESSERA_API void jpeg_set_colorspace(jpeg_compressor* obj, color_space space);
TESSERA_API void jpeg_default_colorspace(jpeg_compressor* obj);
TESSERA_API void jpeg_set_quality(jpeg_compressor* obj, int32_t quality,
                                  jpeg_bool force_baseline);
TESSERA_API void jpeg_set_linear_quality(jpeg_compressor* obj,
                                         int32_t scale_factor,
                                         jpeg_bool force_baseline);
TESSERA_API void jpeg_add_quant_table(jpeg_compressor* obj, int32_t slot,
                                      const uint32_t* basic_table,
                                      int32_t scale_factor,
                                      jpeg_bool force_baseline);
TESSERA_API int32_t jpeg_quality_scaling(int32_t quality);
TESSERA_API void jpeg_simple_progression(jpeg_compressor* obj);

/* ---- Compression -------------------------------------------------------- */

TESSERA_API void jpeg_suppress_tables(jpeg_compressor* obj,
                                      jpeg_bool suppress);
TESSERA_API void jpeg_start_compress(jpeg_compressor* obj,
                                     jpeg_bool write_all_tables);
TESSERA_API uint32_t jpeg_write_scanlines(jpeg_compressor* obj,
                                          sample_rows rows,
                                          uint32_t row_count);
TESSERA_API uint32_t jpeg_write_raw_data(jpeg_compressor* obj,
                                         sample_planes planes,
                                         uint32_t row_count);
TESSERA_API void jpeg_finish_compress(jpeg_compressor* obj);
TESSERA_API void jpeg_write_marker(jpeg_compressor* obj, int32_t marker,
                                   const uint8_t* data, uint32_t length);
TESSERA_API void jpeg_write_m_header(jpeg_compressor* obj, int32_t marker,
                                     uint32_t length);
TESSERA_API void jpeg_write_m_byte(jpeg_compressor* obj, int32_t value);
TESSERA_API void jpeg_write_tables(jpeg_compressor* obj);

/* ---- Decompression input ------------------------------------------------ */

TESSERA_API int32_t jpeg_read_header(jpeg_decompressor* obj,
                                     jpeg_bool require_image);
TESSERA_API int32_t jpeg_consume_input(jpeg_decompressor* obj);
TESSERA_API jpeg_bool jpeg_input_complete(jpeg_decompressor* obj);
TESSERA_API jpeg_bool jpeg_has_multiple_scans(jpeg_decompressor* obj);
TESSERA_API jpeg_bool jpeg_finish_decompress(jpeg_decompressor* obj);
TESSERA_API void jpeg_save_markers(jpeg_decompressor* obj, int32_t marker,
                                   uint32_t length_limit);
TESSERA_API void jpeg_set_marker_processor(jpeg_decompressor* obj,
                                           int32_t marker,
                                           jpeg_marker_handler handler);
TESSERA_API jpeg_bool jpeg_resync_to_restart(jpeg_decompressor* obj,
                                             int32_t desired);

/* ---- Decompression output ----------------------------------------------- */

TESSERA_API void jpeg_calc_output_dimensions(jpeg_decompressor* obj);
TESSERA_API void jpeg_new_colormap(jpeg_decompressor* obj);
TESSERA_API jpeg_bool jpeg_start_decompress(jpeg_decompressor* obj);
TESSERA_API uint32_t jpeg_read_scanlines(jpeg_decompressor* obj,
                                         sample_rows rows,
                                         uint32_t row_capacity);
TESSERA_API uint32_t jpeg_read_raw_data(jpeg_decompressor* obj,
                                        sample_planes planes,
                                        uint32_t row_capacity);
TESSERA_API jpeg_bool jpeg_start_output(jpeg_decompressor* obj,
                                        int32_t scan_number);
TESSERA_API jpeg_bool jpeg_finish_output(jpeg_decompressor* obj);

/* ---- Transcoding -------------------------------------------------------- */

TESSERA_API virt_block_array* jpeg_read_coefficients(jpeg_decompressor* obj);
TESSERA_API void jpeg_write_coefficients(jpeg_compressor* obj,
                                         virt_block_array* arrays);
TESSERA_API void jpeg_copy_critical_parameters(const jpeg_decompressor* src,
                                               jpeg_compressor* dst);
TESSERA_API void jtransform_request_workspace(jpeg_decompressor* src,
                                              jpeg_transform_options* options);
TESSERA_API virt_block_array* jtransform_adjust_parameters(
    jpeg_decompressor* src, jpeg_compressor* dst, virt_block_array* src_arrays,
    jpeg_transform_options* options);
TESSERA_API void jtransform_execute_transformation(
    jpeg_decompressor* src, jpeg_compressor* dst, virt_block_array* src_arrays,
    jpeg_transform_options* options);
TESSERA_API void jcopy_markers_setup(jpeg_decompressor* src, int32_t option);
TESSERA_API void jcopy_markers_execute(jpeg_decompressor* src,
                                       jpeg_compressor* dst, int32_t option);

/* ---- Version ------------------------------------------------------------ */

/* The version these declarations belong to. */
#define TESSERA_VERSION_MAJOR 1
#define TESSERA_VERSION_MINOR 3
#define TESSERA_VERSION_PATCH 0

/* The version of the library actually loaded: "MAJOR.MINOR.PATCH" (a static
   string), and MAJOR * 10000 + MINOR * 100 + PATCH. */
TESSERA_API const char* tessera_version(void);
TESSERA_API int tessera_version_number(void);

/* ---- Effort: smaller files for more encoder time ----------------------- */

/* tessera_set_effort: call after jpeg_set_defaults (which sets 0) and before
   jpeg_start_compress. Level 0, the default, is the standard encoder, byte
   for byte. Higher levels spend more time for smaller files at the same
   quality, decodable by every JPEG decoder, and always write optimized
   tables:
     1  where the quality was set with jpeg_set_quality (or
        jpeg_set_linear_quality) and no table since, the "perceptual"
        luminance table at the same scale (see tessera_quant_table); AC
        values under 0.7 of a step become zero;
     2  as 1, and the AC values of each block of table 0 (luminance)
        chosen by weighing the error against the bits they cost in the
        Huffman tables set up (trading a little error for many bits), more
        boldly in busy blocks for TESSERA_TUNE_SSIM;
     3  as 2 for every block, decided again twice with the optimized
        tables' code lengths, and for the script jpeg_simple_progression
        made, the scan script that codes smallest among its variants
        (written over that script, so obj->scan_script shows it after).
   At a given quality number files come out about as large as the standard
   encoder's (a few percent smaller on average, up to 18% either way per
   image) and closer to the source; at equal SSIM they are 13-17% smaller
   on average (docs/rate_distortion.md). The
   effort never changes the image size, sampling, color space or markers;
   it applies to Huffman-coded images compressed from rows (not to
   jpeg_write_coefficients, nor to arithmetic coding). Other levels raise
   message 140.
   tessera_set_tune says what the choices aim at: TESSERA_TUNE_SSIM (the
   default) weighs each coefficient's error in its own quantization step,
   as the eye sees it; TESSERA_TUNE_PSNR weighs every coefficient's error
   alike (mean squared error). Other values raise message 141. */
#define TESSERA_MAX_EFFORT 3
#define TESSERA_TUNE_SSIM 0
#define TESSERA_TUNE_PSNR 1
TESSERA_API void tessera_set_effort(jpeg_compressor* obj, int level);
TESSERA_API void tessera_set_tune(jpeg_compressor* obj, int tune);

/* tessera_quant_table: the basic table (quality 50, natural order) of a
   named set for a table slot (0 luminance; 1 and above chrominance), for
   jpeg_add_quant_table with jpeg_quality_scaling(quality); NULL for an
   unknown name or slot. "standard" is the set jpeg_set_quality uses;
   "perceptual" has a luminance table with finer high frequencies (the
   standard's steps up to 16 kept, larger ones flattened): smaller files
   than the standard's at equal SSIM (see docs/rate_distortion.md), larger
   ones at the same quality number. The effort levels choose it
   themselves. */
TESSERA_API const uint32_t* tessera_quant_table(const char* name, int slot);

/* ---- Limits for input from strangers ------------------------------------ */

/* The defaults the tessera tool and the one-call functions use: every real
   photo up to 16384 x 16384 pixels decodes within them (a 4:4:4 progressive
   image of that size needs about 1.6 GB). A caller of the full API sets
   obj->allocator->memory_limit after creating the object (bytes; 0 = no
   limit; the JPEGMEM environment variable sets it too). The allocator
   refuses, before obtaining anything, a request that would take the
   object's total beyond the limit: message 124 "Memory limit exceeded: %s"
   with the bytes needed and the limit. Being a 32-bit field, the limit
   cannot exceed 2147483647 bytes; 0 lifts it. */
#define TESSERA_DEFAULT_MAX_MEMORY 2000000000
#define TESSERA_DEFAULT_MAX_PIXELS 268435456u /* 16384 x 16384 */
/* Scans of one datastream: real encoders write at most a few dozen, while
   thousands of tiny scans over a large frame would take minutes. */
#define TESSERA_DEFAULT_MAX_SCANS 1000
/* Work of one datastream, in blocks decoded: every block of every scan
   that codes it counts once, except blocks that a scan of a multi-scan
   datastream passes over undecoded (those an end-of-band run covers with
   nothing to refine, and those after the scan's data ran out). A 16384 x 16384 4:4:4 progressive photo with
   the usual ten scans decodes at most 60 million; a small file of many scans
   with data in every block of a huge frame could otherwise take minutes.
   tessera_set_max_work sets the limit of a decompressor (any time after
   jpeg_create_decompress; it holds for every later datastream; 0, the
   default of the full API, lifts it). Beyond it the decoder stops with
   message 131 "Work limit exceeded: %s" with the blocks decoded and the
   limit. */
#define TESSERA_DEFAULT_MAX_WORK 268435456u
TESSERA_API void tessera_set_max_work(jpeg_decompressor* obj, uint64_t max_blocks);

/* ---- Samples wider than 8 bits; lossless JPEG -------------------------- */

/* Rows of 16-bit samples (native byte order), for images whose precision is
   above 8 bits and for every lossless image. A 16-bit row holds, per pixel,
   one sample per component in component order (R,G,B for an RGB
   datastream, Y,Cb,Cr for a YCbCr one, a single sample for gray), with no
   padding: unlike the four-byte B,G,R,X pixels of the 8-bit calls. Sample
   values run from 0 to 2^precision - 1; obj->precision is known after
   jpeg_read_header (decoding) and must be set before jpeg_start_compress
   (encoding).

   Decoding: the 8-bit calls (jpeg_read_scanlines, jpeg_read_raw_data)
   refuse these images with message 133 (lossless) or 142 (12-bit DCT),
   which name the 16-bit call; they never deliver cut-down samples. A lossless image is delivered as its
   components exactly as coded, without color conversion
   (output_color_space defaults to the datastream's color space; CS_GRAY
   from a YCbCr image gives its first component; any other conversion is
   message 27), at full size (scaling, color quantization and raw 8-bit
   output do not apply: message 138). output_channels then counts the
   samples of one pixel. A component coded at a lower sampling (for example
   two chroma samples for four luma samples) is enlarged to full size by
   replication, so the delivered samples are exactly the coded ones;
   tessera_read_raw_data16 gives them at their own sampling instead. The
   whole image is decoded by jpeg_start_decompress (which may suspend, as
   for multi-scan images) and the rows are then copied out. Corrupt data
   decode as far as they can, with warnings; the rows after a segment's
   data ran out repeat the row above them. The work budget
   (tessera_set_max_work) counts 64 samples of every row as one block. For
   the point transform, the delivered samples are the coded ones shifted
   back up (the dropped low bits are 0).

   A 12-bit DCT image (extended sequential or progressive, Huffman or
   arithmetic coded) goes through the same calls, with the DCT's options:
   scaling, block smoothing, buffered mode and raw planes work as for 8-bit
   data (tessera_read_raw_data16 then delivers an iMCU row per call, as
   jpeg_read_raw_data does: max_v_factor x min_scaled_block image rows,
   rows of whole blocks), and colors are converted: YCbCr to R,G,B (the default for a
   YCbCr datastream, output_channels 3) or gray, YCCK to C,M,Y,K, gray to
   R,G,B, and every color space to itself. Every dct_method gives the
   accurate integer transform at 12 bits. Color quantization is message
   143; threads do not divide 12-bit output. jpeg_read_coefficients reads
   12-bit coefficients as it reads 8-bit ones.

   tessera_read_scanlines16: like jpeg_read_scanlines, with rows of
   output_channels x output_width samples.
   tessera_read_raw_data16: like jpeg_read_raw_data (set raw_output before
   jpeg_start_decompress): planes[c] holds rows of component c at its own
   sampling, components[c].sampled_width samples each; one call delivers
   max_v_factor image rows, that is v_factor rows of each component
   (row_capacity counts image rows and must be at least max_v_factor).

   Encoding: tessera_write_scanlines16 takes rows of component_count
   samples per pixel in component order, as the file stores them: 16-bit
   rows are never color-converted, so the input color space must equal the
   file color space (tessera_enable_lossless arranges that). Every value
   must fit obj->precision bits (message 137 otherwise). jpeg_write_scanlines
   refuses a lossless compressor with message 134.
   12-bit DCT compression: set obj->precision = 12 after jpeg_set_defaults;
   tessera_write_scanlines16 then takes, per pixel, the samples of
   input_color_space (R,G,B for CS_RGB, one for CS_GRAY, four for CMYK and
   YCCK, input_channels otherwise) and converts them as the 8-bit rows are
   (RGB to YCbCr or gray, CMYK to YCCK); jpeg_write_scanlines and
   jpeg_write_raw_data refuse with message 144. Huffman tables are always
   computed for the image (the standard tables stop at the 8-bit classes);
   quality tables keep 16-bit entries where they pass 255 unless
   force_baseline is set; progressive scripts may use Al up to 13; every
   dct_method gives the accurate integer transform; input smoothing is
   message 143; effort above 0 is not applied (the standard encoder
   runs).

   tessera_write_raw_data16: like jpeg_write_raw_data (set raw_input after
   tessera_enable_lossless, and the components' h_factor / v_factor as the
   planes are sampled, before jpeg_start_compress): planes[c] holds rows of
   component c at its own sampling, components[c].sampled_width samples
   each (ceil(image_width x h_factor / max h_factor)); one call takes
   max_v_factor image rows, that is v_factor rows of each component
   (row_count counts image rows and must be at least max_v_factor, message
   23 otherwise); rows below the image's last are not read. Returns the
   image rows taken. The samples are coded as they come, sample for sample
   (the mirror of tessera_read_raw_data16); an interleaved scan needs at
   most 10 samples per MCU, otherwise each component has its own scan.
   jpeg_write_raw_data refuses a lossless compressor (message 138). At 12
   bits without lossless, tessera_write_raw_data16 takes the planes as
   jpeg_write_raw_data does: an iMCU row per call (max_v_factor x 8 image
   rows; v_factor x 8 rows of whole blocks, components[c].width_blocks x 8
   samples, of each component), the samples 0..4095 as they are. */
TESSERA_API uint32_t tessera_read_scanlines16(jpeg_decompressor* obj, uint16_t** rows,
                                              uint32_t row_capacity);
TESSERA_API uint32_t tessera_read_raw_data16(jpeg_decompressor* obj, uint16_t*** planes,
                                             uint32_t row_capacity);
TESSERA_API uint32_t tessera_write_scanlines16(jpeg_compressor* obj,
                                               const uint16_t* const* rows,
                                               uint32_t row_count);
TESSERA_API uint32_t tessera_write_raw_data16(jpeg_compressor* obj,
                                              const uint16_t* const* const* planes,
                                              uint32_t row_count);

/* Lossless compression (call after jpeg_set_defaults, before
   jpeg_start_compress; set obj->precision, 2..16, before or after).
   predictor 1..7 chooses the neighbour prediction (1 left, 2 above,
   3 above-left, 4 left + above - above-left, 5 left + (above - above-left)
   / 2, 6 above + (left - above-left) / 2, 7 (left + above) / 2);
   point_transform drops that many low bits of every sample before coding
   (0 keeps them all: the decoded image equals the input sample for
   sample; otherwise it equals the input with those bits cleared). The
   file color space becomes the input color space (no color conversion)
   and every component is coded at full sampling (raw planes,
   tessera_write_raw_data16, may be subsampled). All components go in one
   scan when there are at most 4 (and an MCU holds at most 10 samples),
   otherwise one scan each. The Huffman tables are always computed for the
   image (the standard tables do not cover differences of more than 11
   bits), so the whole image is kept until jpeg_finish_compress, which
   writes the frame, the tables and the scans. With use_arithmetic the frame
   is SOF11, each difference conditioned on those to its left and above
   (bounds arith_dc_lower / arith_dc_upper of the component's slot); an
   image of one scan is then coded as its rows come, holding two MCU rows
   of samples (markers go before the first row). A restart interval counts
   whole rows: restart_rows, or restart_interval rounded up to whole rows.
   Bad values are message 135. */
TESSERA_API void tessera_enable_lossless(jpeg_compressor* obj, int32_t predictor,
                                         int32_t point_transform);

/* ---- Threads ------------------------------------------------------------ */

/* How many threads one image may use: call on a compressor or decompressor
   after creating it and before the image starts (jpeg_start_compress,
   jpeg_start_decompress; before jpeg_read_header or after it), otherwise
   message 20. 1, the default, creates no thread. n > 1 uses up to n
   threads, the caller's included; 0 (or a negative value) one per CPU the
   process may run on (its affinity mask, not the machine's core count), but
   no more than the image has work for (a small image gets one thread).
   The setting stays for every later image of the object.
   Every thread count gives the same output: pixels, bytes, warnings and
   their order, and the error of a bad datastream. The threads are created
   when the image starts and joined when it finishes, is aborted or fails,
   or the object is destroyed; the library's memory for them comes from the
   object's allocator and counts against memory_limit. Threads need more
   memory than one thread (their records, and the bands below), and are
   only a speed-up: a decompression takes its whole-image arrays first,
   and each threaded stage goes parallel only where its memory (at most a
   quarter of what the limit leaves, the records an eighth) fits beside
   what one thread may still need (the tables of later scans), otherwise
   it runs on one thread. So a limit one thread decodes an image under
   never fails with threads, and where one thread fails a threaded decode
   fails with the same error and text; the one exception is markers saved
   with jpeg_save_markers that come after the first scan, whose memory is
   not known in advance. A compression's threads keep a quarter of what
   the limit leaves likewise, so a limit set within a few kilobytes per
   thread of what one thread needs can fail with threads only there. The
   error handler and the
   progress hook are only ever called on the caller's thread.
   Parallel in this release: compression (color conversion, downsampling
   and the forward DCT of bands of iMCU rows, the statistics of optimized
   tables, and the output of sequential and progressive Huffman scans by
   ranges of iMCU rows) with optimized tables or a progressive script, and
   with fixed tables into the memory or standard-stream sink (a sink of the
   caller's, which may suspend, gets one thread there); a single sequential
   scan with optimized tables (effort 0, 8-bit) keeps each row's recorded
   symbols instead of the whole image's coefficients, in memory counted as
   the coefficients would be, and codes the scan from them;
   jpeg_write_coefficients, whose scans are coded as a compression's (the
   threads set on the compressor), and jtransform_execute_transformation,
   whose block moves run on the destination compressor's threads when
   jpeg_write_coefficients came first; decompression's
   reconstruction (inverse DCT, upsampling, color conversion) in bands of
   iMCU rows, for multi-scan images once their input is complete and for
   single-scan images (at 1/4 and below where their entropy decoding runs
   in parallel). A single scan of sequential Huffman data that the source's
   buffer holds up to the marker that ends it (the memory source, the
   one-call API) is entropy-decoded in parallel, at its restart markers or,
   on three threads or more, at proven places in data without them: each
   job of a band decodes the rows it reconstructs. Otherwise, and from the
   first damage found in the scan on, the next band is entropy-decoded on
   the caller's thread while the current one is made. The scans of a progressive Huffman image
   are entropy-decoded ahead on the workers where the rest of its data is
   in the source's buffer, several at once, a large scan with restart
   intervals in several parts cut at its restart markers. Other entropy decoding and color-quantized
   output run on the caller's thread. */
TESSERA_API void tessera_set_threads(jpeg_object_header* obj, int threads);

/* ---- Buffers handed to the caller ------------------------------------- */

/* Buffers the library hands to the caller */
TESSERA_API void tessera_free(void* p);

/* ---- Photo metadata: ICC profiles, Exif orientation -------------------- */

/* ICC color profiles, carried in APP2 markers split into numbered chunks.
   tessera_keep_icc_profile: call before jpeg_read_header; keeps the APP2
   markers (in saved_markers, like jpeg_save_markers), at most 255 of them,
   as many as a profile can have: a datastream with more has a malformed
   set, and the rest are not held (jpeg_save_markers for APP2 afterwards
   keeps every one).
   tessera_read_icc_profile: call after jpeg_read_header (until the image is
   finished); joins the chunks in sequence-number order into a buffer from
   malloc that the caller frees with tessera_free. Returns 1 with *profile
   and *size set, or 0 with them null and 0 when there is no profile. A
   malformed set (a chunk missing, repeated, out of range or cut short)
   raises a warning and gives no profile.
   tessera_write_icc_profile: call after jpeg_start_compress (or
   jpeg_write_coefficients) and before the first row; writes the profile in
   as many APP2 markers as it needs (65519 bytes each, at most 255). */
TESSERA_API void tessera_keep_icc_profile(jpeg_decompressor* obj);
TESSERA_API int32_t tessera_read_icc_profile(jpeg_decompressor* obj,
                                             uint8_t** profile, size_t* size);
TESSERA_API void tessera_write_icc_profile(jpeg_compressor* obj,
                                           const uint8_t* profile,
                                           size_t size);

/* Exif orientation (the TIFF orientation tag of an Exif APP1 marker, in
   either byte order). tessera_keep_exif: call before jpeg_read_header;
   keeps the APP1 markers. tessera_exif_orientation: after jpeg_read_header;
   1..8, or 0 when there is no Exif orientation (or it is malformed). */
TESSERA_API void tessera_keep_exif(jpeg_decompressor* obj);
TESSERA_API int32_t tessera_exif_orientation(jpeg_decompressor* obj);

/* The lossless transform that shows stored pixels of this Exif orientation
   upright (TRANSFORM_NONE for 1 and for values outside 1..8). */
TESSERA_API transform_kind tessera_orientation_transform(int32_t orientation);
/* The single transform equal to applying first, then second. */
TESSERA_API transform_kind tessera_compose_transforms(transform_kind first,
                                                      transform_kind second);
/* Rewrites the source's kept Exif markers for a transformed destination:
   the pixel dimensions become the destination's, and the orientation tag
   (where there is one) becomes 1 when made_upright is set (the applied
   transform turned the picture upright), and otherwise the orientation
   that shows the upright picture with the applied transform on top.
   Call after jtransform_adjust_parameters and before
   jcopy_markers_execute, which then copies the rewritten markers. */
TESSERA_API void tessera_update_exif(jpeg_decompressor* src,
                                     const jpeg_compressor* dst,
                                     transform_kind applied,
                                     jpeg_bool made_upright);

/* ---- Walking the markers without decoding ------------------------------ */

/* Steps over the marker segments of a datastream by their lengths, and over
   entropy-coded data up to the next marker, decoding nothing: one pass over
   the bytes whatever the frame declares (the one-call functions count a
   datastream's scans this way before they decode). Restart markers, stuffed
   zeros, fill bytes and stray bytes between segments are passed over.
   next_byte(context) returns the next byte (0..255), or -1 at the end of the
   data. visit(context, marker, length) is called for every marker segment
   with the number of bytes after its length field; it must take exactly
   that many through next_byte (or stop the walk), and returns
   TESSERA_WALK_NEXT_SEGMENT, TESSERA_WALK_SCAN_DATA (the segment was a scan
   header: its entropy-coded data come next) or TESSERA_WALK_STOP.
   in_scan is 0 to start at the SOI marker, 1 to start just after a scan
   header (with entropy-coded data first). Returns what ended the walk:
   TESSERA_WALK_NOT_JPEG (no SOI at the start), TESSERA_WALK_ENDED (the data
   ended), TESSERA_WALK_REACHED_EOI, TESSERA_WALK_BAD_LENGTH (a segment length
   below 2), TESSERA_WALK_STOPPED (by visit) or TESSERA_WALK_INVALID_ARGUMENT
   (next_byte or visit is NULL). */
typedef int (*tessera_walk_next_byte)(void* context);
typedef int (*tessera_walk_visit)(void* context, int marker, size_t length);
enum { TESSERA_WALK_STOP = 0, TESSERA_WALK_NEXT_SEGMENT = 1, TESSERA_WALK_SCAN_DATA = 2 };
enum {
  TESSERA_WALK_NOT_JPEG = 0,
  TESSERA_WALK_ENDED = 1,
  TESSERA_WALK_REACHED_EOI = 2,
  TESSERA_WALK_BAD_LENGTH = 3,
  TESSERA_WALK_STOPPED = 4,
  TESSERA_WALK_INVALID_ARGUMENT = 5
};
TESSERA_API int tessera_walk_markers(tessera_walk_next_byte next_byte, tessera_walk_visit visit,
                                     void* context, int in_scan);

/* ---- Pixel rows --------------------------------------------------------- */

/* The full API's CS_RGB rows hold four bytes per pixel: B, G, R and a fourth
   byte that the library neither reads on input nor writes on output (BGRX).
   These calls convert one row of `width` pixels between BGRX and the orders
   that image files and other libraries use, with the fastest kernels this
   CPU runs (always the same bytes). `in` and `out` must not overlap; a
   width of 0 writes nothing.
   tessera_rgb_to_bgrx: R, G, B (3 bytes) to B, G, R, 0.
   tessera_bgr_to_bgrx: B, G, R (3 bytes) to B, G, R, 0.
   tessera_bgra_to_bgrx: B, G, R, A (4 bytes) to B, G, R, 0.
   tessera_cmyk_to_bgrx: C, M, Y, K (4 bytes) as Adobe applications write
   them (inverted: 255 is no ink) to B, G, R, 0; red is C x K / 255 rounded
   to nearest, green M x K / 255, blue Y x K / 255 (the CMYK conversion of
   tessera_decode).
   tessera_bgrx_to_rgb: B, G, R, X to R, G, B (3 bytes; X is not read).
   tessera_bgrx_to_bgr: B, G, R, X to B, G, R (3 bytes; X is not read). */
TESSERA_API void tessera_rgb_to_bgrx(const uint8_t* in, uint8_t* out, uint32_t width);
TESSERA_API void tessera_bgr_to_bgrx(const uint8_t* in, uint8_t* out, uint32_t width);
TESSERA_API void tessera_bgra_to_bgrx(const uint8_t* in, uint8_t* out, uint32_t width);
TESSERA_API void tessera_cmyk_to_bgrx(const uint8_t* in, uint8_t* out, uint32_t width);
TESSERA_API void tessera_bgrx_to_rgb(const uint8_t* in, uint8_t* out, uint32_t width);
TESSERA_API void tessera_bgrx_to_bgr(const uint8_t* in, uint8_t* out, uint32_t width);

/* ---- Memory streams and one-call decoding and encoding ----------------- */

/* Memory source and sink for the full API. The sink grows its buffer as needed; *buffer and *size
   are valid after jpeg_finish_compress; the caller frees *buffer with tessera_free.
   The source reads the caller's bytes in place (they must stay unchanged until the image is
   finished); like the standard source it never suspends, reports no data at all as "Empty input
   file" and the end of the data as warning "Premature end of JPEG file" plus an EOI marker. Each
   datastream read with the object starts again at the first byte.
   The sink starts a fresh buffer for every image and stores it in *buffer at once, so *buffer
   always names the sink's current buffer (or NULL): free it with tessera_free also after an
   error or jpeg_abort, and take it before the next image starts (the sink never frees or
   reuses it). buffer and size must stay valid while the object writes. */
TESSERA_API void tessera_memory_source(jpeg_decompressor* obj, const uint8_t* data, size_t size);
TESSERA_API void tessera_memory_sink(jpeg_compressor* obj, uint8_t** buffer, size_t* size);

/* Pixel formats of the one-call functions; the value is not the byte count. */
enum { TESSERA_GRAY = 1, TESSERA_RGB = 3, TESSERA_RGBA = 4, TESSERA_BGRA = 5 };  /* bytes per pixel: 1, 3, 4, 4 */
/* 16 bits per sample in native byte order: gray (2 bytes per pixel) and
   R,G,B (6 bytes). Values run from 0 to 2^precision - 1 (the report's
   precision), not scaled to 16 bits. */
enum { TESSERA_GRAY16 = 6, TESSERA_RGB16 = 7 };

struct tessera_decode_report;

/* The options of the one-call functions grow over releases without
   breaking programs built against an older header: struct_size says which
   fields the caller's record has. Fill it with the _INIT macro (or the
   _init function), which also gives every field its default, then set the
   fields wanted:
       tessera_decode_options options = TESSERA_DECODE_OPTIONS_INIT;
       options.threads = 4;
   A record of an earlier release's layout (1.2.0's encoding record ended
   with `effort`) is taken with the fields it lacks at their defaults; any
   other smaller struct_size is refused as an invalid argument, and so is one larger
   than the library's whose extra bytes are not all zero (fields the
   library does not know, asked for by a newer header) or more than 1024
   bytes larger (no record of this kind will grow so much). Zero in any field
   means its default. */
typedef struct tessera_decode_options {
  size_t struct_size;       /* sizeof(tessera_decode_options) */
  int format;               /* one of the above; 0 = TESSERA_RGB */
  int scale_denominator;    /* 1, 2, 4 or 8; 0 = 1 */
  size_t max_memory;        /* 0 = library default limit */
  uint64_t max_pixels;      /* 0 = library default limit */
  int threads;              /* as tessera_set_threads; 0 = one per CPU */
  /* Filled with what the datastream told beside the pixels (see
     tessera_decode_report below); NULL = not wanted. */
  struct tessera_decode_report* report;
} tessera_decode_options;

typedef struct tessera_encode_options {
  size_t struct_size;       /* sizeof(tessera_encode_options) */
  int quality;              /* 1..100; 0 = 75 */
  int subsampling;          /* 444, 422 or 420; 0 = 420 */
  int progressive, optimize;/* booleans */
  int threads;              /* as tessera_set_threads; 0 = one per CPU */
  /* An ICC color profile to store (icc_profile_size bytes, split into as
     many APP2 markers as it needs; NULL or 0 = none). A profile over 255
     chunks of 65519 bytes is refused. */
  const uint8_t* icc_profile;
  size_t icc_profile_size;
  int lossless;             /* 1..7: lossless with this predictor; 0 = DCT */
  int point_transform;      /* lossless: low bits dropped, 0..precision-1 */
  int precision;            /* lossless: 2..16; 0 = 8 (16 for the 16-bit formats); 12 with a
                               16-bit format and lossless 0: 12-bit DCT */
  int effort;               /* 0..TESSERA_MAX_EFFORT as tessera_set_effort; 0 = the standard
                               encoder */
  int arithmetic;           /* boolean: arithmetic coding instead of Huffman (SOF9, SOF10
                               progressive, SOF11 lossless); effort and optimize do not
                               apply to it */
  int tune;                 /* TESSERA_TUNE_SSIM (0, the default) or TESSERA_TUNE_PSNR, as
                               tessera_set_tune */
} tessera_encode_options;

#define TESSERA_DECODE_OPTIONS_INIT {sizeof(tessera_decode_options), 0, 0, 0, 0, 0, NULL}
#define TESSERA_ENCODE_OPTIONS_INIT {sizeof(tessera_encode_options), 0, 0, 0, 0, 0, NULL, 0, 0, 0, 0, 0, 0, 0}

/* The same as the macros, for code that fills a record at run time. They
   are compiled into the caller, so struct_size is the caller's size. */
static inline void tessera_decode_options_init(tessera_decode_options* options) {
  const tessera_decode_options defaults = TESSERA_DECODE_OPTIONS_INIT;
  *options = defaults;
}
static inline void tessera_encode_options_init(tessera_encode_options* options) {
  const tessera_encode_options defaults = TESSERA_ENCODE_OPTIONS_INIT;
  *options = defaults;
}

/* 0 on success; otherwise a message code, with the message text in message (message_size bytes,
   may be 0). Never exits, never longjmps into the caller, safe to call from many threads at once.
   Pixels are tightly packed rows; the caller frees *pixels / *jpeg with tessera_free. options may be NULL.

   Results: on success message holds "" (when message_size > 0); on failure the composed text,
   cut to message_size - 1 characters. The codes are those of the message table (for example 53
   "Not a JPEG file: starts with 0x%02x 0x%02x", 42 "Empty input file", 27 "Unsupported color
   conversion request" for a format the datastream's colors cannot give) and the two below. On
   failure *pixels / *jpeg are NULL and the sizes 0; nothing is left to free. Nothing is written
   to the standard error stream.

   Decoding: the same pixels as the full API with its default parameters. TESSERA_RGB gives
   R,G,B; TESSERA_RGBA and TESSERA_BGRA give alpha 255; TESSERA_GRAY gives the luminance of a
   color image. Datastreams the full API delivers only as their own components are converted
   here: RGB-coded ones (Adobe transform 0, or components 'R','G','B') from their components,
   CMYK and YCCK ones from CMYK taken as inverted, as Adobe applications write it
   (red = C x K / 255, and so on); their gray is the luminance of that RGB. Width and height
   are those of the output, after scaling (rounded up). Damaged data that still decode (a
   datastream cut short in the image data, corrupt entropy-coded segments) succeed, with the
   warnings counted in the report.
   Limits: max_pixels bounds width x height of the datastream (checked before any image memory is
   taken; default TESSERA_DEFAULT_MAX_PIXELS); max_memory bounds the library's working memory
   (default TESSERA_DEFAULT_MAX_MEMORY; the decoded pixels handed back are not counted, max_pixels
   bounds them). The library counts memory in 32 bits: a max_memory above INT32_MAX bytes
   (about 2 GiB) is treated as INT32_MAX; the JPEGMEM environment variable does not apply to
   one-call decoding. A datastream that needs whole-image coefficient memory
   (progressive or multi-scan) above the limit is refused before that memory is taken, and one
   with more than TESSERA_DEFAULT_MAX_SCANS scans before any of them is decoded (its markers are
   counted first; real encoders write at most a few dozen; thousands of tiny scans over a large
   frame would take minutes). Decoding stops beyond TESSERA_DEFAULT_MAX_WORK blocks decoded.

   Encoding: stride is the distance in bytes between the starts of two rows (0 = tightly packed);
   a stride smaller than a row is refused. TESSERA_RGB/RGBA/BGRA are written as YCbCr (alpha is
   ignored), TESSERA_GRAY as grayscale (subsampling does not apply). Quality 1..100 with baseline
   tables; progressive gives the standard progressive script; optimize computes optimal Huffman
   tables. Only JPEGMEM limits the memory of encoding (the pixels are already the caller's).

   Wider samples and lossless data. Decoding a lossless datastream gives its samples exactly in
   TESSERA_GRAY16 and TESSERA_RGB16 (a 3-component image as its components, without color
   conversion; a gray one repeated in R, G and B; gray of a 3-component one is its first
   component when it is YCbCr and the luminance of R,G,B otherwise; 4 components are message
   27), and in the 8-bit formats rescaled to 0..255 (v x 255 / (2^precision - 1), rounded). A
   12-bit DCT datastream is delivered the same way, its YCbCr converted to R,G,B, at any scale.
   An 8-bit DCT datastream in a 16-bit format gives its 8-bit values (0..255). scale_denominator
   reduces a lossless image as it does a DCT one: each output sample is the rounded mean of the
   samples it covers (fewer at the right and bottom edges). Encoding the 16-bit formats needs
   lossless (1..7, the predictor) or precision 12 (12-bit DCT with the quality, subsampling and
   progressive options); the samples must fit the precision (message
   137). lossless with an 8-bit format codes its samples at precision 8 (RGBA/BGRA without
   alpha), as R,G,B components without color conversion. arithmetic selects arithmetic coding
   for either process. */
#define TESSERA_ERROR_INVALID_ARGUMENT 1000 /* "Invalid argument: %s" (names what is wrong) */
#define TESSERA_ERROR_LIMIT 1001 /* "Image exceeds the pixel limit: %u x %u",
                                    "Image exceeds the memory limit: needs %llu bytes",
                                    "Image exceeds the scan limit: more than %d scans", the
                                    allocator's "Memory limit exceeded: %s", or the decoder's
                                    "Work limit exceeded: %s" */

TESSERA_API int tessera_info(const uint8_t* data, size_t size, uint32_t* width, uint32_t* height, int* components,
                 char* message, size_t message_size);   /* header only: no pixels decoded */
/* tessera_info with every header fact of the report below (size, components, color space,
   process: progressive, lossless, arithmetic; precision); warnings count those of the header,
   no ICC profile is read. */
struct tessera_decode_report;
TESSERA_API int tessera_info_ex(const uint8_t* data, size_t size, struct tessera_decode_report* report,
                 char* message, size_t message_size);
TESSERA_API int tessera_decode(const uint8_t* data, size_t size, const tessera_decode_options* options,
                   uint8_t** pixels, uint32_t* width, uint32_t* height, char* message, size_t message_size);
TESSERA_API int tessera_encode(const uint8_t* pixels, uint32_t width, uint32_t height, size_t stride, int format,
                   const tessera_encode_options* options, uint8_t** jpeg, size_t* jpeg_size,
                   char* message, size_t message_size);

/* What a decode tells beside the pixels (options->report). warnings counts the warnings of the image
   (damaged but decodable data: "Premature end of JPEG file", "Corrupt JPEG data: ..."); a clean
   datastream has 0. first_warning is the code of the first one (0 if none) and
   first_warning_text its composed text ("" if none). The fields describe the datastream; they
   are filled as far as the header was read, also when the call fails. */
typedef struct tessera_decode_report {
  /* The fields of 1.1, which tessera_decode_ex fills; later fields only
     ever follow them. */
  uint32_t image_width;     /* size in the datastream, before scaling */
  uint32_t image_height;
  int components;           /* components in the datastream */
  int color_space;          /* color_space of the datastream (CS_GRAY, CS_YCC, CS_RGB, ...) */
  int progressive;          /* 1 for a progressive datastream */
  int warnings;
  int first_warning;
  char first_warning_text[JPEG_MESSAGE_LENGTH];
  /* The datastream's ICC color profile, reassembled from its APP2 chunks
     (NULL and 0 when it has none, or a malformed set, which also counts a
     warning). On success the caller frees it with tessera_free; on failure
     it is NULL. Only a call with a report keeps the APP2 markers for it. */
  uint8_t* icc_profile;
  size_t icc_profile_size;
  /* Since 1.2 (through options->report and tessera_info_ex): */
  int precision;            /* bits per sample: 8 or 12 for DCT, 2..16 for lossless */
  int lossless;             /* lossless (SOF3): the first scan's predictor 1..7; 0 = DCT */
  int point_transform;      /* lossless: the first scan's point transform */
  /* The entropy coding: 1 for arithmetic coding (SOF9, SOF10, SOF11), 0 for
     Huffman; with progressive, precision and lossless it names the process
     (an arithmetic progressive datastream has both flags set). */
  int arithmetic;
} tessera_decode_report;

/* The calls of 1.1, kept for the programs that use them: tessera_decode
   with options->report = report (of which only the 1.1 fields, up to
   icc_profile_size, are written: a 1.1 program's record ends there), and
   tessera_encode with the options' icc_profile and icc_profile_size = the
   arguments. New fields go into the
   options records, never into further variants. */
TESSERA_API int tessera_decode_ex(const uint8_t* data, size_t size, const tessera_decode_options* options,
                      uint8_t** pixels, uint32_t* width, uint32_t* height,
                      tessera_decode_report* report, char* message, size_t message_size);
TESSERA_API int tessera_encode_ex(const uint8_t* pixels, uint32_t width, uint32_t height,
                      size_t stride, int format, const tessera_encode_options* options,
                      const uint8_t* icc_profile, size_t icc_profile_size, uint8_t** jpeg,
                      size_t* jpeg_size, char* message, size_t message_size);

#ifdef __cplusplus
}
#endif

#endif /* TESSERA_TESSERA_H */
