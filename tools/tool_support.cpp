// Shared parts of the tessera tool: failures, error handler, progress,
// option parsing and named streams.
#include "tool_support.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "imagefile/image_io.h"
#include "jpeg_survey.h"
#include "option_files.h"

namespace tessera_tool {
namespace {

// Images of at least this many pixels get a progress indicator on a terminal.
constexpr uint64_t kProgressPixels = 2'000'000;

}  // namespace

std::string about(const std::string& file) { return "tessera: " + file + ": "; }

// The result holds at most 511 characters; vsnprintf cuts longer text and still ends it with a
// null.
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

// The cast holds only while `base` is the first member of tool_handler and the object's error
// handler is one set up by init_handler.
tool_handler* handler_of(jpeg_object_header* obj) {
  return reinterpret_cast<tool_handler*>(obj->error_handler);
}

std::string compose(jpeg_object_header* obj) {
  char text[JPEG_MESSAGE_LENGTH];
  obj->error_handler->compose_message(obj, text);
  return text;
}

// Message codes that report a failed write: the library's sink and the
// image-file writers.
bool is_write_failure(int32_t code) {
  return code == tessera::kLibraryWriteFailed ||
         code == int32_t(tessera::image_msg::image_write_failed);
}

// Does not return to the library: the failure leaves as a run_error carrying the whole message,
// and the streams and progress display on the way are cleaned up by their destructors.
[[noreturn]] void on_fatal(jpeg_object_header* obj) {
  tool_handler* h = handler_of(obj);
  // A write failure is blamed on the output file when its name is known; everything else, and a
  // write failure without a name, is reported against `file`.
  bool about_output = is_write_failure(h->base.message_code) && !h->output_file.empty();
  std::string text = about(about_output ? h->output_file : h->file) + compose(obj);
  if (h->base.message_code == tessera::kLibraryMemoryLimit)
    text += " (--max-memory raises the limit)";
  if (h->base.message_code == tessera::kLibraryWorkLimit) text += " (--max-work raises the limit)";
  throw run_error{text};
}

// Negative levels are warnings, which are counted and may be fatal; level 0 is a note; higher
// levels are details that need a matching verbosity.
void on_message(jpeg_object_header* obj, int32_t level) {
  tool_handler* h = handler_of(obj);
  if (level < 0 && h->strict)
    throw run_error{about(h->file) + compose(obj) + " (an error with --strict)"};
  // Scans are counted by the trace message the library sends for them, whether or not it is
  // printed. With a limit of 2, the third such message makes scans_seen 3 and ends the run. With a
  // limit of 0 the counter is not touched.
  if (level >= 0 && h->base.message_code == tessera::kLibraryTraceScan && h->max_scans > 0 &&
      ++h->scans_seen > h->max_scans)
    throw run_error{
        about(h->file) +
        format_text("more than %ld scans, over the limit; --max-scans raises it", h->max_scans)};
  if (level < 0) {
    // Without --verbose only the first warning is printed, but all are counted; report_warnings
    // uses the gap between the two counters.
    h->warnings++;
    if (h->verbosity > 0 || h->warnings_shown == 0) {
      write_line(about(h->file) + "warning: " + compose(obj));
      h->warnings_shown++;
    }
    return;
  }
  // The observer gets notes and details whatever the verbosity is. Warnings have returned above
  // and do not reach it.
  if (h->observe != nullptr)
    h->observe(h->observer_context, h->base.message_code, h->base.message_params);
  // Level 0 (notes such as coarse baseline tables) always, named after the
  // file they are about; details on request.
  if (level == 0)
    write_line(about(h->file) + compose(obj));
  else if (level <= h->verbosity)
    write_line(compose(obj));
}
}  // namespace

// The two hooks are assigned after jpeg_std_error has filled in the base, so that they replace the
// ones it stored. The scan and strictness settings come from apply_limits.
void init_handler(tool_handler& h, const std::string& file, int verbosity) {
  jpeg_std_error(&h.base);
  tessera::install_image_messages(&h.base);
  h.base.on_fatal = on_fatal;
  h.base.on_message = on_message;
  h.file = file;
  h.verbosity = verbosity;
}

