// tessera: the command-line tool. Subcommands compress (image file to
// JPEG), decompress (JPEG to image file), info (what a JPEG file holds) and
// demo (a built-in test card through both directions), on the library's API.
#include "tessera/tessera.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "imagefile/bmp_format.h"
#include "imagefile/colormap_file.h"
#include "imagefile/gif_format.h"
#include "imagefile/image_io.h"
#include "imagefile/ppm_format.h"
#include "imagefile/targa_format.h"
#include "options/option_files.h"
#include "test_card.h"
#if defined(TESSERA_HAVE_PNG)
#include "png_file.h"
#endif

namespace {

using tessera::image_reader;
using tessera::image_writer;

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
// Images of at least this many pixels get a progress indicator on a terminal.
constexpr uint64_t kProgressPixels = 2'000'000;

// A usage mistake: reported with the usage line, exit status 2.
struct usage_error {
  std::string message;
};
// Anything else that stops the run: one line, exit status 1.
struct run_error {
  std::string message;
};
// A failure whose one line has been written already (by the option-file
// routines); exit status 1.
struct reported_error {};

std::string format_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format_text(const char* fmt, ...) {
  char buffer[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buffer, sizeof(buffer), fmt, args);
  va_end(args);
  return buffer;
}

// ---- Error handling -------------------------------------------------------

// The tool's error handler: a fatal message becomes a run_error exception
// (the library owns nothing that unwinding could skip), warnings are counted
// and the first (or, with --verbose, every) one is shown, and trace messages
// are shown up to the verbosity and handed to an optional observer.
struct tool_handler {
  jpeg_error_handler base;
  std::string file;         // the file the messages are about
  std::string output_file;  // named instead in messages about failed writes
  int verbosity = 0;
  long warnings = 0;
  long warnings_shown = 0;
  void (*observe)(void* context, int32_t code, const jpeg_message_params& params) = nullptr;
  void* observer_context = nullptr;
};

tool_handler* handler_of(jpeg_object_header* obj) {
  return reinterpret_cast<tool_handler*>(obj->error_handler);
}

std::string compose(jpeg_object_header* obj) {
  char text[JPEG_MESSAGE_LENGTH];
  obj->error_handler->compose_message(obj, text);
  return text;
}

std::string about(const std::string& file) { return "tessera: " + file + ": "; }

// Message codes that report a failed write: the library's sink (37) and
// the image-file writers.
constexpr int32_t kSinkWriteFailed = 37;
bool is_write_failure(int32_t code) {
  return code == kSinkWriteFailed || code == int32_t(tessera::image_msg::image_write_failed);
}

[[noreturn]] void on_fatal(jpeg_object_header* obj) {
  tool_handler* h = handler_of(obj);
  bool about_output = is_write_failure(h->base.message_code) && !h->output_file.empty();
  throw run_error{about(about_output ? h->output_file : h->file) + compose(obj)};
}

void on_message(jpeg_object_header* obj, int32_t level) {
  tool_handler* h = handler_of(obj);
  if (level < 0) {
    h->warnings++;
    if (h->verbosity > 0 || h->warnings_shown == 0) {
      std::fprintf(stderr, "%swarning: %s\n", about(h->file).c_str(), compose(obj).c_str());
      h->warnings_shown++;
    }
    return;
  }
  if (h->observe != nullptr)
    h->observe(h->observer_context, h->base.message_code, h->base.message_params);
  // Level 0 (notes such as coarse baseline tables) always, details on request.
  if (level <= h->verbosity) std::fprintf(stderr, "%s\n", compose(obj).c_str());
}

void init_handler(tool_handler& h, const std::string& file, int verbosity) {
  jpeg_std_error(&h.base);
  tessera::install_image_messages(&h.base);
  h.base.on_fatal = on_fatal;
  h.base.on_message = on_message;
  h.file = file;
  h.verbosity = verbosity;
}

void report_warnings(const tool_handler& h) {
  if (h.warnings > h.warnings_shown)
    std::fprintf(stderr, "%s%ld warnings in all (--verbose shows every one)\n",
                 about(h.file).c_str(), h.warnings);
}

// ---- Progress -------------------------------------------------------------

struct tool_progress {
  jpeg_progress_hook base;
  int last_percent = -1;
  bool shown = false;
  const char* verb = "";
  const std::string* file = nullptr;
};

void on_progress(jpeg_object_header* obj) {
  auto* p = reinterpret_cast<tool_progress*>(obj->progress);
  if (p->base.units_total <= 0 || p->base.passes_total <= 0) return;
  double done =
      (p->base.passes_done + static_cast<double>(p->base.units_done) / p->base.units_total) /
      p->base.passes_total;
  int percent = static_cast<int>(done * 100.0);
  if (percent > 100) percent = 100;
  if (percent == p->last_percent) return;
  p->last_percent = percent;
  p->shown = true;
  std::fprintf(stderr, "\rtessera: %s %s %3d%%", p->verb, p->file->c_str(), percent);
  std::fflush(stderr);
}

// Installs the indicator when standard error is a terminal and the image is
// large enough for the wait to be noticed.
void maybe_show_progress(jpeg_object_header* obj, tool_progress& p, uint64_t pixels,
                         const char* verb, const std::string& file) {
  if (pixels < kProgressPixels || !isatty(STDERR_FILENO)) return;
  p.base = {};
  p.base.on_progress = on_progress;
  p.verb = verb;
  p.file = &file;
  obj->progress = &p.base;
}

void clear_progress(tool_progress& p) {
  if (p.shown) std::fprintf(stderr, "\r%*s\r", 72, "");
  p.shown = false;
}

// ---- Options --------------------------------------------------------------

struct option_def {
  const char* name;   // long name, lower case
  char short_name;    // 0 when none
  const char* value;  // name of the value in the help, or nullptr for a flag
  const char* help;
};

struct command_def {
  const char* name;
  const char* usage;  // after "tessera NAME "
  const char* summary;
  std::vector<option_def> options;
};

struct parsed_option {
  const option_def* def;
  std::string value;
};

struct parsed_command {
  std::vector<parsed_option> options;
  std::vector<std::string> operands;
};

// Long names may be abbreviated as long as the abbreviation names one option
// (or is one option's full name).
const option_def* find_long(const command_def& cmd, const std::string& text) {
  std::vector<const option_def*> matches;
  for (const option_def& def : cmd.options) {
    if (text == def.name) return &def;
    if (tessera::match_keyword(text.c_str(), def.name, 1)) matches.push_back(&def);
  }
  if (matches.size() == 1) return matches[0];
  if (matches.empty()) throw usage_error{"unknown option '--" + text + "'"};
  std::string names;
  for (const option_def* def : matches)
    names += std::string(names.empty() ? "" : ", ") + "--" + def->name;
  throw usage_error{"option '--" + text + "' is ambiguous (" + names + ")"};
}

const option_def* find_short(const command_def& cmd, char c) {
  for (const option_def& def : cmd.options)
    if (def.short_name == c) return &def;
  throw usage_error{std::string("unknown option '-") + c + "'"};
}

// "--name value", "--name=value", "-name value" and "-x value"; "--" ends
// the options and "-" alone is standard input.
parsed_command parse_command(const command_def& cmd, int argc, char** argv) {
  parsed_command out;
  bool options_done = false;
  for (int i = 0; i < argc; i++) {
    std::string arg = argv[i];
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      out.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    const option_def* def;
    std::optional<std::string> value;
    if (arg.size() == 2) {
      def = find_short(cmd, arg[1]);
    } else {
      std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
      size_t eq = name.find('=');
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      def = find_long(cmd, name);
    }
    if (def->value != nullptr && !value) {
      if (i + 1 >= argc)
        throw usage_error{std::string("option '--") + def->name + "' needs a value"};
      value = argv[++i];
    } else if (def->value == nullptr && value) {
      throw usage_error{std::string("option '--") + def->name + "' takes no value"};
    }
    out.options.push_back({def, value.value_or("")});
  }
  return out;
}

void print_help(const command_def& cmd) {
  std::printf("usage: tessera %s %s\n%s\n\noptions:\n", cmd.name, cmd.usage, cmd.summary);
  for (const option_def& def : cmd.options) {
    std::string left = def.short_name ? std::string("-") + def.short_name + ", " : "    ";
    left += std::string("--") + def.name;
    if (def.value) left += std::string(" ") + def.value;
    std::printf("  %-28s %s\n", left.c_str(), def.help);
  }
  std::printf("\nLong options may be abbreviated; -name works like --name.\n");
}

long parse_number(const std::string& text, long low, long high, const char* option) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < low || v > high)
    throw usage_error{format_text("--%s needs a number from %ld to %ld, not '%s'", option, low,
                                  high, text.c_str())};
  return v;
}

