// Decompression input calls: creation, jpeg_read_header, jpeg_consume_input
// (the single entry through which input is absorbed), the input queries and
// jpeg_finish_decompress.
#include "decode/decoder_api.h"

#include "decode/decoder_master.h"
#include "decode/input_controller.h"
#include "decode/marker_reader.h"
#include "frame/errors.h"
#include "frame/lifecycle.h"

namespace tessera {
namespace {

// The component count decides first. With three components a JFIF marker outranks an Adobe marker,
// and the component ids count only when neither was seen. The results are defaults:
// create_color_decoder reads both fields later, as the caller has left them.
void choose_color_spaces(jpeg_decompressor* obj) {
  switch (obj->component_count) {
    case 1:
      obj->file_color_space = CS_GRAY;
      obj->output_color_space = CS_GRAY;
      return;
    case 3: {
      obj->output_color_space = CS_RGB;
      if (obj->jfif_seen) {
        obj->file_color_space = CS_YCC;
      } else if (obj->adobe_seen) {
        switch (obj->adobe_transform_code) {
          case 0:
            obj->file_color_space = CS_RGB;
            break;
          case 1:
            obj->file_color_space = CS_YCC;
            break;
          default:
            // An unlisted transform code is not fatal: after the warning the file is treated as
            // YCC, the same as code 1.
            warn(obj, msg::unknown_adobe_transform, obj->adobe_transform_code);
            obj->file_color_space = CS_YCC;
            break;
        }
      } else {
        const int32_t id0 = obj->components[0].id;
        const int32_t id1 = obj->components[1].id;
        const int32_t id2 = obj->components[2].id;
        // For example, ids 1, 2, 3 mean YCC and ids 82, 71, 66 (the letters R, G, B) mean RGB,
        // while 0, 1, 2 match neither and become YCC with only a trace message.
        if (id0 == 1 && id1 == 2 && id2 == 3) {
          obj->file_color_space = CS_YCC;
        } else if (id0 == 'R' && id1 == 'G' && id2 == 'B') {
          obj->file_color_space = CS_RGB;
        } else {
          trace(obj, 1, msg::trace_unknown_ids, id0, id1, id2);
          obj->file_color_space = CS_YCC;
        }
      }
      return;
    }
    case 4:
      obj->output_color_space = CS_CMYK;
      // JFIF is not consulted for four components: without an Adobe marker the samples are taken
      // as plain CMYK, and YCCK is chosen only when that marker is present with a code other than
      // 0.
      if (!obj->adobe_seen) {
        obj->file_color_space = CS_CMYK;
      } else {
        switch (obj->adobe_transform_code) {
          case 0:
            obj->file_color_space = CS_CMYK;
            break;
          case 2:
            obj->file_color_space = CS_YCCK;
            break;
          default:
            warn(obj, msg::unknown_adobe_transform, obj->adobe_transform_code);
            obj->file_color_space = CS_YCCK;
            break;
        }
      }
      return;
    default:
      // Two components, or more than four, land here. As both spaces are equal, the color decoder
      // interleaves the planes unconverted, so a two-component file yields two channels per pixel.
      obj->file_color_space = CS_UNKNOWN;
      obj->output_color_space = CS_UNKNOWN;
      return;
  }
}

}  // namespace

// Needs the component list and the marker flags, so it runs once the first scan header is reached.
// It overwrites these parameters unconditionally: a value the caller stored before the header was
// read is lost.
void set_decompression_defaults(jpeg_decompressor* obj) {
  choose_color_spaces(obj);
  // Lossless samples are delivered as coded: any color conversion would lose
  // the exactness the file was made for.
  if (obj->lossless) obj->output_color_space = obj->file_color_space;
  obj->scale_numerator = 1;
  obj->scale_denominator = 1;
  obj->gamma_out = 1.0;
  obj->buffered_mode = 0;
  obj->raw_output = 0;
  obj->dct_method = DCT_ACCURATE_INT;
  obj->fancy_upsampling = 1;
  obj->block_smoothing = 1;
  obj->quantize = 0;
  obj->dither_mode = DITHER_FLOYD_STEINBERG;
  obj->prefer_two_pass = 1;
  obj->desired_colors = 256;
  obj->colormap = nullptr;
  obj->allow_one_pass_quant = 0;
  obj->allow_external_colormap = 0;
  obj->allow_two_pass_quant = 0;
}

}  // namespace tessera

using namespace tessera;

TESSERA_API void jpeg_CreateDecompress(jpeg_decompressor* obj, int32_t version,
                                       size_t record_size) {
  // On failure nothing below runs, so the object never gets an input controller here and does not
  // enter DEC_IDLE.
  if (!init_object(header_of(obj), version, record_size, sizeof(jpeg_decompressor), true)) return;
  obj->progress = nullptr;
  obj->source = nullptr;
  obj->components = nullptr;
  for (int32_t i = 0; i < QUANT_SLOTS; i++) obj->quant_tables[i] = nullptr;
  for (int32_t i = 0; i < HUFF_SLOTS; i++) {
    obj->dc_huff_tables[i] = nullptr;
    obj->ac_huff_tables[i] = nullptr;
  }
  obj->saved_markers = nullptr;
  // Both survive jpeg_abort, so that tables and marker settings carry over
  // from one datastream to the next.
  create_marker_reader(obj);
  create_input_controller(obj);
  // Set last, because calls that accept this state go straight through input_ctl.
  obj->lifecycle_state = DEC_IDLE;
}