// Speaks up only when something was held back: five warnings with one shown give a line saying 5,
// while a single warning, already printed, gives none.
void report_warnings(const tool_handler& h) {
  if (h.warnings > h.warnings_shown)
    write_line(about(h.file) +
               format_text("%ld warnings in all (--verbose shows every one)", h.warnings));
}

// ---- Standard error -------------------------------------------------------

namespace {

// The tool is the only user of these: batch workers share standard error,
// so a line is written whole, and the batch's status line is taken off
// before it and put back after it.
std::mutex g_stderr_lock;
// The text now standing on the terminal's last line, empty when there is none. Read and changed
// only with g_stderr_lock held.
std::string g_status_line;
// Atomic because maybe_show_progress reads it without taking the lock.
std::atomic<bool> g_file_progress{true};

// The caller must hold g_stderr_lock. The empty string padded to the width of the status text
// overwrites it with blanks, and the second carriage return puts the cursor back at the start.
void erase_status_locked() {
  if (!g_status_line.empty())
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(g_status_line.size()), "");
}

}  // namespace

// One lock covers erasing, writing and restoring, so no other worker's line can land between them.
// The text must come without a line feed, which is added here.
void write_line(const std::string& text) {
  std::lock_guard<std::mutex> hold(g_stderr_lock);
  erase_status_locked();
  std::fprintf(stderr, "%s\n", text.c_str());
  if (!g_status_line.empty()) std::fputs(g_status_line.c_str(), stderr);
  std::fflush(stderr);
}