dct_method parse_dct(const std::string& text) {
  if (tessera::match_keyword(text.c_str(), "int", 1)) return DCT_ACCURATE_INT;
  if (tessera::match_keyword(text.c_str(), "fast", 1)) return DCT_FAST_INT;
  if (tessera::match_keyword(text.c_str(), "float", 2)) return DCT_FLOAT;
  throw usage_error{"--dct must be int, fast or float, not '" + text + "'"};
}

// ---- Files ----------------------------------------------------------------

// An input or output stream with the name used in messages. The standard
// streams are switched to untranslated byte mode and never closed here.
struct stream {
  FILE* file = nullptr;
  std::string name;
  bool owned = false;
  bool remove_on_failure = false;

  stream() = default;
  stream(const stream&) = delete;
  stream& operator=(const stream&) = delete;
  ~stream() {
    if (owned && file != nullptr) std::fclose(file);
    if (remove_on_failure) std::remove(name.c_str());
  }
  // Closes an output file, reporting a failed close as an error.
  void close_output() {
    if (owned && file != nullptr) {
      int status = std::fclose(file);
      file = nullptr;
      if (status != 0) throw run_error{about(name) + "cannot finish writing the file"};
    } else if (file != nullptr && std::fflush(file) != 0) {
      throw run_error{about(name) + "cannot write to standard output"};
    }
    remove_on_failure = false;
  }
};

void open_input(stream& s, const std::vector<std::string>& operands) {
  if (operands.size() > 1) throw usage_error{"more than one input file given"};
  if (operands.empty() || operands[0] == "-") {
    s.file = tessera::untranslated_stdin();
    s.name = "standard input";
    return;
  }
  s.name = operands[0];
  s.file = std::fopen(s.name.c_str(), "rb");
  if (s.file == nullptr) throw run_error{about(s.name) + std::strerror(errno)};
  s.owned = true;
}

