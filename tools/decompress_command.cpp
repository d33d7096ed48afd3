// tessera decompress: a JPEG file to an image file (PPM/PGM, BMP, Targa,
// GIF or PNG), scaled, in grayscale or with reduced colors.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "batch_mode.h"
#include "imagefile/bmp_format.h"
#include "imagefile/colormap_file.h"
#include "imagefile/gif_format.h"
#include "imagefile/image_io.h"
#include "imagefile/image_orientation.h"
#include "imagefile/ppm_format.h"
#include "imagefile/targa_format.h"
#include "imagefile/wide_image_file.h"
#include "option_files.h"
#include "photo_metadata.h"
#include "tool_commands.h"
#include "tool_support.h"
#if defined(TESSERA_HAVE_PNG)
#include "imagefile/png_format.h"
#endif

namespace tessera_tool {
namespace {

using tessera::image_writer;
#if defined(TESSERA_HAVE_PNG)
using png_output_slot = png_output;
#else
struct png_output_slot {};
#endif

enum class out_format { ppm, pgm, bmp, tga, gif, png };

out_format parse_format(const std::string& text) {
  struct {
    const char* name;
    out_format format;
  } names[] = {{"ppm", out_format::ppm}, {"pgm", out_format::pgm}, {"pnm", out_format::ppm},
               {"bmp", out_format::bmp}, {"tga", out_format::tga}, {"targa", out_format::tga},
               {"gif", out_format::gif}, {"png", out_format::png}};
  for (auto& n : names)
    if (text == n.name) return n.format;
  throw usage_error{"unknown --format '" + text + "' (ppm, pgm, bmp, tga, gif or png)"};
}

// Standard output and devices get PPM unless -f says otherwise; a named file
// must say its format, so that "photo.jpeg" or "out.tiff" is never silently a
// PPM.
out_format format_from_name(const std::string& path) {
  struct stat st;
  if (path.empty() || path == "-" || (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)))
    return out_format::ppm;
  if (ends_with(path, ".ppm") || ends_with(path, ".pnm")) return out_format::ppm;
  if (ends_with(path, ".pgm")) return out_format::pgm;
  if (ends_with(path, ".bmp")) return out_format::bmp;
  if (ends_with(path, ".tga")) return out_format::tga;
  if (ends_with(path, ".gif")) return out_format::gif;
  if (ends_with(path, ".png")) return out_format::png;
  throw usage_error{"cannot tell the output format from the name '" + path +
                    "': end it in .ppm, .pgm, .bmp, .tga, .gif or .png, or give -f FORMAT"};
}

// Decompression options, checked before any file is touched.
struct decompress_settings {
  uint32_t scale_numerator = 0, scale_denominator = 0;  // 0: not given
  bool grayscale = false;
  int32_t colors = 0;  // 0: no color reduction asked for
  std::optional<dither_mode> dither;
  bool one_pass = false;
  std::string map;
  dct_method dct = DCT_ACCURATE_INT;
  bool no_fancy = false;
  bool no_smooth = false;
  limit_settings limits;
  std::optional<out_format> format;  // none: from the output name
  bool auto_orient = false;          // turn by the Exif orientation
  int depth = 0;                     // --depth 8 or 16; 0: 16 above 8-bit precision
  batch_settings batch;
  int verbosity = 0;
};

// File name extension of a format, for outputs named after their inputs.
const char* format_extension(out_format f) {
  switch (f) {
    case out_format::pgm: return ".pgm";
    case out_format::bmp: return ".bmp";
    case out_format::tga: return ".tga";
    case out_format::gif: return ".gif";
    case out_format::png: return ".png";
    default: return ".ppm";
  }
}

}  // namespace