// An empty text removes the status line. The old one has to be erased before the assignment, since
// its length decides how many blanks are written.
void set_status_line(const std::string& text) {
  std::lock_guard<std::mutex> hold(g_stderr_lock);
  erase_status_locked();
  g_status_line = text;
  if (!text.empty()) std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// Takes effect for operations that have yet to call maybe_show_progress; a display already
// attached keeps running.
void set_file_progress(bool enabled) { g_file_progress = enabled; }

// ---- Progress -------------------------------------------------------------

namespace {

// Turns passes and units into one percentage. With one of two passes done and 50 of 100 units in
// the current one, (1 + 0.5) / 2 gives 75.
void on_progress(jpeg_object_header* obj) {
  auto* p = reinterpret_cast<tool_progress*>(obj->progress);
  // Both totals are divisors below, so nothing is shown until they are positive.
  if (p->base.units_total <= 0 || p->base.passes_total <= 0) return;
  double done =
      (p->base.passes_done + static_cast<double>(p->base.units_done) / p->base.units_total) /
      p->base.passes_total;
  int percent = static_cast<int>(done * 100.0);
  if (percent > 100) percent = 100;
  // The library may call far more often than the number changes; only a new percentage is written
  // to the terminal.
  if (percent == p->last_percent) return;
  p->last_percent = percent;
  p->shown = true;
  std::fprintf(stderr, "\rtessera: %s %s %3d%%", p->verb, p->file->c_str(), percent);
  std::fflush(stderr);
}
}  // namespace

// Leaves the object without a new progress hook for small images, when standard error is not a
// terminal, or when progress is switched off. Otherwise both `p` and `file` are kept by address
// and must outlive the object's use of them.
void maybe_show_progress(jpeg_object_header* obj, tool_progress& p, uint64_t pixels,
                         const char* verb, const std::string& file) {
  if (pixels < kProgressPixels || !isatty(STDERR_FILENO) || !g_file_progress) return;
  p.base = {};
  p.base.on_progress = on_progress;
  p.verb = verb;
  p.file = &file;
  obj->progress = &p.base;
}

// Resetting `shown` makes a second call print nothing, so a caller may clear the line early and
// still let the destructor run.
void clear_progress(tool_progress& p) {
  if (p.shown) std::fprintf(stderr, "\r%*s\r", 72, "");
  p.shown = false;
}

tool_progress::~tool_progress() { clear_progress(*this); }

// ---- Options --------------------------------------------------------------

namespace {

// Long names may be abbreviated as long as the abbreviation names one option
// (or is one option's full name).
const option_def* find_long(const command_def& cmd, const std::string& text) {
  // A full name returns at once, even if it is also the start of a longer one. Otherwise all
  // candidates are gathered, so that the error can list them: among the limit options "max-p"
  // finds only max-pixels, while "max" fits four and is refused.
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

// Help is recognized by its short name 'h'. The result is null for a command without such an
// option, and parse_command then passes the usage error on.
const option_def* find_help(const command_def& cmd) {
  for (const option_def& def : cmd.options)
    if (def.short_name == 'h') return &def;
  return nullptr;
}

// "-q80": a single-dash word that names no long option but starts with a
// short option taking a value is that option and its value.
const option_def* joined_short(const command_def& cmd, const std::string& arg) {
  // Expects a word of at least three characters starting with a dash, which parse_arguments
  // ensures by handling shorter ones first.
  if (arg[1] == '-') return nullptr;
  const option_def* short_def = nullptr;
  for (const option_def& def : cmd.options)
    if (def.short_name == arg[1] && def.value != nullptr) short_def = &def;
  if (short_def == nullptr) return nullptr;
  // The name ends before any '='. For "-quality=80" the sign is at index 8, so seven characters
  // from index 1 give "quality".
  const std::string name =
      arg.substr(1, arg.find('=') == std::string::npos ? std::string::npos : arg.find('=') - 1);
  // Any long option the word could mean takes precedence, even if several fit, and find_long then
  // decides or complains. "q80" fits no name, so it is read as the option 'q' with the value "80".
  for (const option_def& def : cmd.options)
    if (name == def.name || tessera::match_keyword(name.c_str(), def.name, 1)) return nullptr;
  return short_def;
}

// Throws for an unknown letter instead of returning null, so the caller can use the result
// unchecked.
const option_def* find_short(const command_def& cmd, char c) {
  for (const option_def& def : cmd.options)
    if (def.short_name == c) return &def;
  throw usage_error{std::string("unknown option '-") + c + "'"};
}
}  // namespace

namespace {
// Options and operands may be mixed in any order until "--", after which every word is an operand.
// Values are only attached here; their meaning is checked by whoever reads the options.
parsed_command parse_arguments(const command_def& cmd, int argc, char** argv) {
  parsed_command out;
  bool options_done = false;
  for (int i = 0; i < argc; i++) {
    std::string arg = argv[i];
    // The length test lets a lone "-", the name for a standard stream, through as an operand,
    // along with an empty word.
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
    // "--" has been dealt with above, so the second character here is an option letter.
    if (arg.size() == 2) {
      def = find_short(cmd, arg[1]);
    } else if (const option_def* joined = joined_short(cmd, arg)) {
      def = joined;  // -q80: a short option with its value joined to it
      value = arg.substr(2);
    } else {
      std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
      size_t eq = name.find('=');
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      def = find_long(cmd, name);
    }
    // The next word is taken as the value even if it starts with a dash, which is what makes "-o
    // -" work. Once both branches are past, a value can be present only if def->value is not null,
    // and the strcmp calls below depend on that.
    if (def->value != nullptr && !value) {
      if (i + 1 >= argc)
        throw usage_error{std::string("option '--") + def->name + "' needs a value"};
      value = argv[++i];
    } else if (def->value == nullptr && value) {
      throw usage_error{std::string("option '--") + def->name + "' takes no value"};
    }
    // An empty file name would quietly mean standard output or input.
    if (value && value->empty() && std::strcmp(def->value, "FILE") == 0)
      throw usage_error{std::string("option '--") + def->name + "' needs a file name" +
                        (std::strcmp(def->name, "output") == 0 ? " (- for standard output)" : "")};
    if (value && value->empty() && std::strcmp(def->value, "DIR") == 0)
      throw usage_error{std::string("option '--") + def->name + "' needs a directory name"};
    // An option without a value is stored with an empty string.
    out.options.push_back({def, value.value_or("")});
  }
  return out;
}

bool is_help_word(const std::string& arg) {
  return arg == "-h" || arg == "--help" || arg == "-help";
}
}  // namespace

// The help fallback returns a command holding nothing but the help option, so that wants_help
// answers true and the mistake is not reported.
parsed_command parse_command(const command_def& cmd, int argc, char** argv) {
  try {
    return parse_arguments(cmd, argc, argv);
  } catch (const usage_error&) {
    // A command line with mistakes can still ask for help.
    const option_def* help_def = find_help(cmd);
    // The search ends at "--", because a help word after it is an operand.
    for (int i = 0; help_def != nullptr && i < argc && std::string(argv[i]) != "--"; i++) {
      if (!is_help_word(argv[i])) continue;
      parsed_command help;
      help.options.push_back({help_def, ""});
      return help;
    }
    throw;
  }
}

// Goes to standard output, as the result the user asked for. Options without a short name get four
// blanks in its place, the width of "-x, ", so that the long names line up.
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

// ---- Limits ---------------------------------------------------------------

std::vector<option_def> with_limit_options(std::vector<option_def> options, bool with_strict) {
  // The defaults named in these help texts are only words; the values in force come from
  // limit_settings and must be kept in step with them.
  std::vector<option_def> limits = {
      {"max-memory", 0, "SIZE",
       "memory the library may use, in bytes or with K, M or G (powers of 1000; default "
       "2000M or what JPEGMEM says; at most 2147M; 0: no limit)"},
      {"max-pixels", 0, "N", "refuse larger images (default 268435456, 16384x16384; 0: no limit)"},
      {"max-scans", 0, "N", "refuse files with more scans (default 1000; 0: no limit)"},
      {"max-work", 0, "N",
       "refuse files that need more decoding, in blocks decoded (default 268435456; 0: no "
       "limit)"},
  };
  if (with_strict)
    limits.push_back({"strict", 0, nullptr, "treat warnings about damaged data as errors"});
  auto at = options.begin();
  while (at != options.end() && std::strcmp(at->name, "verbose") != 0) ++at;
  // The limits go just before "verbose", or at the end when the list has no such entry.
  options.insert(at, limits.begin(), limits.end());
  return options;
}

namespace {

// The result is in bytes, from 0 to INT32_MAX, which lets apply_limits narrow it to 32 bits.
int64_t parse_size(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  int64_t unit = 1;
  // Only a single character after the number counts as a unit. Anything longer, such as "MB",
  // leaves `end` where it is and fails the test for the end of the text below.
  if (end != nullptr && *end != '\0' && end[1] == '\0') {
    switch (std::tolower(static_cast<unsigned char>(*end))) {
      case 'k':
        unit = 1000;
        break;
      case 'm':
        unit = 1000 * 1000;
        break;
      case 'g':
        unit = 1000 * 1000 * 1000;
        break;
      default:
        unit = 0;
        break;
    }
    // Stepping over a known unit lets one test of `*end` cover sizes with and without a suffix. An
    // unknown letter is refused through the zero unit, which is tested before the division by it.
    if (unit != 0) end++;
  }
  // The library's limit is a 32-bit count of bytes.
  if (text.empty() || *end != '\0' || errno != 0 || v < 0 || unit == 0 || v > INT32_MAX / unit)
    throw usage_error{
        "--max-memory needs a size from 0 to 2147483647 bytes (such as 500M or "
        "2G; 0 removes the limit), not '" +
        text + "'"};
  // The product cannot overflow, because the value was compared with INT32_MAX / unit. For G that
  // quotient is 2, so "2G" gives 2000000000 and "3G" is refused.
  return v * unit;
}

}  // namespace

// Returns false for an option that is not a limit, so a command can try its own options next; a
// bad value throws a usage_error.
bool parse_limit_option(const parsed_option& o, limit_settings& limits) {
  std::string name = o.def->name;
  if (name == "max-memory") {
    limits.max_memory = parse_size(o.value);
    // Tells an explicit value, including 0, from the default; apply_limits needs this to decide
    // whether a limit from JPEGMEM stands.
    limits.max_memory_given = true;
  } else if (name == "max-pixels") {
    limits.max_pixels = static_cast<uint64_t>(parse_number(o.value, 0, LONG_MAX, "max-pixels"));
  } else if (name == "max-scans") {
    limits.max_scans = parse_number(o.value, 0, LONG_MAX, "max-scans");
  } else if (name == "max-work") {
    limits.max_work = static_cast<uint64_t>(parse_number(o.value, 0, LONG_MAX, "max-work"));
  } else if (name == "strict") {
    limits.strict = true;
  } else {
    return false;
  }
  return true;
}

// The object must already have its allocator, since the memory limit is stored there.
void apply_limits(jpeg_object_header* obj, tool_handler& h, const limit_settings& limits) {
  // A limit the user set through JPEGMEM stands unless the option is given.
  if (limits.max_memory_given || obj->allocator->memory_limit <= 0)
    obj->allocator->memory_limit = static_cast<int32_t>(limits.max_memory);
  // The flag guards the cast: only a decoder object may be treated as a jpeg_decompressor.
  if (obj->is_decoder)
    tessera_set_max_work(reinterpret_cast<jpeg_decompressor*>(obj), limits.max_work);
  // on_message enforces these. The scan count starts again at zero, so a handler used for another
  // file does not carry over the scans of the last one.
  h.max_scans = limits.max_scans;
  h.scans_seen = 0;
  h.strict = limits.strict;
}

void check_pixels(const limit_settings& limits, uint32_t width, uint32_t height,
                  const std::string& file) {
  // Widened before multiplying: 100000 x 100000 is 10000000000, which would wrap in 32 bits and
  // could slip under the limit. An image exactly at the limit passes.
  uint64_t pixels = uint64_t{width} * height;
  if (limits.max_pixels != 0 && pixels > limits.max_pixels)
    throw run_error{about(file) +
                    format_text("the image is %ux%u (%llu pixels), over the limit of %llu "
                                "pixels; --max-pixels raises it",
                                width, height, static_cast<unsigned long long>(pixels),
                                static_cast<unsigned long long>(limits.max_pixels))};
}

// Applies the pixel and scan limits from the markers alone, before any decoding work is spent on
// the file.
void precheck_input(FILE* file, const limit_settings& limits, const std::string& name) {
  if (limits.max_pixels == 0 && limits.max_scans == 0) return;
  struct stat info;
  // The survey consumes the input and has to rewind it, which a pipe or terminal cannot do; such
  // input is passed over here.
  if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) return;
  jpeg_survey survey;
  survey_input in;
  in.file = file;
  // The walk ends once it has seen more than max_scans scans, so a file with a huge number of them
  // is not read to its end, yet the count still exceeds the limit in the test below.
  survey_markers(in, false, limits.max_scans, survey);
  // The reader that follows expects the file from its first byte.
  std::rewind(file);
  // Without a frame header there is no size to judge, and the problem is left for the decoder to
  // report.
  if (survey.frame_marker >= 0) check_pixels(limits, survey.width, survey.height, name);
  if (limits.max_scans > 0 && static_cast<long>(survey.scans.size()) > limits.max_scans)
    throw run_error{about(name) +
                    format_text("more than %ld scans, over the limit; --max-scans raises it",
                                limits.max_scans)};
}

// ---- Options (help) ---------------------------------------------------------

bool wants_help(const parsed_command& args, int* verbosity) {
  *verbosity = 0;
  // The options are recognized by their short names. Each 'v' adds one, so giving it twice yields
  // 2; counting stops at a help option, after which the verbosity no longer matters.
  for (const parsed_option& o : args.options) {
    if (o.def->short_name == 'h') return true;
    if (o.def->short_name == 'v') (*verbosity)++;
  }
  return false;
}

// False means that the help text has been printed and the command has nothing left to do; true
// means `args` and `verbosity` are ready for use.
bool parse_run(const command_def& cmd, int argc, char** argv, parsed_command* args,
               int* verbosity) {
  *args = parse_command(cmd, argc, argv);
  if (!wants_help(*args, verbosity)) return true;
  print_help(cmd);
  return false;
}

// The whole text must be a decimal number within the two bounds, both included; "12x" fails
// because `end` stops at the x.
long parse_number(const std::string& text, long low, long high, const char* option) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it. The test matters most when `high` is
  // LONG_MAX, since the saturated result would pass the range check.
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < low || v > high)
    throw usage_error{format_text("--%s needs a number from %ld to %ld, not '%s'", option, low,
                                  high, text.c_str())};
  return v;
}