void open_output(stream& s, const std::string& path) {
  if (path.empty() || path == "-") {
    s.file = tessera::untranslated_stdout();
    s.name = "standard output";
    return;
  }
  s.name = path;
  s.file = std::fopen(path.c_str(), "wb");
  if (s.file == nullptr) throw run_error{about(path) + std::strerror(errno)};
  s.owned = true;
  // A half-written regular file is removed when the run fails; a device,
  // pipe or socket named as the output is never touched.
  struct stat info;
  s.remove_on_failure = fstat(fileno(s.file), &info) == 0 && S_ISREG(info.st_mode);
}

bool ends_with(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; i++)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
  return true;
}

// ---- compress -------------------------------------------------------------

const command_def kCompress = {
    "compress",
    "[options] [input]",
    "Compresses a PNG, PPM/PGM, BMP or Targa image (standard input when none is\n"
    "named; the format is found from the first bytes) into a JPEG file.",
    {
        {"output", 'o', "FILE", "write FILE instead of standard output"},
        {"quality", 'q', "N[,N...]",
         "quality 0..100 (default 75); a list gives one per table slot"},
        {"grayscale", 'g', nullptr, "make a single-component grayscale JPEG"},
        {"optimize", 0, nullptr, "compute optimal Huffman tables (smaller file)"},
        {"progressive", 'p', nullptr, "write a progressive JPEG"},
        {"baseline", 0, nullptr, "keep quantizers within baseline limits (1..255)"},
        {"restart", 0, "N[B]", "restart marker every N rows of blocks (or N blocks)"},
        {"smooth", 0, "N", "smooth the input first, strength 1..100"},
        {"dct", 0, "int|fast|float", "forward DCT method (default int)"},
        {"sample", 0, "HxV[,...]", "sampling factors per component (default 2x2,1x1,1x1)"},
        {"qslots", 0, "N[,...]", "quantization table slot per component"},
        {"qtables", 0, "FILE", "read quantization tables from FILE"},
        {"scans", 0, "FILE", "read a scan script from FILE"},
        {"comment", 'c', "TEXT", "store TEXT in a COM marker"},
        {"verbose", 'v', nullptr, "show every warning and the library's trace messages"},
        {"help", 'h', nullptr, "show this help"},
    }};

// One quality per table slot: slots beyond the first two get the chroma
// table, scaled by their own quality.
void apply_qualities(jpeg_compressor* obj, const std::vector<int>& qualities, bool baseline) {
  jpeg_set_quality(obj, qualities[0], baseline);
  if (qualities.size() == 1) return;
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
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string item =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    out.push_back(static_cast<int>(parse_number(item, 0, 100, "quality")));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (out.size() > QUANT_SLOTS) throw usage_error{"--quality takes at most 4 values"};
  return out;
}

// Compression options, checked before any file is touched.
struct compress_settings {
  std::vector<int> qualities = {75};
  bool grayscale = false;
  bool baseline = false;
  bool optimize = false;
  bool progressive = false;
  int32_t restart = -1;  // -1: the default (none)
  bool restart_in_blocks = false;
  int32_t smoothing = 0;
  dct_method dct = DCT_ACCURATE_INT;
  std::string sampling, slots, qtables, scans, comment;
  bool have_comment = false;
};