const command_def kDecompress = {
    "decompress",
    "[options] [input...]",
    "Decompresses a JPEG file (standard input when none is named) into an image\n"
    "file: PPM/PGM, BMP, Targa, GIF or PNG (with the JPEG's ICC profile). With\n"
    "--out-dir, every input becomes DIR/NAME.FORMAT, on several threads.",
    with_limit_options(with_batch_options({
        {"output", 'o', "FILE", "write FILE instead of standard output"},
        {"format", 'f', "FORMAT",
         "ppm, pgm, bmp, tga, gif or png (default: from the -o name, else ppm)"},
        {"scale", 's', "M/N", "scale the image by M/N (1/8, 1/4, 1/2 or 1/1)"},
        {"grayscale", 'g', nullptr, "decode to grayscale"},
        {"colors", 'c', "N",
         "reduce to N colors (2..256; color images need at least 8, or 16 with --onepass)"},
        {"dither", 0, "fs|ordered|none", "dithering when reducing colors (default fs)"},
        {"onepass", 0, nullptr, "use the one-pass color quantizer (fixed colors)"},
        {"map", 0, "FILE", "reduce to the colors of FILE (a GIF or PPM image)"},
        {"dct", 0, "int|fast|float", "inverse DCT method (default int)"},
        {"nofancy", 0, nullptr, "plain (not smooth) chroma upsampling"},
        {"nosmooth", 0, nullptr, "no block smoothing of incomplete progressive images"},
        {"auto-orient", 0, nullptr, "turn the image upright by its Exif orientation tag"},
        {"depth", 0, "8|16",
         "bits per sample of the file (default: 16 for images above 8 bits)"},
        {"verbose", 'v', nullptr, "show every warning and the library's trace messages"},
        {"help", 'h', nullptr, "show this help"},
    }), true)};

namespace {

// The decoder's color settings for the run (scaling, grayscale, color
// reduction, DCT, upsampling) and how its rows reach the writer.
struct color_path {
  // CMYK output and files coded in plain RGB are turned into B G R X rows
  // here, by this pixel-row call; null when the decoder's rows go to the writer.
  tessera::pixel_row_fn to_bgrx = nullptr;
  bool mapped = false;  // reduced to the colors of --map
  tessera::image_palette map{};
};

// After the header: sets the decoder's options; reads --map's colors.
color_path set_color_path(jpeg_decompressor* obj, const decompress_settings& settings,
                          out_format format, tool_handler& errors, const std::string& input) {
  color_path path;
  const bool grayscale = settings.grayscale || format == out_format::pgm;
  if (settings.scale_denominator != 0) {
    obj->scale_numerator = settings.scale_numerator;
    obj->scale_denominator = settings.scale_denominator;
  }
  if (settings.colors != 0) {
    obj->quantize = 1;
    obj->desired_colors = settings.colors;
  }
  if (settings.dither) obj->dither_mode = *settings.dither;
  obj->dct_method = settings.dct;
  if (settings.no_fancy) obj->fancy_upsampling = 0;
  if (settings.no_smooth) obj->block_smoothing = 0;
  if (grayscale) obj->output_color_space = CS_GRAY;
  if (format == out_format::gif && obj->output_color_space != CS_GRAY) obj->quantize = 1;
  if (settings.one_pass) obj->prefer_two_pass = 0;
  // The library's RGB pixels are four bytes, which only the one-pass
  // quantizer takes (its evenly spaced levels suit RGB, not YCbCr). The
  // two-pass quantizer and external colormaps need three-byte pixels, so
  // color output reduced that way is taken in YCbCr and the colormap
  // converted back to RGB for the file.
  bool color_quantize =
      obj->quantize && obj->output_color_space == CS_RGB && obj->file_color_space == CS_YCC;
  if (!settings.map.empty()) {
    if (obj->output_color_space == CS_GRAY || obj->file_color_space != CS_YCC)
      throw run_error{about(input) + "--map needs a color (YCbCr) image and color output"};
    stream map_file;
    open_input(map_file, settings.map);
    errors.file = settings.map;
    tessera::read_colormap_file(obj, map_file.file, &path.map);
    errors.file = input;
    obj->quantize = 1;
    color_quantize = true;
    path.mapped = true;
  }
  if (color_quantize && (obj->prefer_two_pass || path.mapped)) {
    obj->output_color_space = CS_YCC;
    if (path.mapped) tessera::install_colormap(obj, &path.map);
  }
  // A file coded in RGB is read as three plain components (the library
  // makes four-byte RGB pixels only from YCbCr or gray); CMYK output is
  // turned into RGB here. Both reach the writer as B G R X rows.
  if (obj->file_color_space == CS_RGB && obj->output_color_space == CS_RGB) {
    obj->file_color_space = CS_UNKNOWN;
    obj->output_color_space = CS_UNKNOWN;
  }
  if (obj->output_color_space == CS_CMYK)
    path.to_bgrx = tessera_cmyk_to_bgrx;
  else if (obj->output_color_space == CS_UNKNOWN && obj->component_count == 3)
    path.to_bgrx = tessera_rgb_to_bgrx;
  if (path.to_bgrx != nullptr && obj->quantize)
    throw run_error{about(input) + "--colors and GIF output need a YCbCr or grayscale image"};
  return path;
}

// The writer of the format, after jpeg_start_decompress (PNG's state lives
// in `png`, in the caller's frame).
image_writer* create_writer(out_format format, jpeg_decompressor* obj, FILE* file,
                            [[maybe_unused]] std::vector<uint8_t>& icc_profile,
                            [[maybe_unused]] std::optional<png_output_slot>& png) {
  switch (format) {
    case out_format::ppm:
    case out_format::pgm:
      return tessera::create_ppm_writer(obj, file);
    case out_format::bmp:
      return tessera::create_bmp_writer(obj, file);
    case out_format::tga:
      return tessera::create_targa_writer(obj, file);
    case out_format::gif:
      return tessera::create_gif_writer(obj, file);
    case out_format::png:
      break;
  }
#if defined(TESSERA_HAVE_PNG)
  png.emplace(obj, file);
  png->set_icc_profile(std::move(icc_profile));
  return png->writer();
#else
  return nullptr;  // refused before any file is touched
#endif
}

// The decoder's rows for the writer: as they come, or (path.to_bgrx) one at
// a time converted to B G R X.
class row_reader {
 public:
  row_reader(jpeg_decompressor* obj, const color_path& path) : obj_(obj), to_bgrx_(path.to_bgrx) {
    if (to_bgrx_ != nullptr) {
      decoded_.resize(size_t{obj->output_width} * static_cast<size_t>(obj->output_channels));
      decoded_row_ = decoded_.data();
    }
  }
  size_t pixel_bytes() const {
    return to_bgrx_ != nullptr ? 4 : static_cast<size_t>(obj_->output_channels);
  }
  // Reads up to `capacity` rows into `rows` (each pixel_bytes x output_width).
  uint32_t read(sample_rows rows, uint32_t capacity) {
    if (to_bgrx_ == nullptr) return jpeg_read_scanlines(obj_, rows, capacity);
    if (jpeg_read_scanlines(obj_, &decoded_row_, 1) == 0) return 0;
    to_bgrx_(decoded_row_, rows[0], obj_->output_width);
    return 1;
  }