TESSERA_API void tessera_set_max_work(jpeg_decompressor* obj, uint64_t max_blocks) {
  TESSERA_API_GUARD(obj, );
  // This range test, like those in the queries below, relies on the numeric order of the DEC_
  // states, so a new state must be numbered with that in mind.
  if (obj->lifecycle_state < DEC_IDLE || obj->lifecycle_state > DEC_STOPPING)
    raise_error(obj, msg::bad_state, obj->lifecycle_state);
  obj->input_ctl->max_work = max_blocks;
}

TESSERA_API int32_t jpeg_consume_input(jpeg_decompressor* obj) {
  TESSERA_API_GUARD(obj, 0);
  switch (obj->lifecycle_state) {
    case DEC_IDLE:
      if (!require_argument(obj, obj->source != nullptr,
                            "no data source (jpeg_stdio_src or tessera_memory_source sets one)"))
        return 0;
      // Done only on leaving DEC_IDLE. The state advances before any input is absorbed, so a call
      // repeated after a suspension resumes the header without resetting the controller or
      // initializing the source again.
      obj->input_ctl->reset(obj);
      obj->source->init(obj);
      obj->lifecycle_state = DEC_IN_HEADER;
      [[fallthrough]];
    case DEC_IN_HEADER: {
      int32_t result = obj->input_ctl->absorb_input(obj);
      // The state change makes this happen once per image: scan headers met later are absorbed by
      // the cases below and leave the caller's settings alone.
      if (result == INPUT_REACHED_SOS) {
        set_decompression_defaults(obj);
        obj->lifecycle_state = DEC_HEADER_READY;
      }
      return result;
    }
    case DEC_HEADER_READY:
      // The first scan waits for jpeg_start_decompress.
      return INPUT_REACHED_SOS;
    case DEC_PRELOAD:
    case DEC_PRESCAN:
    case DEC_SCANNING:
    case DEC_RAW_OK:
    case DEC_BUFFERED_IMAGE:
    case DEC_BUFFERED_POST:
    case DEC_STOPPING:
      return obj->input_ctl->absorb_input(obj);
    default:
      raise_error(obj, msg::bad_state, obj->lifecycle_state);
      return INPUT_SUSPENDED;
  }
}

TESSERA_API int32_t jpeg_read_header(jpeg_decompressor* obj, jpeg_bool require_image) {
  TESSERA_API_GUARD(obj, 0);
  // DEC_IN_HEADER is accepted so that the call can be repeated after HEADER_SUSPENDED, once the
  // source has more data.
  require_state(obj, {DEC_IDLE, DEC_IN_HEADER});
  switch (jpeg_consume_input(obj)) {
    case INPUT_REACHED_SOS:
      return HEADER_IMAGE_FOUND;
    case INPUT_REACHED_EOI:
      // The datastream ended before any scan, which is an error only if the caller insisted on an
      // image.
      if (require_image) raise_error(obj, msg::no_image);
      // Tables defined by this datastream are long-lived and stay in their
      // slots for a following abbreviated datastream.
      jpeg_abort(header_of(obj));
      return HEADER_TABLES_ONLY;
    default:
      return HEADER_SUSPENDED;
  }
}

TESSERA_API jpeg_bool jpeg_input_complete(jpeg_decompressor* obj) {
  TESSERA_API_GUARD(obj, 0);
  if (obj->lifecycle_state < DEC_IDLE || obj->lifecycle_state > DEC_STOPPING)
    raise_error(obj, msg::bad_state, obj->lifecycle_state);
  return obj->input_ctl->eoi_seen;
}

TESSERA_API jpeg_bool jpeg_has_multiple_scans(jpeg_decompressor* obj) {
  TESSERA_API_GUARD(obj, 0);
  // The lower bound is DEC_HEADER_READY, not DEC_IDLE as in jpeg_input_complete, because the
  // answer is known only once the first scan header has been read.
  if (obj->lifecycle_state < DEC_HEADER_READY || obj->lifecycle_state > DEC_STOPPING)
    raise_error(obj, msg::bad_state, obj->lifecycle_state);
  return obj->input_ctl->multiple_scans;
}

// May suspend: it then returns 0 with the state already DEC_STOPPING, so a repeated call skips the
// output checks and end_output_pass and just continues reading towards the end of the image.
TESSERA_API jpeg_bool jpeg_finish_decompress(jpeg_decompressor* obj) {
  TESSERA_API_GUARD(obj, 0);
  const int32_t state = obj->lifecycle_state;
  // In buffered mode an output pass still in progress is refused by the last branch; finishing is
  // possible there only from DEC_BUFFERED_IMAGE, and no row count is checked.
  if ((state == DEC_SCANNING || state == DEC_RAW_OK) && !obj->buffered_mode) {
    if (obj->output_row < obj->output_height) raise_error(obj, msg::too_few_scanlines);
    obj->master->end_output_pass(obj);
    obj->lifecycle_state = DEC_STOPPING;
  } else if (state == DEC_BUFFERED_IMAGE) {
    obj->lifecycle_state = DEC_STOPPING;
  } else if (state != DEC_STOPPING) {
    raise_error(obj, msg::bad_state, state);
  }
  // Rows may all be delivered before the end marker is read, so the remaining input is absorbed
  // first; only then is the source terminated and the per-image state released.
  while (!obj->input_ctl->eoi_seen) {
    if (obj->input_ctl->absorb_input(obj) == INPUT_SUSPENDED) return 0;
  }
  obj->source->term(obj);
  jpeg_abort(header_of(obj));
  return 1;
}