int run_compress(int argc, char** argv) {
  parsed_command args = parse_command(kCompress, argc, argv);
  int verbosity = 0;
  for (const parsed_option& o : args.options) {
    if (o.def->short_name == 'h') {
      print_help(kCompress);
      return kExitOk;
    }
    if (o.def->short_name == 'v') verbosity++;
  }
  std::string output_path;
  compress_settings settings;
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
    } else if (name == "restart") {
      std::string v = o.value;
      settings.restart_in_blocks = !v.empty() && (v.back() == 'b' || v.back() == 'B');
      if (settings.restart_in_blocks) v.pop_back();
      settings.restart = static_cast<int32_t>(parse_number(v, 0, 65535, "restart"));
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
      settings.comment = o.value;
      settings.have_comment = true;
      if (o.value.size() > 65533) throw usage_error{"--comment is longer than 65533 bytes"};
    }
  }
  if (!settings.qtables.empty() && settings.qualities.size() > 1)
    throw usage_error{"--qtables takes one --quality value"};

  stream in;
  open_input(in, args.operands);
  stream out;
  if (output_path.empty() && isatty(STDOUT_FILENO))
    throw usage_error{"not writing JPEG data to a terminal; use -o FILE or a redirection"};

  tool_handler errors;
  init_handler(errors, in.name, verbosity);
  jpeg_compressor obj{};
  obj.error_handler = &errors.base;
  jpeg_create_compress(&obj);
  tool_progress progress;
  try {
    int first = getc(in.file);
    if (first == EOF) throw run_error{about(in.name) + "empty input file"};
    ungetc(first, in.file);
    image_reader* reader = nullptr;
#if defined(TESSERA_HAVE_PNG)
    std::optional<tessera_tool::png_input> png;
#endif
    switch (first) {
      case 'P':
        reader = tessera::create_ppm_reader(&obj, in.file);
        break;
      case 'B':
        reader = tessera::create_bmp_reader(&obj, in.file);
        break;
      case 'G':
        reader = tessera::create_gif_reader(&obj, in.file);
        break;
      case 0xFF:
        throw run_error{about(in.name) + "the input is already a JPEG file"};
      case 0x89:
#if defined(TESSERA_HAVE_PNG)
        png.emplace(in.file);
        reader = png->reader();
        break;
#else
        throw run_error{about(in.name) + "PNG input is not supported by this build"};
#endif
      default:  // Targa files have no signature
        reader = tessera::create_targa_reader(&obj, in.file);
        break;
    }
    reader->start_input(&obj, reader);
    jpeg_set_defaults(&obj);

    if (settings.grayscale) jpeg_set_colorspace(&obj, CS_GRAY);
    obj.optimize_huffman = settings.optimize ? 1 : 0;
    obj.smoothing = settings.smoothing;
    obj.dct_method = settings.dct;
    if (settings.restart >= 0) {
      if (settings.restart_in_blocks) {
        obj.restart_interval = static_cast<uint32_t>(settings.restart);
        obj.restart_rows = 0;
      } else {
        obj.restart_rows = settings.restart;
      }
    }
    const std::vector<int>& qualities = settings.qualities;
    bool baseline = settings.baseline;
    const char* qtables = settings.qtables.empty() ? nullptr : settings.qtables.c_str();
    const char* scans = settings.scans.empty() ? nullptr : settings.scans.c_str();
    const char* slots = settings.slots.empty() ? nullptr : settings.slots.c_str();
    const char* sampling = settings.sampling.empty() ? nullptr : settings.sampling.c_str();
    const std::string& comment = settings.comment;
    bool have_comment = settings.have_comment;
    bool progressive = settings.progressive;
    // The option routines write their own one-line message to stderr.
    if (qtables != nullptr) {
      if (!tessera::load_quant_table_file(&obj, qtables, jpeg_quality_scaling(qualities[0]),
                                          baseline))
        throw reported_error{};
    } else {
      apply_qualities(&obj, qualities, baseline);
    }
    if (slots != nullptr && !tessera::parse_table_slots(&obj, slots))
      throw usage_error{std::string("invalid --qslots list '") + slots + "'"};
    if (sampling != nullptr && !tessera::parse_sampling_factors(&obj, sampling))
      throw usage_error{std::string("invalid --sample list '") + sampling + "'"};
    if (progressive) jpeg_simple_progression(&obj);
    if (scans != nullptr && !tessera::load_scan_script_file(&obj, scans)) throw reported_error{};

    open_output(out, output_path);
    errors.file = in.name;
    errors.output_file = out.name;
    maybe_show_progress(reinterpret_cast<jpeg_object_header*>(&obj), progress,
                        uint64_t{obj.image_width} * obj.image_height, "compressing", in.name);
    jpeg_stdio_dest(&obj, out.file);
    jpeg_start_compress(&obj, 1);
    if (have_comment)
      jpeg_write_marker(&obj, 0xFE, reinterpret_cast<const uint8_t*>(comment.data()),
                        static_cast<uint32_t>(comment.size()));
    while (obj.next_row < obj.image_height) {
      uint32_t rows = reader->get_pixel_rows(&obj, reader);
      jpeg_write_scanlines(&obj, reader->buffer, rows);
    }
    reader->finish_input(&obj, reader);
    jpeg_finish_compress(&obj);
    clear_progress(progress);
    out.close_output();
  } catch (...) {
    clear_progress(progress);
    jpeg_destroy_compress(&obj);
    throw;
  }
  jpeg_destroy_compress(&obj);
  report_warnings(errors);
  return kExitOk;
}

// ---- decompress -----------------------------------------------------------

const command_def kDecompress = {
    "decompress",
    "[options] [input]",
    "Decompresses a JPEG file (standard input when none is named) into an image\n"
    "file: PPM/PGM, BMP, Targa, GIF or PNG.",
    {
        {"output", 'o', "FILE", "write FILE instead of standard output"},
        {"format", 'f', "FORMAT",
         "ppm, pgm, bmp, tga, gif or png (default: from the -o name, else ppm)"},
        {"scale", 's', "M/N", "scale the image by M/N (1/8, 1/4, 1/2 or 1/1)"},
        {"grayscale", 'g', nullptr, "decode to grayscale"},
        {"colors", 'c', "N", "reduce to N colors (2..256)"},
        {"dither", 0, "fs|ordered|none", "dithering when reducing colors (default fs)"},
        {"onepass", 0, nullptr, "use the one-pass color quantizer (fixed colors)"},
        {"map", 0, "FILE", "reduce to the colors of FILE (a GIF or PPM image)"},
        {"dct", 0, "int|fast|float", "inverse DCT method (default int)"},
        {"nofancy", 0, nullptr, "plain (not smooth) chroma upsampling"},
        {"nosmooth", 0, nullptr, "no block smoothing of incomplete progressive images"},
        {"verbose", 'v', nullptr, "show every warning and the library's trace messages"},
        {"help", 'h', nullptr, "show this help"},
    }};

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

out_format format_from_name(const std::string& path) {
  if (ends_with(path, ".pgm")) return out_format::pgm;
  if (ends_with(path, ".bmp")) return out_format::bmp;
  if (ends_with(path, ".tga")) return out_format::tga;
  if (ends_with(path, ".gif")) return out_format::gif;
  if (ends_with(path, ".png")) return out_format::png;
  return out_format::ppm;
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
};