// The order settles the shared first letter: "f" is taken as fast, and float needs at least "fl".
dct_method parse_dct(const std::string& text) {
  if (tessera::match_keyword(text.c_str(), "int", 1)) return DCT_ACCURATE_INT;
  if (tessera::match_keyword(text.c_str(), "fast", 1)) return DCT_FAST_INT;
  if (tessera::match_keyword(text.c_str(), "float", 2)) return DCT_FLOAT;
  throw usage_error{"--dct must be int, fast or float, not '" + text + "'"};
}

// A trailing b selects blocks instead of rows: "4b" is four blocks and "4" is four rows. A lone
// "b" leaves an empty text, which parse_number refuses.
restart_setting parse_restart(const std::string& text) {
  restart_setting out;
  std::string v = text;
  out.in_blocks = !v.empty() && (v.back() == 'b' || v.back() == 'B');
  if (out.in_blocks) v.pop_back();
  out.count = static_cast<int32_t>(parse_number(v, 0, 65535, "restart"));
  return out;
}

void apply_restart(jpeg_compressor* obj, const restart_setting& restart) {
  // parse_restart yields 0 to 65535, so a negative count means that no restart setting was given,
  // and the compressor's fields stay as they are.
  if (restart.count < 0) return;
  if (restart.in_blocks) {
    obj->restart_interval = static_cast<uint32_t>(restart.count);
    // The row setting is cleared so that the block count is the only one left in force.
    obj->restart_rows = 0;
  } else {
    obj->restart_rows = restart.count;
  }
}

