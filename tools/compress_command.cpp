// tessera compress: an image file (PNG, PPM/PGM, BMP or Targa, found from
// its first bytes) to a JPEG file, with the compression options.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "batch_mode.h"
#include "imagefile/bmp_format.h"
#include "imagefile/gif_format.h"
#include "imagefile/image_io.h"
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

using tessera::image_reader;

// One quality per table slot: slots beyond the first two get the chroma
// table, scaled by their own quality.
void apply_qualities(jpeg_compressor* obj, const std::vector<int>& qualities, bool baseline) {
  // With one quality, the tables this call sets are used as they are.
  jpeg_set_quality(obj, qualities[0], baseline);
  if (qualities.size() == 1) return;
  // The scaled values are copied out first, because the next jpeg_set_quality call overwrites the
  // tables they are read from. Only when all slots are collected are they installed, at scale 100,
  // which leaves them unchanged. Qualities 90,80,70 give slot 0 the first table at 90, and slots 1
  // and 2 the second table at 80 and 70.
  uint32_t tables[QUANT_SLOTS][BLOCK_AREA];
  for (size_t slot = 0; slot < qualities.size(); slot++) {
    jpeg_set_quality(obj, qualities[slot], baseline);
    const jpeg_quant_table* t = obj->quant_tables[slot == 0 ? 0 : 1];
    for (int i = 0; i < BLOCK_AREA; i++) tables[slot][i] = t->values[i];
  }
  for (size_t slot = 0; slot < qualities.size(); slot++)
    jpeg_add_quant_table(obj, static_cast<int32_t>(slot), tables[slot], 100, baseline);
}

std::vector<int> parse_qualities(const std::string& text) {
  std::vector<int> out;
  size_t start = 0;
  // The <= lets an empty text or a trailing comma produce an empty item, which goes to
  // parse_number like any other instead of being dropped. The result therefore holds at least one
  // value, and users of qualities[0] rely on that.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string item =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // 1..100 as the one-call API takes it, whose 0 only means "not given":
    // a command line says that by leaving -q out.
    out.push_back(static_cast<int>(parse_number(item, 1, 100, "quality")));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (out.size() > QUANT_SLOTS) throw usage_error{"--quality takes at most 4 values"};
  return out;
}

// --background: a color name or #RRGGBB.
void parse_background(const std::string& text, uint8_t rgb[3]) {
  static const struct {
    const char* name;
    uint8_t rgb[3];
  } names[] = {{"white", {255, 255, 255}}, {"black", {0, 0, 0}}, {"gray", {128, 128, 128}}};
  for (const auto& n : names) {
    if (text == n.name) {
      std::memcpy(rgb, n.rgb, 3);
      return;
    }
  }
  // The # is optional. Six characters are required, and the trailing %c catches a stop in the
  // middle: "12g456" converts 12 and then g, so sscanf returns 2 and the text is refused.
  const std::string hex = !text.empty() && text[0] == '#' ? text.substr(1) : text;
  unsigned value = 0;
  char extra = 0;
  if (hex.size() != 6 || std::sscanf(hex.c_str(), "%6x%c", &value, &extra) != 1)
    throw usage_error{"--background must be white, black, gray or #RRGGBB, not '" + text + "'"};
  // The casts keep the low 8 bits of each shift: FF8000 gives 255, 128 and 0.
  rgb[0] = static_cast<uint8_t>(value >> 16);
  rgb[1] = static_cast<uint8_t>(value >> 8);
  rgb[2] = static_cast<uint8_t>(value);
}

