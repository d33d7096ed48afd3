// tessera decompress: a JPEG file to an image file (PPM/PGM, BMP, Targa,
// GIF or PNG), scaled, in grayscale or with reduced colors.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "imagefile/bmp_format.h"
#include "imagefile/colormap_file.h"
#include "imagefile/gif_format.h"
#include "imagefile/image_io.h"
#include "imagefile/ppm_format.h"
#include "imagefile/targa_format.h"
#include "imagefile/wide_image_file.h"
#include "options/option_files.h"
#include "batch_mode.h"
#include "imagefile/image_orientation.h"
#include "photo_metadata.h"
#include "tool_commands.h"
#include "tool_support.h"
#if defined(TESSERA_HAVE_PNG)
#include "imagefile/png_format.h"
#endif

namespace tessera_tool {
namespace {

using tessera::image_writer;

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

// CMYK as Adobe applications store it (inverted: 0 is full ink), so the
// product of a channel and K gives the light that remains.
void cmyk_to_bgrx(const uint8_t* in, uint8_t* out, uint32_t width) {
  for (uint32_t x = 0; x < width; x++, in += 4, out += 4) {
    unsigned k = in[3];
    out[0] = static_cast<uint8_t>((in[2] * k + 127) / 255);
    out[1] = static_cast<uint8_t>((in[1] * k + 127) / 255);
    out[2] = static_cast<uint8_t>((in[0] * k + 127) / 255);
    out[3] = 0;
  }
}

void rgb_to_bgrx(const uint8_t* in, uint8_t* out, uint32_t width) {
  for (uint32_t x = 0; x < width; x++, in += 3, out += 4) {
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
    out[3] = 0;
  }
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

// A lossless image: its samples through the 16-bit rows into a PGM/PPM or
// PNG file of its precision (16-bit samples above 8 bits), or 8-bit ones.
void decompress_lossless(const decompress_settings& settings, jpeg_decompressor* obj,
                         out_format format, bool grayscale, std::vector<uint8_t> icc_profile,
                         const stream& in, stream& out, const std::string& output_path) {
  if (format != out_format::ppm && format != out_format::pgm && format != out_format::png)
    throw run_error{about(in.name) + "a lossless image is written as a PGM/PPM or PNG file"};
  if (settings.colors != 0 || !settings.map.empty() || settings.scale_denominator != 0 ||
      settings.auto_orient)
    throw run_error{about(in.name) +
                    "--colors, --map, --scale and --auto-orient do not apply to lossless images"};
  if (grayscale) obj->output_color_space = CS_GRAY;
  jpeg_start_decompress(obj);
  if (obj->output_channels != 1 && obj->output_channels != 3)
    throw run_error{about(in.name) + "only gray and three-component lossless images are written"};
  wide_image image;
  image.width = obj->output_width;
  image.height = obj->output_height;
  image.components = obj->output_channels;
  image.precision = obj->precision;
  image.icc_profile = std::move(icc_profile);
  const size_t stride = size_t(image.width) * size_t(image.components);
  image.samples.resize(stride * image.height);
  while (obj->output_row < obj->output_height) {
    uint16_t* row = image.samples.data() + obj->output_row * stride;
    tessera_read_scanlines16(obj, &row, 1);
  }
  if (format == out_format::png && !icc_fits_components(image.icc_profile, image.components))
    image.icc_profile.clear();
  if (format != out_format::png) image.icc_profile.clear();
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
}

// One JPEG file (or standard input for "" or "-") to one image file (or
// standard output for "" or "-").
void decompress_one(const decompress_settings& settings, const std::string& input_path,
                    const std::string& output_path) {
  const int verbosity = settings.verbosity;
  std::optional<out_format> format = settings.format;
  if (!format) format = format_from_name(output_path);
  stream in;
  open_input(in, input_path);
  refuse_same_file(in, output_path);
  refuse_terminal_output(output_path, "image");
  precheck_input(in.file, settings.limits, in.name);
  stream out;
  stream map_file;
  tool_handler errors;
  init_handler(errors, in.name, verbosity);
  jpeg_decompressor obj{};
  obj.error_handler = &errors.base;
  jpeg_create_decompress(&obj);
  decompressor_owner owner{&obj};
  apply_limits(reinterpret_cast<jpeg_object_header*>(&obj), errors, settings.limits);
  tool_progress progress;
  try {
    jpeg_stdio_src(&obj, in.file);
    tessera_keep_icc_profile(&obj);
    if (settings.auto_orient) tessera_keep_exif(&obj);
    jpeg_read_header(&obj, 1);
    check_pixels(settings.limits, obj.image_width, obj.image_height, in.name);
    std::vector<uint8_t> icc_profile = take_icc_profile(&obj);
    const transform_kind upright = settings.auto_orient
                                       ? tessera_orientation_transform(tessera_exif_orientation(&obj))
                                       : TRANSFORM_NONE;
    bool grayscale = settings.grayscale || *format == out_format::pgm;
    if (obj.lossless) {
      decompress_lossless(settings, &obj, *format, grayscale, std::move(icc_profile), in, out,
                          output_path);
      out.close_output();
      report_warnings(errors);
      return;
    }
    if (settings.depth == 16)
      throw run_error{about(in.name) + "--depth 16 needs an image above 8 bits per sample"};
    bool one_pass = settings.one_pass;
    const std::string* map_path = settings.map.empty() ? nullptr : &settings.map;
    if (settings.scale_denominator != 0) {
      obj.scale_numerator = settings.scale_numerator;
      obj.scale_denominator = settings.scale_denominator;
    }
    if (settings.colors != 0) {
      obj.quantize = 1;
      obj.desired_colors = settings.colors;
    }
    if (settings.dither) obj.dither_mode = *settings.dither;
    obj.dct_method = settings.dct;
    if (settings.no_fancy) obj.fancy_upsampling = 0;
    if (settings.no_smooth) obj.block_smoothing = 0;
    if (grayscale) obj.output_color_space = CS_GRAY;
    if (*format == out_format::gif && obj.output_color_space != CS_GRAY) obj.quantize = 1;
    if (one_pass) obj.prefer_two_pass = 0;
    // The library's RGB pixels are four bytes, which only the one-pass
    // quantizer takes (its evenly spaced levels suit RGB, not YCbCr). The
    // two-pass quantizer and external colormaps need three-byte pixels, so
    // color output reduced that way is taken in YCbCr and the colormap
    // converted back to RGB for the file.
    bool color_quantize =
        obj.quantize && obj.output_color_space == CS_RGB && obj.file_color_space == CS_YCC;
    tessera::image_palette map_palette{};
    if (map_path != nullptr) {
      if (obj.output_color_space == CS_GRAY || obj.file_color_space != CS_YCC)
        throw run_error{about(in.name) + "--map needs a color (YCbCr) image and color output"};
      map_file.name = *map_path;
      map_file.file = std::fopen(map_path->c_str(), "rb");
      if (map_file.file == nullptr) throw run_error{about(*map_path) + std::strerror(errno)};
      map_file.owned = true;
      errors.file = *map_path;
      tessera::read_colormap_file(&obj, map_file.file, &map_palette);
      errors.file = in.name;
      obj.quantize = 1;
      color_quantize = true;
    }
    if (color_quantize && (obj.prefer_two_pass || map_path != nullptr)) {
      obj.output_color_space = CS_YCC;
      if (map_path != nullptr) tessera::install_colormap(&obj, &map_palette);
    }
    // A file coded in RGB is read as three plain components (the library
    // makes four-byte RGB pixels only from YCbCr or gray); CMYK output is
    // turned into RGB here. Both reach the writer as B G R X rows.
    if (obj.file_color_space == CS_RGB && obj.output_color_space == CS_RGB) {
      obj.file_color_space = CS_UNKNOWN;
      obj.output_color_space = CS_UNKNOWN;
    }
    bool convert_rows = obj.output_color_space == CS_CMYK ||
                        (obj.output_color_space == CS_UNKNOWN && obj.component_count == 3);
    if (convert_rows && obj.quantize)
      throw run_error{about(in.name) + "--colors and GIF output need a YCbCr or grayscale image"};

    open_output(out, output_path, &in);
    errors.output_file = out.name;
    maybe_show_progress(reinterpret_cast<jpeg_object_header*>(&obj), progress,
                        uint64_t{obj.image_width} * obj.image_height, "decompressing", in.name);
    jpeg_start_decompress(&obj);
    // Rows reach the writer as the decoder gives them (converted to B G R X
    // for CMYK and plain three-component files).
    const size_t pixel_bytes = convert_rows ? 4 : static_cast<size_t>(obj.output_channels);
    std::vector<uint8_t> decoded, converted;
    sample_row decoded_row = nullptr, converted_row = nullptr;
    if (convert_rows) {
      decoded.resize(size_t{obj.output_width} * static_cast<size_t>(obj.output_channels));
      // Wide enough for a row of the turned image too.
      converted.resize(size_t{std::max(obj.output_width, obj.output_height)} * 4);
      decoded_row = decoded.data();
      converted_row = converted.data();
    }
    // Reads up to `capacity` rows into `rows` (each pixel_bytes x output_width).
    auto read_rows = [&](sample_rows rows, uint32_t capacity) -> uint32_t {
      if (!convert_rows) return jpeg_read_scanlines(&obj, rows, capacity);
      uint32_t got = jpeg_read_scanlines(&obj, &decoded_row, 1);
      if (got == 0) return 0;
      if (obj.output_color_space == CS_CMYK)
        cmyk_to_bgrx(decoded_row, rows[0], obj.output_width);
      else
        rgb_to_bgrx(decoded_row, rows[0], obj.output_width);
      return 1;
    };
    // Turning the image needs all of it: it is read first, and the writer
    // then sees the turned dimensions until it has finished.
    std::vector<uint8_t> whole;
    const uint32_t decoded_width = obj.output_width, decoded_height = obj.output_height;
    const bool turned = upright != TRANSFORM_NONE;
    if (turned) {
      whole.resize(size_t{decoded_width} * decoded_height * pixel_bytes);
      while (obj.output_row < obj.output_height) {
        sample_row row = whole.data() + size_t{obj.output_row} * decoded_width * pixel_bytes;
        sample_row target = convert_rows ? converted_row : row;
        uint32_t got = read_rows(&target, 1);
        if (got != 0 && convert_rows)
          std::memcpy(row, converted_row, size_t{decoded_width} * pixel_bytes);
      }
      if (transform_swaps_axes(upright)) std::swap(obj.output_width, obj.output_height);
    }
    image_writer* writer = nullptr;
#if defined(TESSERA_HAVE_PNG)
    std::optional<tessera_tool::png_output> png;
#endif
    switch (*format) {
      case out_format::ppm:
      case out_format::pgm:
        writer = tessera::create_ppm_writer(&obj, out.file);
        break;
      case out_format::bmp:
        writer = tessera::create_bmp_writer(&obj, out.file);
        break;
      case out_format::tga:
        writer = tessera::create_targa_writer(&obj, out.file);
        break;
      case out_format::gif:
        writer = tessera::create_gif_writer(&obj, out.file);
        break;
      case out_format::png:
#if defined(TESSERA_HAVE_PNG)
        png.emplace(&obj, out.file);
        png->set_icc_profile(std::move(icc_profile));
        writer = png->writer();
#endif
        break;
    }
    if (map_path != nullptr) writer->palette = map_palette;
    if (convert_rows) {
      writer->bgrx_rows = true;
      writer->buffer = &converted_row;
      writer->buffer_height = 1;
    }
    errors.file = out.name;
    writer->start_output(&obj, writer);
    errors.file = in.name;
    if (turned) {
      for (uint32_t y = 0; y < obj.output_height; y++) {
        transformed_row(upright, whole.data(), decoded_width, decoded_height, pixel_bytes, y,
                        writer->buffer[0]);
        writer->put_pixel_rows(&obj, writer, 1);
      }
    } else {
      while (obj.output_row < obj.output_height) {
        uint32_t rows = read_rows(writer->buffer, writer->buffer_height);
        if (rows != 0) writer->put_pixel_rows(&obj, writer, rows);
      }
    }
    errors.file = out.name;
    writer->finish_output(&obj, writer);
    errors.file = in.name;
    if (turned) {
      obj.output_width = decoded_width;
      obj.output_height = decoded_height;
    }
    jpeg_finish_decompress(&obj);
    clear_progress(progress);
    out.close_output();
  } catch (...) {
    clear_progress(progress);
    throw;
  }
  report_warnings(errors);
}

}  // namespace

int run_decompress(int argc, char** argv) {
  parsed_command args = parse_command(kDecompress, argc, argv);
  decompress_settings settings;
  if (wants_help(args, &settings.verbosity)) {
    print_help(kDecompress);
    return kExitOk;
  }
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
  return run_inputs("decompress", args.operands, output_path, settings.batch,
                    format_extension(named),
                    [&](const std::string& input, const std::string& output) {
                      decompress_one(settings, input, output);
                    });
}

}  // namespace tessera_tool