// An empty path and "-" both mean standard output, as in open_output. Redirected output passes,
// because only a real terminal is refused.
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

// ---- Temporary files and signals --------------------------------------------

namespace {

// The temporary outputs being written, for the signal handler to remove.
// One slot per file in progress (a batch writes one per worker); a slot's
// path is written before it is marked ready and read only while it is.
// Paths too long for a slot are not removed on a signal.
constexpr size_t kTempSlots = 1100;
constexpr size_t kTempPathBytes = 4096;
// A slot goes from free to filling to ready and back to free. The filling state keeps other
// threads from claiming it and the signal handler from reading a half-written path. Free must stay
// the first value, zero, as the static array below starts out zeroed.
enum : int { kSlotFree, kSlotFilling, kSlotReady };
std::atomic<int> g_temp_state[kTempSlots];
// Fixed storage, because a signal handler must not allocate memory or touch a string another
// thread may be changing.
char g_temp_paths[kTempSlots][kTempPathBytes];

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Restricted to atomic loads, unlink and raise, which are allowed in a signal handler.
extern "C" void remove_temp_files(int sig) {
  for (size_t i = 0; i < kTempSlots; i++)
    if (g_temp_state[i].load() == kSlotReady) unlink(g_temp_paths[i]);
  // The handler was reset on entry: the signal, raised again, ends the
  // process as it would have without us.
  raise(sig);
}

// Returns -1 when the path is too long or no slot is free. The output is still written in that
// case, and unregister_temp accepts the -1.
int register_temp(const std::string& path) {
  if (path.size() >= kTempPathBytes) return -1;
  for (size_t i = 0; i < kTempSlots; i++) {
    int expected = kSlotFree;
    // The exchange lets only one thread win a slot. `expected` is set afresh for each slot because
    // a failed exchange overwrites it with the state it found.
    if (!g_temp_state[i].compare_exchange_strong(expected, kSlotFilling)) continue;
    std::memcpy(g_temp_paths[i], path.c_str(), path.size() + 1);
    // Marked ready only after the path and its terminating null are in place, so the handler
    // cannot unlink a partial name.
    g_temp_state[i].store(kSlotReady);
    return static_cast<int>(i);
  }
  return -1;
}

void unregister_temp(int slot) {
  if (slot >= 0) g_temp_state[slot].store(kSlotFree);
}

}  // namespace