// An ICC profile file, whole: checked for the profile signature so that a
// mistaken file name is caught before it is embedded in every output.
std::vector<uint8_t> read_icc_file(const std::string& path) {
  stream f;
  open_input(f, path);
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f.file)) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + n);
    // Tested after each chunk, so a huge file named by mistake is given up early and not read into
    // memory whole.
    if (bytes.size() > kMaxIccProfile)
      throw run_error{about(f.name) + "too large for a JPEG file's ICC markers"};
  }
  // An ICC profile starts with a 128-byte header that has its signature at offset 36; the size
  // test comes first so that the comparison stays inside the buffer.
  if (bytes.size() < 128 || std::memcmp(&bytes[36], "acsp", 4) != 0)
    throw run_error{about(f.name) + "not an ICC profile"};
  return bytes;
}

// Compression options, checked before any file is touched.
struct compress_settings {
  // Never empty: the default has one entry and parse_qualities returns at least one.
  std::vector<int> qualities = {75};
  bool grayscale = false;
  bool baseline = false;
  bool optimize = false;
  bool progressive = false;
  bool arithmetic = false;
  restart_setting restart;
  int32_t smoothing = 0;
  int effort = 0;
  int tune = TESSERA_TUNE_SSIM;
  dct_method dct = DCT_ACCURATE_INT;
  // Kept as text, empty when not given. They are applied to a compressor object, which exists only
  // per image, so compress_one hands them over anew for every input.
  std::string sampling, slots, qtables, scans;
  std::string quant_table;            // a named set of the library's
  std::vector<std::string> comments;  // one COM marker each, in order
  std::string icc_file;               // a profile to embed instead of the input's
  std::vector<uint8_t> icc_profile;   // its bytes, read once for every input
  uint8_t background[3] = {255, 255, 255};
  // Tells a chosen white from the default white; its one use is to silence the transparency
  // warning.
  bool background_given = false;
  // Its file_threads is worked out in run_compress before any image starts.
  batch_settings batch;
  int verbosity = 0;
  int lossless_predictor = 0;  // 1..7 with --lossless
  int point_transform = 0;
  int precision = 0;  // --precision; 0 = from the input
};

// --lossless PREDICTOR[,POINT_TRANSFORM]
void parse_lossless(const std::string& value, compress_settings& settings) {
  // "4,2" gives predictor 4 and point transform 2. For "4" there is no comma, substr takes the
  // whole text, and the point transform is left alone.
  const size_t comma = value.find(',');
  settings.lossless_predictor =
      static_cast<int>(parse_number(value.substr(0, comma), 1, 7, "lossless predictor"));
  if (comma != std::string::npos)
    settings.point_transform =
        static_cast<int>(parse_number(value.substr(comma + 1), 0, 15, "lossless point transform"));
}