 private:
  jpeg_decompressor* obj_;
  tessera::pixel_row_fn to_bgrx_;
  std::vector<uint8_t> decoded_;
  sample_row decoded_row_ = nullptr;
};

// Turning the image needs all of it: it is read whole first.
std::vector<uint8_t> read_whole_image(jpeg_decompressor* obj, row_reader& rows) {
  const size_t row_bytes = size_t{obj->output_width} * rows.pixel_bytes();
  std::vector<uint8_t> whole(row_bytes * obj->output_height);
  while (obj->output_row < obj->output_height) {
    sample_row row = whole.data() + size_t{obj->output_row} * row_bytes;
    rows.read(&row, 1);
  }
  return whole;
}

// One JPEG file (or standard input for "" or "-") to one image file (or
// standard output for "" or "-").
// A lossless or 12-bit image: its samples through the 16-bit rows into a
// PGM/PPM or PNG file of its precision (16-bit samples above 8 bits), or
// 8-bit ones. A 12-bit DCT image may be scaled; its YCbCr becomes R,G,B.
void decompress_lossless(const decompress_settings& settings, jpeg_decompressor* obj,
                         out_format format, std::vector<uint8_t> icc_profile, const stream& in,
                         stream& out, const std::string& output_path) {
  const char* kind_name = obj->lossless ? "lossless" : "12-bit";
  if (format != out_format::ppm && format != out_format::pgm && format != out_format::png)
    throw run_error{about(in.name) + "a " + kind_name +
                    " image is written as a PGM/PPM or PNG file"};
  if (obj->lossless && (settings.colors != 0 || !settings.map.empty() ||
                        settings.scale_denominator != 0 || settings.auto_orient))
    throw run_error{about(in.name) +
                    "--colors, --map, --scale and --auto-orient do not apply to lossless images"};
  if (!obj->lossless && (settings.colors != 0 || !settings.map.empty() || settings.auto_orient))
    throw run_error{about(in.name) +
                    "--colors, --map and --auto-orient do not apply to 12-bit images"};
  if (!obj->lossless && settings.scale_denominator != 0) {
    obj->scale_numerator = 1;
    obj->scale_denominator = static_cast<uint32_t>(settings.scale_denominator);
  }
  if (settings.grayscale || format == out_format::pgm) obj->output_color_space = CS_GRAY;
  jpeg_start_decompress(obj);
  if (obj->output_channels != 1 && obj->output_channels != 3)
    throw run_error{about(in.name) + "only gray and three-component " + kind_name +
                    " images are written"};
  wide_image image;
  image.width = obj->output_width;
  image.height = obj->output_height;
  image.components = obj->output_channels;
  image.precision = obj->precision;
  if (format == out_format::png && icc_fits_components(icc_profile, image.components))
    image.icc_profile = std::move(icc_profile);
  const size_t stride = size_t(image.width) * size_t(image.components);
  image.samples.resize(stride * image.height);
  while (obj->output_row < obj->output_height) {
    uint16_t* row = image.samples.data() + obj->output_row * stride;
    tessera_read_scanlines16(obj, &row, 1);
  }
  const int depth = settings.depth != 0 ? settings.depth : image.precision > 8 ? 16 : 8;
  open_output(out, output_path, &in);
  try {
    const wide_file_kind kind =
        format == out_format::png ? wide_file_kind::png : wide_file_kind::pnm;
    write_wide_image(out.file, kind, image, depth);
  } catch (const wide_image_error& e) {
    throw run_error{about(out.name) + e.what()};
  }
  jpeg_finish_decompress(obj);
  out.close_output();
}

void decompress_one(const decompress_settings& settings, const std::string& input_path,
                    const std::string& output_path) {
  const out_format format = settings.format ? *settings.format : format_from_name(output_path);
  stream in;
  open_run_input(in, input_path, output_path, "image", &settings.limits);
  stream out;
  tool_handler errors;
  init_handler(errors, in.name, settings.verbosity);
  jpeg_decompressor obj{};
  obj.error_handler = &errors.base;
  jpeg_create_decompress(&obj);
  decompressor_owner owner{&obj};
  tessera_set_threads(reinterpret_cast<jpeg_object_header*>(&obj), settings.batch.file_threads);
  apply_limits(reinterpret_cast<jpeg_object_header*>(&obj), errors, settings.limits);
  tool_progress progress;
  jpeg_stdio_src(&obj, in.file);
  // Only PNG files carry the profile: for another output its markers
  // (up to 16 MB of them) are not even kept.
  if (format == out_format::png) tessera_keep_icc_profile(&obj);
  tessera_keep_exif(&obj);  // its orientation: applied or warned about
  jpeg_read_header(&obj, 1);
  check_pixels(settings.limits, obj.image_width, obj.image_height, in.name);
  std::vector<uint8_t> icc_profile;
  if (format == out_format::png) icc_profile = take_icc_profile(&obj);
  if (obj.lossless || obj.precision > 8) {
    decompress_lossless(settings, &obj, format, std::move(icc_profile), in, out, output_path);
    report_warnings(errors);
    return;
  }
  if (settings.depth == 16)
    throw run_error{about(in.name) + "--depth 16 needs an image above 8 bits per sample"};
  const int32_t orientation = tessera_exif_orientation(&obj);
  const transform_kind upright =
      settings.auto_orient ? tessera_orientation_transform(orientation) : TRANSFORM_NONE;
  // No image format written here records an orientation: without
  // --auto-orient the picture would show turned, without a word.
  if (!settings.auto_orient && orientation > 1)
    write_line(about(in.name) +
               format_text("warning: Exif orientation %d (%s) is not kept in the output; "
                           "--auto-orient turns the pixels upright",
                           orientation, orientation_text(orientation)));
  const color_path path = set_color_path(&obj, settings, format, errors, in.name);

  open_output(out, output_path, &in);
  errors.output_file = out.name;
  maybe_show_progress(reinterpret_cast<jpeg_object_header*>(&obj), progress,
                      uint64_t{obj.image_width} * obj.image_height, "decompressing", in.name);
  jpeg_start_decompress(&obj);
  row_reader rows(&obj, path);
  const bool turned = upright != TRANSFORM_NONE;
  std::vector<uint8_t> whole;
  if (turned) whole = read_whole_image(&obj, rows);

  std::optional<png_output_slot> png;
  image_writer* writer = create_writer(format, &obj, out.file, icc_profile, png);
  if (turned && transform_swaps_axes(upright))
    tessera::set_writer_size(&obj, writer, obj.output_height, obj.output_width);
  if (path.mapped) writer->palette = path.map;
  // Converted rows are B G R X, wider than the decoder's: a row of the
  // writer's own width.
  std::vector<uint8_t> converted;
  sample_row converted_row = nullptr;
  if (path.to_bgrx != nullptr) {
    converted.resize(size_t{writer->width} * 4);
    converted_row = converted.data();
    writer->bgrx_rows = true;
    writer->buffer = &converted_row;
    writer->buffer_height = 1;
  }
  errors.file = out.name;
  writer->start_output(&obj, writer);
  errors.file = in.name;
  if (turned) {
    for (uint32_t y = 0; y < writer->height; y++) {
      transformed_row(upright, whole.data(), obj.output_width, obj.output_height,
                      rows.pixel_bytes(), y, writer->buffer[0]);
      writer->put_pixel_rows(&obj, writer, 1);
    }
  } else {
    while (obj.output_row < obj.output_height) {
      const uint32_t got = rows.read(writer->buffer, writer->buffer_height);
      if (got != 0) writer->put_pixel_rows(&obj, writer, got);
    }
  }
  errors.file = out.name;
  writer->finish_output(&obj, writer);
  errors.file = in.name;
  jpeg_finish_decompress(&obj);
  clear_progress(progress);
  out.close_output();
  report_warnings(errors);
}

}  // namespace