void install_signal_cleanup() {
  for (int sig : kCleanupSignals) {
    struct sigaction old {};
    // A signal ignored by whoever started us (nohup) stays ignored.
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = remove_temp_files;
    sigemptyset(&action.sa_mask);
    // Blocking the other cleanup signals keeps a second one from interrupting the removal halfway.
    for (int other : kCleanupSignals) sigaddset(&action.sa_mask, other);
    // Restores the default action on entry, so that the signal raised at the end of the handler
    // ends the process instead of calling the handler again.
    action.sa_flags = SA_RESETHAND;
    sigaction(sig, &action, nullptr);
  }
}

// ---- Files ----------------------------------------------------------------

stream::~stream() {
  // A temporary path still set here means that close_output did not complete, so the unfinished
  // file is discarded and the target keeps its old contents. The slot is released last, so a
  // signal arriving before the removal still finds the path.
  if (owned && file != nullptr) std::fclose(file);
  if (!temp_path.empty()) std::remove(temp_path.c_str());
  unregister_temp(temp_slot);
}

// Must be called for the output to count: only here does the temporary file take its final name.
// Failures throw, and the destructor then removes what was written.
void stream::close_output() {
  if (owned && file != nullptr) {
    int status = std::fclose(file);
    // Cleared before the throw below, since a stream is gone after fclose even if that failed, and
    // the destructor must not close it twice.
    file = nullptr;
    if (status != 0) throw run_error{about(name) + "cannot finish writing the file"};
  } else if (file != nullptr && std::fflush(file) != 0) {
    throw run_error{about(name) + "cannot write to standard output"};
  }
  if (!temp_path.empty()) {
    // The temporary file lies in the target's directory, so the rename replaces the old file in
    // one step and no reader sees a partial one.
    if (std::rename(temp_path.c_str(), final_path.c_str()) != 0)
      throw run_error{about(name) + std::strerror(errno)};
    temp_path.clear();
    unregister_temp(temp_slot);
    // The freed slot may be claimed by another worker at once; without the -1 the destructor would
    // release it a second time, under that worker's file.
    temp_slot = -1;
  }
}