// Lossless compression: the samples of a PGM/PPM or PNG file at their own
// precision (or --precision, which must hold every sample), as 16-bit rows.
void compress_lossless(const compress_settings& settings, jpeg_compressor* obj, stream& in,
                       stream& out, const std::string& output_path) {
  // The whole image is held in memory, which lets every sample be checked before the output is
  // opened.
  wide_image image;
  try {
    image = read_wide_image(in.file, MAX_DIMENSION);
  } catch (const wide_image_error& e) {
    throw run_error{about(in.name) + e.what()};
  }
  if (settings.grayscale && image.components != 1)
    throw run_error{about(in.name) +
                    "--grayscale does not combine with --lossless on a color image"};
  const int precision = settings.precision != 0 ? settings.precision : image.precision;
  // A lower --precision is accepted if the samples happen to fit: for a 16-bit file and
  // --precision 12 the limit is 4096, so 4095 passes and 4096 is refused. A higher one needs no
  // check. The values themselves are not rescaled here, unlike in the 12-bit path of compress_one.
  if (precision < image.precision) {
    const uint32_t limit = 1u << precision;
    for (uint16_t v : image.samples)
      if (v >= limit)
        throw run_error{about(in.name) + "sample " + std::to_string(v) + " does not fit " +
                        std::to_string(precision) + " bits (--precision)"};
  }
  // This can be checked only now, because without --precision the number of bits comes from the
  // file.
  if (settings.point_transform >= precision)
    throw usage_error{"the point transform must be below the precision (" +
                      std::to_string(precision) + " bits)"};
  obj->image_width = image.width;
  obj->image_height = image.height;
  obj->input_channels = image.components;
  obj->input_color_space = image.components == 1 ? CS_GRAY : CS_RGB;
  // The size, channels and color space of the input are in place before this call, and the
  // precision, restart and lossless settings follow it so that no default can replace them.
  jpeg_set_defaults(obj);
  obj->precision = precision;
  apply_restart(obj, settings.restart);
  tessera_enable_lossless(obj, settings.lossless_predictor, settings.point_transform);
  obj->use_arithmetic = settings.arithmetic ? 1 : 0;
  // Opened as late as possible: an unreadable image or a sample that does not fit has already
  // ended the job by now.
  open_output(out, output_path, &in);
  jpeg_stdio_dest(obj, out.file);
  jpeg_start_compress(obj, 1);
  // Comments and the profile must come after jpeg_start_compress and before the first row, since
  // markers cannot be put among the image data.
  for (const std::string& comment : settings.comments)
    jpeg_write_marker(obj, 0xFE, reinterpret_cast<const uint8_t*>(comment.data()),
                      static_cast<uint32_t>(comment.size()));
  // --icc as given; the input's own profile only where it fits the components.
  if (!settings.icc_profile.empty())
    tessera_write_icc_profile(obj, settings.icc_profile.data(), settings.icc_profile.size());
  else if (icc_fits_components(image.icc_profile, obj->component_count))
    tessera_write_icc_profile(obj, image.icc_profile.data(), image.icc_profile.size());
  // Counted in 16-bit samples and not in bytes, to match the pointer type: a color image 100 wide
  // has a stride of 300.
  const size_t stride = size_t(image.width) * size_t(image.components);
  // Nothing here increments next_row; the loop ends because the write call moves it on.
  while (obj->next_row < obj->image_height) {
    const uint16_t* row = image.samples.data() + obj->next_row * stride;
    tessera_write_scanlines16(obj, &row, 1);
  }
  jpeg_finish_compress(obj);
}

}  // namespace

// The names in this table must match the strings compared in run_compress. A new option without a
// branch there falls through to parse_batch_option, and if that does not know it either, it has no
// effect and raises no error.
const command_def kCompress = {
    "compress", "[options] [input...]",
    "Compresses a PNG, PPM/PGM, BMP or Targa image (standard input when none is\n"
    "named; the format is found from the first bytes) into a JPEG file. With\n"
    "--out-dir, every input becomes DIR/NAME.jpg, on several threads.",
    with_batch_options({
        {"output", 'o', "FILE", "write FILE instead of standard output"},
        {"quality", 'q', "N[,N...]",
         "quality 1..100 (default 75); a list gives one per table slot"},
        {"grayscale", 'g', nullptr, "make a single-component grayscale JPEG"},
        {"optimize", 0, nullptr, "compute optimal Huffman tables (smaller file)"},
        {"progressive", 'p', nullptr, "write a progressive JPEG"},
        {"effort", 0, "N", "0..3: more encoder time for smaller files (default 0)"},
        {"tune", 0, "ssim|psnr", "what --effort aims at (default ssim)"},
        {"quant-table", 0, "NAME", "quantization tables: standard (default) or perceptual"},
        {"arithmetic", 0, nullptr, "arithmetic coding instead of Huffman (smaller file)"},
        {"baseline", 0, nullptr, "keep quantizers within baseline limits (1..255)"},
        {"restart", 0, "N[B]", "restart marker every N rows of blocks (or N blocks)"},
        {"smooth", 0, "N", "smooth the input first, strength 1..100"},
        {"dct", 0, "int|fast|float", "forward DCT method (default int)"},
        {"sample", 0, "HxV[,...]", "sampling factors per component (default 2x2,1x1,1x1)"},
        {"qslots", 0, "N[,...]", "quantization table slot per component"},
        {"qtables", 0, "FILE", "read quantization tables from FILE"},
        {"scans", 0, "FILE", "read a scan script from FILE"},
        {"comment", 'c', "TEXT", "store TEXT in a COM marker (repeat for several)"},
        {"lossless", 0, "P[,T]",
         "lossless JPEG with predictor P (1..7) and point transform T (low bits dropped)"},
        {"precision", 0, "N",
         "lossless: bits per sample, 2..16 (default: from the input); 12 without --lossless: "
         "a 12-bit JPEG from a PGM/PPM or PNG file (samples rescaled to 12 bits)"},
        {"background", 0, "COLOR",
         "put transparent PNG pixels on COLOR: white (the default), black, gray or "
         "#RRGGBB"},
        {"icc", 0, "FILE",
         "embed the ICC color profile in FILE (default: the input's own, from a PNG)"},
        {"verbose", 'v', nullptr, "show every warning and the library's trace messages"},
        {"help", 'h', nullptr, "show this help"},
    })};

