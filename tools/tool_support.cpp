// Shared parts of the tessera tool: failures, error handler, progress,
// option parsing and named streams.
#include "tool_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "imagefile/image_io.h"
#include "options/option_files.h"

namespace tessera_tool {
namespace {

// Images of at least this many pixels get a progress indicator on a terminal.
constexpr uint64_t kProgressPixels = 2'000'000;

}  // namespace

std::string about(const std::string& file) { return "tessera: " + file + ": "; }

std::string format_text(const char* fmt, ...) {
  char buffer[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buffer, sizeof(buffer), fmt, args);
  va_end(args);
  return buffer;
}

// ---- Error handling -------------------------------------------------------

namespace {

tool_handler* handler_of(jpeg_object_header* obj) {
  return reinterpret_cast<tool_handler*>(obj->error_handler);
}

std::string compose(jpeg_object_header* obj) {
  char text[JPEG_MESSAGE_LENGTH];
  obj->error_handler->compose_message(obj, text);
  return text;
}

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
}  // namespace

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

namespace {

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
}  // namespace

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

namespace {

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
}  // namespace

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

bool wants_help(const parsed_command& args, int* verbosity) {
  *verbosity = 0;
  for (const parsed_option& o : args.options) {
    if (o.def->short_name == 'h') return true;
    if (o.def->short_name == 'v') (*verbosity)++;
  }
  return false;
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

restart_setting parse_restart(const std::string& text) {
  restart_setting out;
  std::string v = text;
  out.in_blocks = !v.empty() && (v.back() == 'b' || v.back() == 'B');
  if (out.in_blocks) v.pop_back();
  out.count = static_cast<int32_t>(parse_number(v, 0, 65535, "restart"));
  return out;
}

void apply_restart(jpeg_compressor* obj, const restart_setting& restart) {
  if (restart.count < 0) return;
  if (restart.in_blocks) {
    obj->restart_interval = static_cast<uint32_t>(restart.count);
    obj->restart_rows = 0;
  } else {
    obj->restart_rows = restart.count;
  }
}

void refuse_terminal_output(const std::string& output_path, const char* what) {
  if ((output_path.empty() || output_path == "-") && isatty(STDOUT_FILENO))
    throw usage_error{
        format_text("not writing %s data to a terminal; use -o FILE or a redirection", what)};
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

// ---- Files ----------------------------------------------------------------

stream::~stream() {
  if (owned && file != nullptr) std::fclose(file);
  if (remove_on_failure) std::remove(name.c_str());
}

void stream::close_output() {
  if (owned && file != nullptr) {
    int status = std::fclose(file);
    file = nullptr;
    if (status != 0) throw run_error{about(name) + "cannot finish writing the file"};
  } else if (file != nullptr && std::fflush(file) != 0) {
    throw run_error{about(name) + "cannot write to standard output"};
  }
  remove_on_failure = false;
}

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

}  // namespace tessera_tool
