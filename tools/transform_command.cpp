// tessera transform: a JPEG file to a JPEG file without decoding it: the
// quantized coefficients are mirrored, transposed or rotated, optionally
// reduced to grayscale, and coded again (optimized, progressive, restarts).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "batch_mode.h"
#include "imagefile/icc_description.h"
#include "option_files.h"
#include "tool_commands.h"
#include "tool_support.h"

namespace tessera_tool {
namespace {

// Transform options, checked before any file is touched.
struct transform_settings {
  transform_kind operation = TRANSFORM_NONE;
  bool trim = false;
  bool grayscale = false;
  bool optimize = false;
  bool progressive = false;
  int coding = -1;  // 1 arithmetic, 0 Huffman, -1 as the input
  marker_copy_option copy = MARKERS_COMMENTS;
  // The ICC profile describes the colors of the pixels and the Exif block
  // the photo (camera, date, place; its sizes and orientation are rewritten
  // for the new picture), so a lossless transform keeps both unless --copy
  // says otherwise.
  bool keep_icc = true;
  bool keep_exif = true;
  restart_setting restart;
  std::string scans;
  bool auto_orient = false;  // turn upright by the Exif orientation first
  limit_settings limits;
  batch_settings batch;
  int verbosity = 0;
};

transform_kind parse_flip(const std::string& text) {
  if (tessera::match_keyword(text.c_str(), "horizontal", 1)) return TRANSFORM_MIRROR_H;
  if (tessera::match_keyword(text.c_str(), "vertical", 1)) return TRANSFORM_MIRROR_V;
  throw usage_error{"--flip must be horizontal or vertical, not '" + text + "'"};
}

transform_kind parse_rotate(const std::string& text) {
  if (text == "90") return TRANSFORM_ROTATE_90;
  if (text == "180") return TRANSFORM_ROTATE_180;
  if (text == "270") return TRANSFORM_ROTATE_270;
  throw usage_error{"--rotate must be 90, 180 or 270, not '" + text + "'"};
}

// --copy none, comments, icc (comments and the ICC profile), exif (those
// and the Exif block) or all.
marker_copy_option parse_copy(const std::string& text, bool* keep_icc, bool* keep_exif) {
  *keep_icc = false;
  *keep_exif = false;
  if (tessera::match_keyword(text.c_str(), "none", 1)) return MARKERS_NONE;
  if (tessera::match_keyword(text.c_str(), "comments", 1)) return MARKERS_COMMENTS;
  if (tessera::match_keyword(text.c_str(), "all", 1)) return MARKERS_ALL;
  *keep_icc = true;
  if (tessera::match_keyword(text.c_str(), "icc", 1)) return MARKERS_COMMENTS;
  *keep_exif = true;
  if (tessera::match_keyword(text.c_str(), "exif", 1)) return MARKERS_COMMENTS;
  throw usage_error{"--copy must be none, comments, icc, exif or all, not '" + text + "'"};
}

const char* operation_text(transform_kind op) {
  switch (op) {
    case TRANSFORM_MIRROR_H:
      return "flipped horizontally";
    case TRANSFORM_MIRROR_V:
      return "flipped vertically";
    case TRANSFORM_TRANSPOSE:
      return "transposed";
    case TRANSFORM_TRANSVERSE:
      return "transversed";
    case TRANSFORM_ROTATE_90:
      return "rotated 90 degrees";
    case TRANSFORM_ROTATE_180:
      return "rotated 180 degrees";
    case TRANSFORM_ROTATE_270:
      return "rotated 270 degrees";
    default:
      return "copied";
  }
}

// The edges of the destination that a transform cannot move block by block
// when they do not end on a whole iMCU (the ones --trim drops).
bool moves_right_edge(transform_kind op) {
  return op == TRANSFORM_MIRROR_H || op == TRANSFORM_TRANSVERSE || op == TRANSFORM_ROTATE_90 ||
         op == TRANSFORM_ROTATE_180;
}
bool moves_bottom_edge(transform_kind op) {
  return op == TRANSFORM_MIRROR_V || op == TRANSFORM_TRANSVERSE || op == TRANSFORM_ROTATE_180 ||
         op == TRANSFORM_ROTATE_270;
}

// What --verbose reports about partial edge iMCUs left where they were.
std::string untrimmed_edges(const jpeg_compressor& dst, transform_kind op) {
  int32_t max_h = 1, max_v = 1;
  for (int32_t c = 0; c < dst.component_count; c++) {
    if (dst.components[c].h_factor > max_h) max_h = dst.components[c].h_factor;
    if (dst.components[c].v_factor > max_v) max_v = dst.components[c].v_factor;
  }
  const uint32_t imcu_w = 8 * static_cast<uint32_t>(max_h);
  const uint32_t imcu_h = 8 * static_cast<uint32_t>(max_v);
  std::string out;
  if (moves_right_edge(op) && dst.image_width % imcu_w != 0)
    out += format_text("; the right %u columns were not moved", dst.image_width % imcu_w);
  if (moves_bottom_edge(op) && dst.image_height % imcu_h != 0)
    out += format_text("; the bottom %u rows were not moved", dst.image_height % imcu_h);
  if (!out.empty()) out += " (--trim drops them)";
  return out;
}

}  // namespace

const command_def kTransform = {
    "transform", "[options] [input...]",
    "Transforms a JPEG file (standard input when none is named) into another JPEG\n"
    "file without decoding it, so nothing is lost: flips, rotations, transposition,\n"
    "reduction to grayscale and new entropy coding. Without --trim, partial edge\n"
    "blocks that a transform cannot move stay where they are. A copied Exif\n"
    "orientation tag is rewritten so that viewers show the transformed picture.\n"
    "With --out-dir, every input becomes DIR/NAME, on several threads.",
    with_limit_options(
        with_batch_options({
            {"output", 'o', "FILE", "write FILE instead of standard output"},
            {"flip", 0, "DIRECTION", "horizontal (left-right) or vertical (top-bottom) mirror"},
            {"rotate", 0, "90|180|270", "rotate clockwise by that many degrees"},
            {"transpose", 0, nullptr, "mirror across the top-left to bottom-right diagonal"},
            {"transverse", 0, nullptr, "mirror across the top-right to bottom-left diagonal"},
            {"trim", 0, nullptr, "drop partial edge blocks that the transform cannot move"},
            {"auto-orient", 0, nullptr,
             "turn the picture upright by its Exif orientation (then any transform given),"
             " trimming partial edge blocks; the copied tag becomes 1"},
            {"grayscale", 'g', nullptr, "keep only the luminance of a color image"},
            {"copy", 0, "MARKERS",
             "copy none, comments, icc (comments and the ICC profile), exif (those and the"
             " Exif block, its sizes and orientation rewritten: the default) or all (every APPn)"},
            {"optimize", 0, nullptr, "compute optimal Huffman tables (smaller file)"},
            {"progressive", 'p', nullptr, "write a progressive JPEG"},
            {"arithmetic", 0, nullptr, "code with arithmetic coding (default: as the input)"},
            {"huffman", 0, nullptr, "code with Huffman coding (default: as the input)"},
            {"restart", 0, "N[B]", "restart marker every N rows of blocks (or N blocks)"},
            {"scans", 0, "FILE", "read a scan script from FILE"},
            {"verbose", 'v', nullptr, "say what was done; every warning and trace message"},
            {"help", 'h', nullptr, "show this help"},
        }),
        true)};

namespace {

// One JPEG file (or standard input for "" or "-") to one JPEG file (or
// standard output for "" or "-").
void transform_one(const transform_settings& settings, const std::string& input_path,
                   const std::string& output_path) {
  const int verbosity = settings.verbosity;
  stream in;
  open_run_input(in, input_path, output_path, "JPEG", &settings.limits);
  stream out;

  // Messages of both objects are about the input file; failed writes name
  // the output.
  tool_handler src_errors, dst_errors;
  init_handler(src_errors, in.name, verbosity);
  init_handler(dst_errors, in.name, verbosity);
  jpeg_decompressor src{};
  src.error_handler = &src_errors.base;
  jpeg_create_decompress(&src);
  decompressor_owner src_owner{&src};
  tessera_set_threads(reinterpret_cast<jpeg_object_header*>(&src), settings.batch.file_threads);
  apply_limits(reinterpret_cast<jpeg_object_header*>(&src), src_errors, settings.limits);
  jpeg_compressor dst{};
  dst.error_handler = &dst_errors.base;
  jpeg_create_compress(&dst);
  // Destroyed first: it reads arrays that belong to the source.
  compressor_owner dst_owner{&dst};
  tessera_set_threads(reinterpret_cast<jpeg_object_header*>(&dst), settings.batch.file_threads);
  apply_limits(reinterpret_cast<jpeg_object_header*>(&dst), dst_errors, settings.limits);
  dst_errors.max_scans = 0;  // scans are counted where they are read
  tool_progress reading, writing;
  jpeg_stdio_src(&src, in.file);
  jcopy_markers_setup(&src, settings.copy);
  if (settings.keep_icc) tessera_keep_icc_profile(&src);
  tessera_keep_exif(&src);  // its orientation; copied as --copy says
  jpeg_read_header(&src, 1);
  const int32_t orientation = tessera_exif_orientation(&src);
  // With --auto-orient the picture is first turned upright, then given the
  // transform asked for; otherwise the transform applies to the stored pixels.
  const transform_kind operation =
      settings.auto_orient ? tessera_compose_transforms(tessera_orientation_transform(orientation),
                                                        settings.operation)
                           : settings.operation;
  check_pixels(settings.limits, src.image_width, src.image_height, in.name);
  // Said here in the tool's terms; the library refuses it as well.
  const bool reducible = (src.file_color_space == CS_YCC && src.component_count == 3) ||
                         (src.file_color_space == CS_GRAY && src.component_count == 1);
  if (settings.grayscale && !reducible)
    throw run_error{about(in.name) +
                    format_text("--grayscale needs a YCbCr or grayscale image, not %d-component %s",
                                src.component_count, color_space_name(src.file_color_space))};
  jpeg_transform_options options{};
  options.operation = operation;
  options.trim_edges = settings.trim || settings.auto_orient ? 1 : 0;
  options.to_grayscale = settings.grayscale ? 1 : 0;
  // The workspace comes from the source's pool, so it is asked for before
  // the source realizes its arrays while reading the coefficients.
  jtransform_request_workspace(&src, &options);
  const uint64_t pixels = uint64_t{src.image_width} * src.image_height;
  maybe_show_progress(reinterpret_cast<jpeg_object_header*>(&src), reading, pixels, "reading",
                      in.name);
  // A stdio source never suspends, so the arrays are always there.
  virt_block_array* src_arrays = jpeg_read_coefficients(&src);
  clear_progress(reading);
  jpeg_copy_critical_parameters(&src, &dst);
  virt_block_array* dst_arrays = jtransform_adjust_parameters(&src, &dst, src_arrays, &options);

  dst.optimize_huffman = settings.optimize ? 1 : 0;
  dst.use_arithmetic = settings.coding < 0 ? src.use_arithmetic : settings.coding == 1;
  if (settings.progressive) jpeg_simple_progression(&dst);
  // The option routines write their own one-line message to stderr.
  if (!settings.scans.empty() && !tessera::load_scan_script_file(&dst, settings.scans.c_str()))
    throw reported_error{};
  apply_restart(&dst, settings.restart);

  open_output(out, output_path, &in);
  dst_errors.output_file = out.name;
  jpeg_stdio_dest(&dst, out.file);
  jpeg_write_coefficients(&dst, dst_arrays);
  // The copied Exif must describe the new picture: its size, and an
  // orientation under which viewers show what was asked for.
  if (settings.copy != MARKERS_ALL) forget_uncopied_markers(&src, settings.keep_exif);
  if (settings.copy == MARKERS_ALL || settings.keep_exif)
    tessera_update_exif(&src, &dst, operation, settings.auto_orient);
  jcopy_markers_execute(&src, &dst, settings.copy);
  jtransform_execute_transformation(&src, &dst, src_arrays, &options);
  maybe_show_progress(reinterpret_cast<jpeg_object_header*>(&dst), writing, pixels, "writing",
                      out.name);
  // The destination reads the source's arrays until it is finished, so it
  // finishes first.
  jpeg_finish_compress(&dst);
  clear_progress(writing);
  jpeg_finish_decompress(&src);
  out.close_output();
  if (verbosity > 0) {
    std::string trimmed;
    if (!options.trim_edges) trimmed = untrimmed_edges(dst, operation);
    std::fprintf(stderr, "%s%s%s, %ux%u -> %ux%u, written to %s%s\n", about(in.name).c_str(),
                 operation_text(operation), settings.grayscale ? " and reduced to grayscale" : "",
                 src.image_width, src.image_height, dst.image_width, dst.image_height,
                 out.name.c_str(), trimmed.c_str());
  }
  report_warnings(src_errors);
  report_warnings(dst_errors);
}

}  // namespace

int run_transform(int argc, char** argv) {
  transform_settings settings;
  parsed_command args;
  if (!parse_run(kTransform, argc, argv, &args, &settings.verbosity)) return kExitOk;
  std::string output_path;
  const char* operation_option = nullptr;
  for (const parsed_option& o : args.options) {
    std::string name = o.def->name;
    transform_kind op = TRANSFORM_NONE;
    if (parse_limit_option(o, settings.limits)) {
      continue;
    } else if (name == "output") {
      output_path = o.value;
    } else if (name == "flip") {
      op = parse_flip(o.value);
    } else if (name == "rotate") {
      op = parse_rotate(o.value);
    } else if (name == "transpose") {
      op = TRANSFORM_TRANSPOSE;
    } else if (name == "transverse") {
      op = TRANSFORM_TRANSVERSE;
    } else if (name == "trim") {
      settings.trim = true;
    } else if (name == "grayscale") {
      settings.grayscale = true;
    } else if (name == "copy") {
      settings.copy = parse_copy(o.value, &settings.keep_icc, &settings.keep_exif);
    } else if (name == "optimize") {
      settings.optimize = true;
    } else if (name == "progressive") {
      settings.progressive = true;
    } else if (name == "arithmetic") {
      settings.coding = 1;
    } else if (name == "huffman") {
      settings.coding = 0;
    } else if (name == "restart") {
      settings.restart = parse_restart(o.value);
    } else if (name == "scans") {
      settings.scans = o.value;
    } else if (name == "auto-orient") {
      settings.auto_orient = true;
    } else {
      parse_batch_option(o, settings.batch);
    }
    if (op == TRANSFORM_NONE) continue;
    // One transform per run: the composition of two is one of the others,
    // and guessing the order the user meant would be worse than asking.
    if (operation_option != nullptr)
      throw usage_error{std::string("--") + operation_option + " and --" + o.def->name +
                        " cannot be combined; give one transform"};
    operation_option = o.def->name;
    settings.operation = op;
  }

  set_file_threads(settings.batch, args.operands.size());
  return run_inputs("transform", args.operands, output_path, settings.batch, nullptr,
                    [&](const std::string& input, const std::string& output) {
                      transform_one(settings, input, output);
                    });
}

}  // namespace tessera_tool