namespace {

// One image file (or standard input for "" or "-") to one JPEG file (or
// standard output for "" or "-").
void compress_one(const compress_settings& settings, const std::string& input_path,
                  const std::string& output_path) {
  const int verbosity = settings.verbosity;
  // Locals are destroyed in reverse order, on errors as well: the owner goes before the compressor
  // object, the error handler and both streams, which are all declared ahead of it. Keep that
  // order when adding to this function.
  stream in;
  open_run_input(in, input_path, output_path, "JPEG", nullptr);
  stream out;

  tool_handler errors;
  init_handler(errors, in.name, verbosity);
  jpeg_compressor obj{};
  obj.error_handler = &errors.base;
  jpeg_create_compress(&obj);
  compressor_owner owner{&obj};
  // The count was fixed for the whole run by set_file_threads, so that parallel jobs share the
  // CPUs.
  tessera_set_threads(reinterpret_cast<jpeg_object_header*>(&obj), settings.batch.file_threads);
  tool_progress progress;
  // The lossless path reads, sets up and writes on its own. The quality, table, sampling,
  // smoothing, DCT and scan settings are applied only further down and play no part in it.
  if (settings.lossless_predictor != 0) {
    compress_lossless(settings, &obj, in, out, output_path);
    out.close_output();
    report_warnings(errors);
    return;
  }
  // One byte is looked at and pushed back, so the reader still sees the file from its start. C
  // guarantees one pushed-back byte even on a pipe, where seeking would fail.
  int first = getc(in.file);
  if (first == EOF) throw run_error{about(in.name) + "empty input file"};
  ungetc(first, in.file);
  image_reader* reader = nullptr;
#if defined(TESSERA_HAVE_PNG)
  // Declared outside the switch because the reader pointer taken from it, and later its profile,
  // are used until the image is done.
  std::optional<tessera_tool::png_input> png;
#endif
  // 12-bit DCT: the samples of a PGM/PPM or PNG file, rescaled to 12 bits
  // when the file has another precision.
  const bool twelve = settings.precision == 12;
  wide_image twelve_image;
  if (twelve) {
    try {
      twelve_image = read_wide_image(in.file, MAX_DIMENSION);
    } catch (const wide_image_error& e) {
      throw run_error{about(in.name) + e.what()};
    }
    if (twelve_image.precision != 12) {
      // Scales to 0..4095 with rounding: for 8 bits max is 255, so 128 becomes (524160 + 127) /
      // 255 = 2056 and 255 becomes 4095. Even 65535 * 4095 fits in 32 bits.
      const uint32_t max = (1u << twelve_image.precision) - 1;
      for (uint16_t& v : twelve_image.samples)
        v = static_cast<uint16_t>((uint32_t{v} * 4095 + max / 2) / max);
    }
    obj.image_width = twelve_image.width;
    obj.image_height = twelve_image.height;
    obj.input_channels = twelve_image.components;
    obj.input_color_space = twelve_image.components == 1 ? CS_GRAY : CS_RGB;
    // getc cannot return this for a byte, so it clashes with no file type. The reader stays null,
    // and the steps below that use it are skipped.
    first = -2;  // no 8-bit reader
  }
  switch (first) {
    case -2:
      break;
    case 'P':
      reader = tessera::create_ppm_reader(&obj, in.file);
      break;
    case 'B':
      reader = tessera::create_bmp_reader(&obj, in.file);
      break;
    case 'G':
      reader = tessera::create_gif_reader(&obj, in.file);
      break;
    // A JPEG file begins with this byte; refusing it here avoids a second lossy coding.
    case 0xFF:
      throw run_error{about(in.name) +
                      "the input is already a JPEG file; 'tessera transform' recodes "
                      "it without loss"};
    case 0x89:
#if defined(TESSERA_HAVE_PNG)
      png.emplace(in.file);
      png->set_background(settings.background);
      reader = png->reader();
      break;
#else
      throw run_error{about(in.name) + "PNG input is not supported by this build"};
#endif
    // Any other first byte ends up here too, so a file of an unknown kind is handed to the Targa
    // reader.
    default:  // Targa files have no signature
      reader = tessera::create_targa_reader(&obj, in.file);
      break;
  }
  // The input has to be described before the defaults are set. The 12-bit path filled in the size,
  // channels and color space above; for the others the reader is started here.
  if (reader != nullptr) reader->start_input(&obj, reader);
  jpeg_set_defaults(&obj);
  // Set after the defaults, so that they cannot put another precision back.
  if (twelve) obj.precision = 12;

  if (settings.grayscale) jpeg_set_colorspace(&obj, CS_GRAY);
  obj.optimize_huffman = settings.optimize ? 1 : 0;
  obj.smoothing = settings.smoothing;
  tessera_set_effort(&obj, settings.effort);
  tessera_set_tune(&obj, settings.tune);
  obj.dct_method = settings.dct;
  apply_restart(&obj, settings.restart);
  // The option routines write their own one-line message to stderr.
  if (!settings.qtables.empty()) {
    // The tables in the file are scaled by the first quality alone, which is why run_compress
    // refuses a list together with --qtables.
    if (!tessera::load_quant_table_file(&obj, settings.qtables.c_str(),
                                        jpeg_quality_scaling(settings.qualities[0]),
                                        settings.baseline))
      throw reported_error{};
  } else {
    apply_qualities(&obj, settings.qualities, settings.baseline);
  }
  // Runs after apply_qualities and puts the named tables into the slots it filled. At least two
  // slots are set, and the last quality is repeated where the list is short: a single 75 serves
  // slots 0 and 1, while 90,80,70 sets three slots.
  if (!settings.quant_table.empty())
    for (size_t slot = 0; slot < std::max<size_t>(settings.qualities.size(), 2); slot++) {
      const int quality = settings.qualities[std::min(slot, settings.qualities.size() - 1)];
      jpeg_add_quant_table(
          &obj, static_cast<int32_t>(slot),
          tessera_quant_table(settings.quant_table.c_str(), static_cast<int>(slot)),
          jpeg_quality_scaling(quality), settings.baseline);
    }
  if (!settings.slots.empty() && !tessera::parse_table_slots(&obj, settings.slots.c_str()))
    throw usage_error{"invalid --qslots list '" + settings.slots + "'"};
  if (!settings.sampling.empty() &&
      !tessera::parse_sampling_factors(&obj, settings.sampling.c_str()))
    throw usage_error{"invalid --sample list '" + settings.sampling + "'"};
  if (settings.progressive) jpeg_simple_progression(&obj);
  obj.use_arithmetic = settings.arithmetic ? 1 : 0;
  // Loaded after the simple progression, so with both options the script from the file is the
  // later setting.
  if (!settings.scans.empty() && !tessera::load_scan_script_file(&obj, settings.scans.c_str()))
    throw reported_error{};

  // Option lists, table files and the start of the input have been accepted by now, so a mistake
  // in them does not touch an existing output.
  open_output(out, output_path, &in);
  // From here on the error handler knows both names for its messages.
  errors.file = in.name;
  errors.output_file = out.name;
  maybe_show_progress(reinterpret_cast<jpeg_object_header*>(&obj), progress,
                      uint64_t{obj.image_width} * obj.image_height, "compressing", in.name);
  jpeg_stdio_dest(&obj, out.file);
  jpeg_start_compress(&obj, 1);
  // Markers have to follow jpeg_start_compress and precede the first row of pixels.
  for (const std::string& comment : settings.comments)
    jpeg_write_marker(&obj, 0xFE, reinterpret_cast<const uint8_t*>(comment.data()),
                      static_cast<uint32_t>(comment.size()));
  // The colors of the pixels mean what the profile says: it travels with them.
  const std::vector<uint8_t>* profile = &settings.icc_profile;
#if defined(TESSERA_HAVE_PNG)
  // The input's own profile fits its pixels; a JPEG made gray from color
  // pixels (or the reverse) would carry a profile that does not fit it.
  if (profile->empty() && png && icc_fits_components(png->icc_profile(), obj.component_count))
    profile = &png->icc_profile();
#endif
  // The order of choice is --icc, then the profile of a PNG read as 8 bits, then that of the
  // 12-bit image. The pointer refers to data owned by the settings, the PNG reader or the wide
  // image, and all of them outlive its use.
  if (profile->empty() && twelve &&
      icc_fits_components(twelve_image.icc_profile, obj.component_count))
    profile = &twelve_image.icc_profile;
  // A file given with --icc has passed this limit in read_icc_file; the test matters for a profile
  // taken from the input.
  if (profile->size() > kMaxIccProfile)
    throw run_error{about(in.name) + "the ICC profile is too large for a JPEG file"};
  tessera_write_icc_profile(&obj, profile->data(), profile->size());
  const size_t twelve_stride = size_t(obj.image_width) * size_t(twelve_image.components);
  // Exactly one of the two loops runs. This one feeds single rows from the image in memory; the
  // other asks the reader for as many rows as it delivers at a time. Both depend on the write call
  // to advance next_row.
  while (twelve && obj.next_row < obj.image_height) {
    const uint16_t* row = twelve_image.samples.data() + obj.next_row * twelve_stride;
    tessera_write_scanlines16(&obj, &row, 1);
  }
  while (!twelve && obj.next_row < obj.image_height) {
    uint32_t rows = reader->get_pixel_rows(&obj, reader);
    jpeg_write_scanlines(&obj, reader->buffer, rows);
  }
  if (reader != nullptr) reader->finish_input(&obj, reader);
#if defined(TESSERA_HAVE_PNG)
  // Without --background the color is the default, so the message can name white.
  if (png && png->translucent() && !settings.background_given)
    write_line(about(in.name) +
               "warning: JPEG has no transparency: transparent pixels were put on white "
               "(--background chooses the color)");
#endif
  // The end of the JPEG data is written here, so the output may be closed only afterwards.
  jpeg_finish_compress(&obj);
  clear_progress(progress);
  out.close_output();
  report_warnings(errors);
}

}  // namespace

