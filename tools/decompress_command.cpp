// tessera decompress: a JPEG file to an image file (PPM/PGM, BMP, Targa,
// GIF or PNG), scaled, in grayscale or with reduced colors.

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
#include "options/option_files.h"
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
  int verbosity = 0;
};

}  // namespace

const command_def kDecompress = {
    "decompress",
    "[options] [input]",
    "Decompresses a JPEG file (standard input when none is named) into an image\n"
    "file: PPM/PGM, BMP, Targa, GIF or PNG.",
    with_limit_options({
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
        {"verbose", 'v', nullptr, "show every warning and the library's trace messages"},
        {"help", 'h', nullptr, "show this help"},
    }, true)};

namespace {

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
    jpeg_read_header(&obj, 1);
    check_pixels(settings.limits, obj.image_width, obj.image_height, in.name);
    bool grayscale = settings.grayscale || *format == out_format::pgm;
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
        writer = png->writer();
#endif
        break;
    }
    if (map_path != nullptr) writer->palette = map_palette;
    std::vector<uint8_t> decoded, converted;
    sample_row decoded_row = nullptr, converted_row = nullptr;
    if (convert_rows) {
      decoded.resize(size_t{obj.output_width} * static_cast<size_t>(obj.output_channels));
      converted.resize(size_t{obj.output_width} * 4);
      decoded_row = decoded.data();
      converted_row = converted.data();
      writer->bgrx_rows = true;
      writer->buffer = &converted_row;
      writer->buffer_height = 1;
    }
    errors.file = out.name;
    writer->start_output(&obj, writer);
    errors.file = in.name;
    while (obj.output_row < obj.output_height) {
      if (!convert_rows) {
        uint32_t rows = jpeg_read_scanlines(&obj, writer->buffer, writer->buffer_height);
        writer->put_pixel_rows(&obj, writer, rows);
        continue;
      }
      uint32_t rows = jpeg_read_scanlines(&obj, &decoded_row, 1);
      if (rows == 0) continue;
      if (obj.output_color_space == CS_CMYK)
        cmyk_to_bgrx(decoded_row, converted_row, obj.output_width);
      else
        rgb_to_bgrx(decoded_row, converted_row, obj.output_width);
      writer->put_pixel_rows(&obj, writer, 1);
    }
    errors.file = out.name;
    writer->finish_output(&obj, writer);
    errors.file = in.name;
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
    }
  }
  std::optional<out_format> format = settings.format;
  if (!format) format = format_from_name(output_path);
#if !defined(TESSERA_HAVE_PNG)
  if (*format == out_format::png) throw usage_error{"PNG output is not supported by this build"};
#endif
  if (args.operands.size() > 1) throw usage_error{"more than one input file given"};
  decompress_one(settings, args.operands.empty() ? std::string() : args.operands[0],
                 output_path);
  return kExitOk;
}

}  // namespace tessera_tool