// Checks the error flag as well as the flush, because an earlier write may have failed while
// nothing is left to flush now.
int finish_standard_output(int status) {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  // Saved first, as the fprintf that reports it may change errno.
  const int error = errno;
  std::fprintf(stderr, "tessera: standard output: %s\n",
               error != 0 ? std::strerror(error) : "write error");
  return kExitError;
}

// No operand becomes an empty path, which the other overload reads as standard input.
void open_input(stream& s, const std::vector<std::string>& operands) {
  if (operands.size() > 1) throw usage_error{"more than one input file given"};
  open_input(s, operands.empty() ? std::string() : operands[0]);
}

void open_input(stream& s, const std::string& path) {
  if (path.empty() || path == "-") {
    s.file = tessera::untranslated_stdin();
    s.name = "standard input";
    return;
  }
  s.name = path;
  s.file = std::fopen(s.name.c_str(), "rb");
  if (s.file == nullptr) throw run_error{about(s.name) + std::strerror(errno)};
  // Set before the directory check, so that the stream's destructor closes the file if that check
  // throws.
  s.owned = true;
  // A directory opens for reading but reads as nothing.
  struct stat info;
  if (fstat(fileno(s.file), &info) == 0 && S_ISDIR(info.st_mode))
    throw run_error{about(s.name) + std::strerror(EISDIR)};
}