int run_decompress(int argc, char** argv) {
  decompress_settings settings;
  parsed_command args;
  if (!parse_run(kDecompress, argc, argv, &args, &settings.verbosity)) return kExitOk;
  std::string output_path;
  for (const parsed_option& o : args.options) {
    std::string name = o.def->name;
    if (parse_limit_option(o, settings.limits)) {
      continue;
    } else if (name == "output") {
      output_path = o.value;
    } else if (name == "format") {
      settings.format = parse_format(o.value);
    } else if (name == "scale") {
      unsigned m = 0, n = 0;
      char extra = 0;
      if (std::sscanf(o.value.c_str(), "%u/%u%c", &m, &n, &extra) != 2 || m == 0 || n == 0 ||
          m > 64 || n > 64)
        throw usage_error{"--scale needs M/N, such as 1/2, not '" + o.value + "'"};
      // The decoder scales by 1/1, 1/2, 1/4 and 1/8 only (and would round
      // any other request to one of them): another is refused, not rounded.
      const unsigned divisor = n % m == 0 ? n / m : 0;
      if (divisor != 1 && divisor != 2 && divisor != 4 && divisor != 8)
        throw usage_error{"--scale " + o.value +
                          " is not a scale the decoder produces: 1/1, 1/2, 1/4 or 1/8"};
      settings.scale_numerator = m;
      settings.scale_denominator = n;
    } else if (name == "grayscale") {
      settings.grayscale = true;
    } else if (name == "colors") {
      settings.colors = static_cast<int32_t>(parse_number(o.value, 2, 256, "colors"));
    } else if (name == "dither") {
      if (tessera::match_keyword(o.value.c_str(), "fs", 1)) {
        settings.dither = DITHER_FLOYD_STEINBERG;
      } else if (tessera::match_keyword(o.value.c_str(), "ordered", 1)) {
        settings.dither = DITHER_ORDERED;
      } else if (tessera::match_keyword(o.value.c_str(), "none", 1)) {
        settings.dither = DITHER_NONE;
      } else {
        throw usage_error{"--dither must be fs, ordered or none, not '" + o.value + "'"};
      }
    } else if (name == "onepass") {
      settings.one_pass = true;
    } else if (name == "map") {
      settings.map = o.value;
    } else if (name == "dct") {
      settings.dct = parse_dct(o.value);
    } else if (name == "nofancy") {
      settings.no_fancy = true;
    } else if (name == "nosmooth") {
      settings.no_smooth = true;
    } else if (name == "depth") {
      if (o.value != "8" && o.value != "16")
        throw usage_error{"--depth must be 8 or 16, not '" + o.value + "'"};
      settings.depth = o.value == "8" ? 8 : 16;
    } else if (name == "auto-orient") {
      settings.auto_orient = true;
    } else {
      parse_batch_option(o, settings.batch);
    }
  }
  std::optional<out_format> format = settings.format;
  if (!format) format = format_from_name(output_path);
#if !defined(TESSERA_HAVE_PNG)
  if (*format == out_format::png) throw usage_error{"PNG output is not supported by this build"};
#endif
  // Outputs named after their inputs get the format's extension: the one
  // asked for, else PGM for grayscale and PPM for color.
  const out_format named = settings.format ? *settings.format
                           : settings.grayscale ? out_format::pgm
                                                : out_format::ppm;
  set_file_threads(settings.batch, args.operands.size());
  return run_inputs("decompress", args.operands, output_path, settings.batch,
                    format_extension(named),
                    [&](const std::string& input, const std::string& output) {
                      decompress_one(settings, input, output);
                    });
}

}  // namespace tessera_tool