int run_compress(int argc, char** argv) {
  compress_settings settings;
  parsed_command args;
  // False means that nothing is left to run, and the command ends with success.
  if (!parse_run(kCompress, argc, argv, &args, &settings.verbosity)) return kExitOk;
  std::string output_path;
  // Options are taken in command-line order: a repeated -q or -o replaces the earlier value, while
  // each --comment adds one.
  for (const parsed_option& o : args.options) {
    std::string name = o.def->name;
    if (name == "output") {
      output_path = o.value;
    } else if (name == "quality") {
      settings.qualities = parse_qualities(o.value);
    } else if (name == "grayscale") {
      settings.grayscale = true;
    } else if (name == "baseline") {
      settings.baseline = true;
    } else if (name == "optimize") {
      settings.optimize = true;
    } else if (name == "progressive") {
      settings.progressive = true;
    } else if (name == "arithmetic") {
      settings.arithmetic = true;
    } else if (name == "effort") {
      settings.effort = static_cast<int>(parse_number(o.value, 0, TESSERA_MAX_EFFORT, "effort"));
    } else if (name == "tune") {
      if (o.value != "ssim" && o.value != "psnr") throw usage_error{"--tune takes ssim or psnr"};
      settings.tune = o.value == "ssim" ? TESSERA_TUNE_SSIM : TESSERA_TUNE_PSNR;
    } else if (name == "quant-table") {
      // Looking up slot 0 serves as the test of the name; null means the library has no such set.
      if (tessera_quant_table(o.value.c_str(), 0) == nullptr)
        throw usage_error{"--quant-table takes standard or perceptual"};
      settings.quant_table = o.value;
    } else if (name == "restart") {
      settings.restart = parse_restart(o.value);
    } else if (name == "smooth") {
      settings.smoothing = static_cast<int32_t>(parse_number(o.value, 0, 100, "smooth"));
    } else if (name == "dct") {
      settings.dct = parse_dct(o.value);
    } else if (name == "sample") {
      settings.sampling = o.value;
    } else if (name == "qslots") {
      settings.slots = o.value;
    } else if (name == "qtables") {
      settings.qtables = o.value;
    } else if (name == "scans") {
      settings.scans = o.value;
    } else if (name == "comment") {
      // A marker's 16-bit length field counts its own two bytes, which leaves 65535 - 2 = 65533
      // for the text.
      if (o.value.size() > 65533) throw usage_error{"--comment is longer than 65533 bytes"};
      settings.comments.push_back(o.value);
    } else if (name == "icc") {
      settings.icc_file = o.value;
    } else if (name == "lossless") {
      parse_lossless(o.value, settings);
    } else if (name == "precision") {
      settings.precision = static_cast<int>(parse_number(o.value, 2, 16, "precision"));
    } else if (name == "background") {
      parse_background(o.value, settings.background);
      settings.background_given = true;
    } else {
      // The result is not needed: options that are neither handled above nor batch options change
      // nothing here.
      parse_batch_option(o, settings.batch);
    }
  }
  if (!settings.qtables.empty() && settings.qualities.size() > 1)
    throw usage_error{"--qtables takes one --quality value"};
  // 8 is accepted without --lossless and changes nothing, as compress_one looks only for 12 on
  // that path.
  if (settings.precision != 0 && settings.precision != 8 && settings.precision != 12 &&
      settings.lossless_predictor == 0)
    throw usage_error{"--precision other than 8 or 12 needs --lossless"};
  if (!settings.qtables.empty() && !settings.quant_table.empty())
    throw usage_error{"--qtables and --quant-table exclude each other"};

  // Done before the workers start, so a bad profile stops the run before any output exists, and
  // the jobs only read the shared settings.
  if (!settings.icc_file.empty()) settings.icc_profile = read_icc_file(settings.icc_file);
  // Must come before run_inputs, whose jobs read the resulting thread count. The lambda below
  // refers to the settings by reference, which holds because run_inputs joins its workers before
  // it returns.
  set_file_threads(settings.batch, args.operands.size());
  return run_inputs("compress", args.operands, output_path, settings.batch, ".jpg",
                    [&](const std::string& input, const std::string& output) {
                      compress_one(settings, input, output);
                    });
}

}  // namespace tessera_tool