// Compares device and inode instead of names, so another spelling of the path or a link to the
// input is caught too.
void refuse_same_file(const stream& in, const std::string& output_path) {
  if (output_path.empty() || output_path == "-" || in.file == nullptr) return;
  struct stat in_info, out_info;
  // An output that does not exist yet cannot be the input.
  if (fstat(fileno(in.file), &in_info) != 0 || stat(output_path.c_str(), &out_info) != 0) return;
  if (S_ISREG(in_info.st_mode) && in_info.st_dev == out_info.st_dev &&
      in_info.st_ino == out_info.st_ino)
    throw run_error{about(output_path) +
                    "the output would overwrite the input; write to another file"};
}

// The input is opened first, because the comparison with the output needs its open file. All
// refusals come before any output is created. A null `limits` skips the survey of JPEG markers,
// and `what` names the kind of data in the terminal message.
void open_run_input(stream& in, const std::string& input_path, const std::string& output_path,
                    const char* what, const limit_settings* limits) {
  open_input(in, input_path);
  refuse_same_file(in, output_path);
  refuse_terminal_output(output_path, what);
  if (limits != nullptr) precheck_input(in.file, *limits, in.name);
}

// For a regular or new file, writing goes to a temporary file next to the target; close_output
// renames it into place, and destroying the stream without that call discards it.
void open_output(stream& s, const std::string& path, const stream* input) {
  if (path.empty() || path == "-") {
    s.file = tessera::untranslated_stdout();
    s.name = "standard output";
    return;
  }
  if (input != nullptr) refuse_same_file(*input, path);
  s.name = path;
  // A link is followed: the file it names is the one replaced.
  std::string target = path;
  struct stat info;
  if (lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    // Without resolving the link, the later rename would replace the link itself and leave the
    // file behind it unchanged. Given a null buffer, realpath allocates the result, hence the
    // free.
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved != nullptr) {
      target = resolved;
      std::free(resolved);
    }
  }
  bool exists = stat(target.c_str(), &info) == 0;
  if (exists && !S_ISREG(info.st_mode)) {
    // A device, pipe or socket is written in place and never removed.
    s.file = std::fopen(target.c_str(), "wb");
    if (s.file == nullptr) throw run_error{about(path) + std::strerror(errno)};
    s.owned = true;
    return;
  }
  // Placed beside the target because rename works only within one file system. mkstemp fills in
  // the X characters in place, so `temp` holds the real name only after the call.
  std::string temp = target + ".tessera-XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) throw run_error{about(path) + std::strerror(errno)};
  // Recorded before anything else can fail, so that a throw further down still has the destructor
  // remove the file.
  s.temp_path = temp;
  s.temp_slot = register_temp(temp);
  s.final_path = target;
  // The finished file gets the mode an existing file had, else the usual
  // mode for a new file.
  mode_t mode;
  if (exists) {
    // Keeps the permission and special bits and drops the file type, which is not part of a mode
    // to set.
    mode = info.st_mode & 07777;
  } else {
    // The mask can be read only by setting it, so it is put back at once. With a mask of 022 a new
    // file gets 0644; mkstemp alone would leave it readable by its owner only.
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  if (fchmod(fd, mode) != 0 || (s.file = fdopen(fd, "wb")) == nullptr) {
    // Taken before close, which may change errno. Closing the descriptor directly is right here
    // because no FILE has taken it over on this path.
    int error = errno;
    close(fd);
    throw run_error{about(path) + std::strerror(error)};
  }
  s.owned = true;
}

// Only `s` is lowered, so the suffix must be given in lower case: "A.JPG" ends with ".jpg", the
// comparison starting at index 1. A text shorter than the suffix is turned away first, which keeps
// the index from going below zero.
bool ends_with(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; i++)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
  return true;
}

}  // namespace tessera_tool