int run_decompress(int argc, char** argv) {
  parsed_command args = parse_command(kDecompress, argc, argv);
  int verbosity = 0;
  std::string output_path;
  std::optional<out_format> format;
  decompress_settings settings;
  for (const parsed_option& o : args.options) {
    std::string name = o.def->name;
    if (name == "help") {
      print_help(kDecompress);
      return kExitOk;
    } else if (name == "verbose") {
      verbosity++;
    } else if (name == "output") {
      output_path = o.value;
    } else if (name == "format") {
      format = parse_format(o.value);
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
  if (!format) format = format_from_name(output_path);
#if !defined(TESSERA_HAVE_PNG)
  if (*format == out_format::png) throw usage_error{"PNG output is not supported by this build"};
#endif

  stream in;
  open_input(in, args.operands);
  if (output_path.empty() && isatty(STDOUT_FILENO))
    throw usage_error{"not writing image data to a terminal; use -o FILE or a redirection"};
  stream out;
  stream map_file;
  tool_handler errors;
  init_handler(errors, in.name, verbosity);
  jpeg_decompressor obj{};
  obj.error_handler = &errors.base;
  jpeg_create_decompress(&obj);
  tool_progress progress;
  try {
    jpeg_stdio_src(&obj, in.file);
    jpeg_read_header(&obj, 1);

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

    open_output(out, output_path);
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
    jpeg_destroy_decompress(&obj);
    throw;
  }
  jpeg_destroy_decompress(&obj);
  report_warnings(errors);
  return kExitOk;
}

// ---- info -----------------------------------------------------------------

const command_def kInfo = {
    "info",
    "[options] [input]",
    "Describes a JPEG file (standard input when none is named): size, components\n"
    "and sampling, coding process, scans, tables and markers.",
    {
        {"verbose", 'v', nullptr, "also show the library's trace of the file (twice: more)"},
        {"help", 'h', nullptr, "show this help"},
    }};

struct scan_record {
  std::vector<int> component_ids;
  int Ss = 0, Se = 63, Ah = 0, Al = 0;
};

struct info_record {
  int frame_marker = -1;
  std::vector<int> quant_tables;  // slot + 16 x precision
  std::vector<int> huff_tables;   // class << 4 | slot
  std::vector<scan_record> scans;
  uint32_t restart_interval = 0;
};

void observe_info(void* context, int32_t code, const jpeg_message_params& p) {
  auto* info = static_cast<info_record*>(context);
  switch (code) {
    case 100:  // Start Of Frame
      info->frame_marker = p.i[0];
      break;
    case 81:  // Define Quantization Table
      info->quant_tables.push_back(p.i[0] + 16 * p.i[1]);
      break;
    case 80:  // Define Huffman Table
      info->huff_tables.push_back(p.i[0]);
      break;
    case 82:  // Define Restart Interval
      info->restart_interval = static_cast<uint32_t>(p.i[0]);
      break;
    case 103:  // Start Of Scan
      info->scans.emplace_back();
      break;
    case 104:  // a scan component
      if (!info->scans.empty()) info->scans.back().component_ids.push_back(p.i[0]);
      break;
    case 105:  // spectral selection and successive approximation
      if (!info->scans.empty()) {
        scan_record& s = info->scans.back();
        s.Ss = p.i[0];
        s.Se = p.i[1];
        s.Ah = p.i[2];
        s.Al = p.i[3];
      }
      break;
    default:
      break;
  }
}

const char* color_space_name(color_space cs) {
  switch (cs) {
    case CS_GRAY:
      return "grayscale";
    case CS_RGB:
      return "RGB";
    case CS_YCC:
      return "YCbCr";
    case CS_CMYK:
      return "CMYK";
    case CS_YCCK:
      return "YCCK";
    default:
      return "unknown color space";
  }
}

std::string marker_name(int marker) {
  if (marker == 0xFE) return "COM";
  if (marker >= 0xE0 && marker <= 0xEF) return format_text("APP%d", marker - 0xE0);
  return format_text("0x%02X", static_cast<unsigned>(marker));
}

int run_info(int argc, char** argv) {
  parsed_command args = parse_command(kInfo, argc, argv);
  int verbosity = 0;
  for (const parsed_option& o : args.options) {
    if (o.def->short_name == 'h') {
      print_help(kInfo);
      return kExitOk;
    }
    if (o.def->short_name == 'v') verbosity++;
  }
  stream in;
  open_input(in, args.operands);
  tool_handler errors;
  init_handler(errors, in.name, verbosity);
  info_record info;
  errors.observe = observe_info;
  errors.observer_context = &info;
  jpeg_decompressor obj{};
  obj.error_handler = &errors.base;
  jpeg_create_decompress(&obj);
  // Level-1 trace messages carry the frame, table and scan details; the
  // observer sees them all, --verbose also shows them.
  try {
    jpeg_stdio_src(&obj, in.file);
    jpeg_save_markers(&obj, 0xFE, 0xFFFF);
    for (int m = 0xE0; m <= 0xEF; m++) jpeg_save_markers(&obj, m, 0xFFFF);
    if (jpeg_read_header(&obj, 0) == HEADER_TABLES_ONLY) {
      std::printf("%s: tables-only datastream (%zu quantization, %zu Huffman tables)\n",
                  in.name.c_str(), info.quant_tables.size(), info.huff_tables.size());
      jpeg_destroy_decompress(&obj);
      return kExitOk;
    }
    const char* process = info.frame_marker == 0xC0   ? "baseline"
                          : info.frame_marker == 0xC1 ? "extended sequential"
                          : info.frame_marker == 0xC2
                              ? "progressive"
                              : (obj.progressive ? "progressive" : "sequential");
    std::printf("%s: JPEG %ux%u, %d component%s (%s), %s, %d-bit\n", in.name.c_str(),
                obj.image_width, obj.image_height, obj.component_count,
                obj.component_count == 1 ? "" : "s", color_space_name(obj.file_color_space),
                process, obj.precision);
    for (int c = 0; c < obj.component_count; c++) {
      const jpeg_component& comp = obj.components[c];
      std::printf("  component %d: id %d, sampling %dx%d, quantization table %d\n", c, comp.id,
                  comp.h_factor, comp.v_factor, comp.quant_slot);
    }
    if (obj.jfif_seen) {
      const char* units[] = {"(aspect ratio)", "dpi", "dots/cm"};
      std::printf("  JFIF %d.%02d, density %dx%d %s\n", obj.jfif_major, obj.jfif_minor,
                  obj.x_density, obj.y_density,
                  units[obj.density_units < 3 ? obj.density_units : 0]);
    }
    if (obj.adobe_seen) std::printf("  Adobe marker, transform %d\n", obj.adobe_transform_code);
    for (const jpeg_marker_record* m = obj.saved_markers; m != nullptr; m = m->next) {
      std::printf("  marker %s: %u bytes", marker_name(m->marker).c_str(), m->length_in_stream);
      if (m->marker == 0xFE) {
        std::string text(reinterpret_cast<const char*>(m->data), m->length_kept);
        for (char& ch : text)
          if (static_cast<unsigned char>(ch) < 32) ch = ' ';
        if (text.size() > 60) text = text.substr(0, 57) + "...";
        std::printf(" \"%s\"", text.c_str());
      } else if (m->length_kept >= 5 && std::memchr(m->data, 0, m->length_kept) != nullptr) {
        std::printf(" (%s)", reinterpret_cast<const char*>(m->data));
      }
      std::printf("\n");
    }
    // Decoding at 1/8 scale reads every scan (and checks the data) quickly.
    // RGB-coded files are read as plain components (see decompress).
    if (obj.file_color_space == CS_RGB) obj.file_color_space = obj.output_color_space = CS_UNKNOWN;
    obj.scale_numerator = 1;
    obj.scale_denominator = 8;
    jpeg_start_decompress(&obj);
    std::vector<uint8_t> row(static_cast<size_t>(obj.output_width) * obj.output_channels);
    sample_row rows[1] = {row.data()};
    while (obj.output_row < obj.output_height) jpeg_read_scanlines(&obj, rows, 1);
    jpeg_finish_decompress(&obj);
  } catch (...) {
    jpeg_destroy_decompress(&obj);
    throw;
  }
  jpeg_destroy_decompress(&obj);
  auto unique_sorted = [](std::vector<int>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  };
  unique_sorted(info.quant_tables);
  unique_sorted(info.huff_tables);
  std::string qt, ht;
  for (int q : info.quant_tables) qt += format_text(" %d%s", q % 16, q / 16 ? " (16-bit)" : "");
  for (int h : info.huff_tables) ht += format_text(" %s%d", (h >> 4) ? "AC" : "DC", h & 15);
  std::printf("  quantization tables:%s\n  Huffman tables:%s\n", qt.empty() ? " none" : qt.c_str(),
              ht.empty() ? " none" : ht.c_str());
  if (info.restart_interval) std::printf("  restart interval: %u MCUs\n", info.restart_interval);
  std::printf("  %zu scan%s\n", info.scans.size(), info.scans.size() == 1 ? "" : "s");
  for (size_t i = 0; i < info.scans.size(); i++) {
    const scan_record& s = info.scans[i];
    std::string ids;
    for (int id : s.component_ids) ids += format_text(" %d", id);
    std::printf("    scan %zu: components%s, Ss=%d Se=%d Ah=%d Al=%d\n", i + 1, ids.c_str(), s.Ss,
                s.Se, s.Ah, s.Al);
  }
  if (errors.warnings > 0)
    std::printf("  %ld warning%s\n", errors.warnings, errors.warnings == 1 ? "" : "s");
  report_warnings(errors);
  return kExitOk;
}

// ---- demo -----------------------------------------------------------------

const command_def kDemo = {
    "demo",
    "[options]",
    "Makes the built-in test card, compresses it to JPEG in memory, decompresses\n"
    "it again and reports sizes, ratio, times and the PSNR of the result.",
    {
        {"size", 0, "WxH", "test card size (default 1024x768)"},
        {"quality", 'q', "N", "JPEG quality 0..100 (default 75)"},
        {"progressive", 'p', nullptr, "write a progressive JPEG"},
        {"optimize", 0, nullptr, "compute optimal Huffman tables"},
        {"output", 'o', "FILE", "also write the JPEG to FILE"},
        {"card", 0, "FILE", "also write the test card itself to FILE (PPM)"},
        {"help", 'h', nullptr, "show this help"},
    }};

struct memory_sink {
  jpeg_output_sink base;
  std::vector<uint8_t>* data;
  uint8_t buffer[65536];
};

void sink_init(jpeg_compressor* obj) {
  auto* s = reinterpret_cast<memory_sink*>(obj->sink);
  s->base.next_byte = s->buffer;
  s->base.space_left = sizeof(s->buffer);
}
jpeg_bool sink_flush(jpeg_compressor* obj) {
  auto* s = reinterpret_cast<memory_sink*>(obj->sink);
  s->data->insert(s->data->end(), s->buffer, s->buffer + sizeof(s->buffer));
  s->base.next_byte = s->buffer;
  s->base.space_left = sizeof(s->buffer);
  return 1;
}
void sink_term(jpeg_compressor* obj) {
  auto* s = reinterpret_cast<memory_sink*>(obj->sink);
  s->data->insert(s->data->end(), s->buffer, s->buffer + (sizeof(s->buffer) - s->base.space_left));
}

struct memory_source {
  jpeg_input_source base;
  const std::vector<uint8_t>* data;
};

void source_init(jpeg_decompressor* obj) {
  auto* s = reinterpret_cast<memory_source*>(obj->source);
  s->base.next_byte = s->data->data();
  s->base.bytes_left = s->data->size();
}
// The whole datastream is in memory: running out means it was cut short,
// so an end-of-image marker is supplied and decoding winds down.
jpeg_bool source_fill(jpeg_decompressor* obj) {
  static const uint8_t eoi[2] = {0xFF, 0xD9};
  obj->source->next_byte = eoi;
  obj->source->bytes_left = 2;
  return 1;
}
void source_skip(jpeg_decompressor* obj, int32_t count) {
  jpeg_input_source* s = obj->source;
  while (count > 0 && static_cast<size_t>(count) > s->bytes_left) {
    count -= static_cast<int32_t>(s->bytes_left);
    s->fill_buffer(obj);
  }
  if (count > 0) {
    s->next_byte += count;
    s->bytes_left -= static_cast<size_t>(count);
  }
}
void source_term(jpeg_decompressor*) {}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int run_demo(int argc, char** argv) {
  parsed_command args = parse_command(kDemo, argc, argv);
  if (!args.operands.empty()) throw usage_error{"demo takes no input file"};
  uint32_t width = 1024, height = 768;
  int quality = 75;
  bool progressive = false, optimize = false;
  std::string output_path, card_path;
  for (const parsed_option& o : args.options) {
    std::string name = o.def->name;
    if (name == "help") {
      print_help(kDemo);
      return kExitOk;
    } else if (name == "size") {
      unsigned w = 0, h = 0;
      char extra = 0;
      if (std::sscanf(o.value.c_str(), "%ux%u%c", &w, &h, &extra) != 2 || w < 1 || h < 1 ||
          w > 8192 || h > 8192)
        throw usage_error{"--size needs WxH with sides 1..8192, not '" + o.value + "'"};
      width = w;
      height = h;
    } else if (name == "quality") {
      quality = static_cast<int>(parse_number(o.value, 0, 100, "quality"));
    } else if (name == "progressive") {
      progressive = true;
    } else if (name == "optimize") {
      optimize = true;
    } else if (name == "output") {
      output_path = o.value;
    } else if (name == "card") {
      card_path = o.value;
    }
  }

  std::vector<uint8_t> card = tessera_tool::make_test_card(width, height);
  std::vector<sample_row> card_rows(height);
  for (uint32_t y = 0; y < height; y++) card_rows[y] = card.data() + size_t{y} * width * 4;

  tool_handler errors;
  init_handler(errors, "test card", 0);
  std::vector<uint8_t> jpeg;
  double compress_seconds;
  {
    jpeg_compressor obj{};
    obj.error_handler = &errors.base;
    jpeg_create_compress(&obj);
    memory_sink sink;
    sink.base = {};
    sink.base.init = sink_init;
    sink.base.flush_buffer = sink_flush;
    sink.base.term = sink_term;
    sink.data = &jpeg;
    try {
      obj.image_width = width;
      obj.image_height = height;
      obj.input_color_space = CS_RGB;
      obj.input_channels = 4;
      jpeg_set_defaults(&obj);
      jpeg_set_quality(&obj, quality, 1);
      obj.optimize_huffman = optimize ? 1 : 0;
      if (progressive) jpeg_simple_progression(&obj);
      obj.sink = &sink.base;
      auto start = std::chrono::steady_clock::now();
      jpeg_start_compress(&obj, 1);
      jpeg_write_scanlines(&obj, card_rows.data(), height);
      jpeg_finish_compress(&obj);
      compress_seconds = seconds_since(start);
    } catch (...) {
      jpeg_destroy_compress(&obj);
      throw;
    }
    jpeg_destroy_compress(&obj);
  }

  std::vector<uint8_t> decoded(card.size());
  double decompress_seconds;
  uint32_t out_width, out_height;
  {
    jpeg_decompressor obj{};
    errors.file = "compressed test card";
    obj.error_handler = &errors.base;
    jpeg_create_decompress(&obj);
    memory_source source;
    source.base = {};
    source.base.init = source_init;
    source.base.fill_buffer = source_fill;
    source.base.skip_bytes = source_skip;
    source.base.resync = jpeg_resync_to_restart;
    source.base.term = source_term;
    source.data = &jpeg;
    try {
      obj.source = &source.base;
      auto start = std::chrono::steady_clock::now();
      jpeg_read_header(&obj, 1);
      jpeg_start_decompress(&obj);
      out_width = obj.output_width;
      out_height = obj.output_height;
      if (out_width != width || out_height != height || obj.output_channels != 4)
        throw run_error{"tessera: demo: decoded image has the wrong shape"};
      std::vector<sample_row> rows(height);
      for (uint32_t y = 0; y < height; y++) rows[y] = decoded.data() + size_t{y} * width * 4;
      while (obj.output_row < obj.output_height)
        jpeg_read_scanlines(&obj, rows.data() + obj.output_row, obj.output_height - obj.output_row);
      jpeg_finish_decompress(&obj);
      decompress_seconds = seconds_since(start);
    } catch (...) {
      jpeg_destroy_decompress(&obj);
      throw;
    }
    jpeg_destroy_decompress(&obj);
  }

  double squared = 0;
  for (size_t i = 0; i < card.size(); i++) {
    if (i % 4 == 3) continue;  // the unused fourth byte
    double d = static_cast<double>(card[i]) - decoded[i];
    squared += d * d;
  }
  double mse = squared / (static_cast<double>(width) * height * 3);
  double psnr = mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
  size_t raw = size_t{width} * height * 3;
  double pixels = static_cast<double>(width) * height;
  double jpeg_bytes = static_cast<double>(jpeg.size());

  std::printf("tessera demo: %ux%u test card, %zu bytes as 24-bit RGB\n", width, height, raw);
  std::printf(
      "  compress    quality %d%s%s: %zu bytes, ratio %.1f:1, %.2f bits/pixel, %.1f ms (%.0f "
      "Mpixel/s)\n",
      quality, progressive ? ", progressive" : "", optimize ? ", optimized" : "", jpeg.size(),
      static_cast<double>(raw) / jpeg_bytes, jpeg_bytes * 8.0 / pixels, compress_seconds * 1000,
      pixels / compress_seconds / 1e6);
  std::printf("  decompress  %ux%u: %.1f ms (%.0f Mpixel/s)\n", out_width, out_height,
              decompress_seconds * 1000, pixels / decompress_seconds / 1e6);
  std::printf("  quality     PSNR %.2f dB against the original\n", psnr);

  if (!output_path.empty()) {
    stream out;
    open_output(out, output_path);
    if (std::fwrite(jpeg.data(), 1, jpeg.size(), out.file) != jpeg.size())
      throw run_error{about(out.name) + "write error"};
    out.close_output();
    std::printf("  wrote       %s\n", output_path.c_str());
  }
  if (!card_path.empty()) {
    stream out;
    open_output(out, card_path);
    std::fprintf(out.file, "P6\n%u %u\n255\n", width, height);
    std::vector<uint8_t> rgb(size_t{width} * 3);
    for (uint32_t y = 0; y < height; y++) {
      const uint8_t* p = card_rows[y];
      for (uint32_t x = 0; x < width; x++) {
        rgb[3 * x] = p[4 * x + 2];
        rgb[3 * x + 1] = p[4 * x + 1];
        rgb[3 * x + 2] = p[4 * x];
      }
      std::fwrite(rgb.data(), 1, rgb.size(), out.file);
    }
    out.close_output();
    std::printf("  wrote       %s\n", card_path.c_str());
  }
  report_warnings(errors);
  return kExitOk;
}

// ---- main -----------------------------------------------------------------

const command_def* const kCommands[] = {&kCompress, &kDecompress, &kInfo, &kDemo};

void print_main_usage(FILE* to) {
  std::fprintf(to,
               "usage: tessera COMMAND [options] [input]\n"
               "commands:\n"
               "  compress    image file (PNG, PPM/PGM, BMP, Targa) to JPEG\n"
               "  decompress  JPEG to image file (PPM/PGM, BMP, Targa, GIF, PNG)\n"
               "  info        describe a JPEG file\n"
               "  demo        compress and decompress a built-in test card\n"
               "'tessera COMMAND --help' shows the options of a command;\n"
               "'tessera --version' the version.\n");
}

int run(int argc, char** argv, const command_def** current) {
  if (argc < 2) throw usage_error{"no command given"};
  std::string word = argv[1];
  if (word == "--help" || word == "-h" || word == "help") {
    print_main_usage(stdout);
    return kExitOk;
  }
  if (word == "--version" || word == "-V" || word == "version") {
    std::printf("tessera %s (JPEG library interface %d)\n", TESSERA_VERSION_TEXT, LIBRARY_VERSION);
    return kExitOk;
  }
  const command_def* cmd = nullptr;
  for (const command_def* c : kCommands) {
    if (word == c->name) {
      cmd = c;
      break;
    }
    if (tessera::match_keyword(word.c_str(), c->name, 2)) {
      if (cmd != nullptr) throw usage_error{"command '" + word + "' is ambiguous"};
      cmd = c;
    }
  }
  if (cmd == nullptr) throw usage_error{"unknown command '" + word + "'"};
  *current = cmd;
  if (cmd == &kCompress) return run_compress(argc - 2, argv + 2);
  if (cmd == &kDecompress) return run_decompress(argc - 2, argv + 2);
  if (cmd == &kInfo) return run_info(argc - 2, argv + 2);
  return run_demo(argc - 2, argv + 2);
}

}  // namespace

int main(int argc, char** argv) {
  const command_def* current = nullptr;
  try {
    return run(argc, argv, &current);
  } catch (const usage_error& e) {
    if (current != nullptr) {
      std::fprintf(stderr, "tessera %s: %s\nusage: tessera %s %s\nTry 'tessera %s --help'.\n",
                   current->name, e.message.c_str(), current->name, current->usage, current->name);
    } else {
      std::fprintf(stderr, "tessera: %s\n", e.message.c_str());
      print_main_usage(stderr);
    }
    return kExitUsage;
  } catch (const run_error& e) {
    std::fprintf(stderr, "%s\n", e.message.c_str());
    return kExitError;
  } catch (const reported_error&) {
    return kExitError;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "tessera: out of memory\n");
    return kExitError;
  }
}
