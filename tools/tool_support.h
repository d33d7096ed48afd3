// What every subcommand of the tessera tool shares: the failures that end
// a run, the error handler and progress indicator it installs on library
// objects, the option parser, and named input and output streams.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tessera/tessera.h"

namespace tessera_tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;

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

// "tessera: FILE: ", the start of every message about a file.
std::string about(const std::string& file);

// ---- Error handling ----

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
  // Limits enforced while the library reads (see limit_settings): a scan
  // beyond max_scans, or with strict any warning, ends the run.
  long max_scans = 0;  // 0: no limit
  long scans_seen = 0;
  bool strict = false;
};

// Fills the handler (standard operations, the image-file messages, ours for
// on_fatal and on_message).
void init_handler(tool_handler& h, const std::string& file, int verbosity);
// One line with the number of warnings when not all of them were shown.
void report_warnings(const tool_handler& h);

// ---- Standard error ----

// One line to standard error, written whole even when batch workers write
// at once (the batch status line, if any, moves below it).
void write_line(const std::string& text);
// The status line of a batch on a terminal (no newline); "" removes it.
void set_status_line(const std::string& text);
// Batches show their own status line instead of one indicator per file.
void set_file_progress(bool enabled);

// ---- Progress ----

// Taken off the terminal when the run ends, however it ends, so that an
// error line starts on a line of its own.
struct tool_progress {
  jpeg_progress_hook base;
  int last_percent = -1;
  bool shown = false;
  const char* verb = "";
  const std::string* file = nullptr;
  tool_progress() = default;
  tool_progress(const tool_progress&) = delete;
  tool_progress& operator=(const tool_progress&) = delete;
  ~tool_progress();
};

// Installs the indicator when standard error is a terminal and the image is
// large enough for the wait to be noticed.
void maybe_show_progress(jpeg_object_header* obj, tool_progress& p, uint64_t pixels,
                         const char* verb, const std::string& file);
void clear_progress(tool_progress& p);

// ---- Options ----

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

// "--name value", "--name=value", "-name value" and "-x value"; long names
// may be abbreviated while the abbreviation names one option; "--" ends the
// options and "-" alone is an operand (standard input). Throws usage_error.
parsed_command parse_command(const command_def& cmd, int argc, char** argv);
void print_help(const command_def& cmd);
// Looks for --help (which wins over every other option, so that a command
// line with mistakes can still ask for help) and counts --verbose.
bool wants_help(const parsed_command& args, int* verbosity);
// Every command's start: parses its line into *args and counts --verbose;
// false when it asked for --help, which has been shown (the run is done).
bool parse_run(const command_def& cmd, int argc, char** argv, parsed_command* args, int* verbosity);

long parse_number(const std::string& text, long low, long high, const char* option);
dct_method parse_dct(const std::string& text);
bool ends_with(const std::string& s, const char* suffix);  // ignoring case
// "YCbCr", "grayscale" and so on, as messages and descriptions name them.
const char* color_space_name(color_space cs);

// --restart N (rows of blocks) or NB (blocks, that is MCUs).
struct restart_setting {
  int32_t count = -1;  // -1: not given, the compressor's default (none)
  bool in_blocks = false;
};
restart_setting parse_restart(const std::string& text);
void apply_restart(jpeg_compressor* obj, const restart_setting& restart);

// JPEG or image data on a terminal would only garble it: a usage error when
// no output file is named and standard output is a terminal.
void refuse_terminal_output(const std::string& output_path, const char* what);

// ---- Limits ----

// What a run may cost, so that a small hostile file cannot take the machine:
// memory the library may hold (its memory_limit), pixels of an image, scans
// of a progressive file, and whether damaged data is an error. Shared by
// every command that reads JPEG data; the defaults fit every real photo.
struct limit_settings {
  int64_t max_memory = TESSERA_DEFAULT_MAX_MEMORY;   // bytes; 0: no limit
  bool max_memory_given = false;                     // else a JPEGMEM limit is kept
  uint64_t max_pixels = TESSERA_DEFAULT_MAX_PIXELS;  // 0: no limit
  long max_scans = TESSERA_DEFAULT_MAX_SCANS;        // 0: no limit
  uint64_t max_work = TESSERA_DEFAULT_MAX_WORK;      // blocks decoded; 0: no limit
  bool strict = false;
};

// A command's option table with the limit options (--max-memory,
// --max-pixels, --max-scans, --max-work and, where data is decoded, --strict) put in
// before --verbose.
std::vector<option_def> with_limit_options(std::vector<option_def> options, bool with_strict);
// Takes a limit option into `limits`; false when `o` is another option.
bool parse_limit_option(const parsed_option& o, limit_settings& limits);
// Sets the object's memory (and a decompressor's work) limit and the
// handler's scan and strict limits.
void apply_limits(jpeg_object_header* obj, tool_handler& h, const limit_settings& limits);
// After the header: refuses an image with more pixels than allowed.
void check_pixels(const limit_settings& limits, uint32_t width, uint32_t height,
                  const std::string& file);
// Before decoding a regular file: walks its markers (cheaply, without
// decoding) and refuses it when its frame or scan count is over a limit, so
// that a refusal costs no decoding. Standard input is checked while it is
// decoded instead. The file position is left at the start.
void precheck_input(FILE* file, const limit_settings& limits, const std::string& name);

// ---- Library objects ----

// Destroy an object when the run ends, however it ends. Declared right after
// the object is created; of two objects, the later one goes first.
struct decompressor_owner {
  jpeg_decompressor* obj;
  ~decompressor_owner() { jpeg_destroy_decompress(obj); }
};
struct compressor_owner {
  jpeg_compressor* obj;
  ~compressor_owner() { jpeg_destroy_compress(obj); }
};

// ---- Files ----

// An input or output stream with the name used in messages. The standard
// streams are switched to untranslated byte mode and never closed here.
struct stream {
  FILE* file = nullptr;
  std::string name;
  bool owned = false;
  // An output to a regular file is written to a temporary file beside it
  // (temp_path) and renamed over final_path only when the run succeeds, so
  // that a failed run leaves an existing file as it was and no partial one.
  std::string temp_path;
  std::string final_path;
  int temp_slot = -1;  // where the signal handler finds temp_path

  stream() = default;
  stream(const stream&) = delete;
  stream& operator=(const stream&) = delete;
  ~stream();
  // Closes an output file, reporting a failed close as an error, and puts
  // it in place.
  void close_output();
};

// Removes the temporary outputs in progress when SIGINT, SIGTERM or SIGHUP
// ends the run (then ends it as the signal would). Called once, first.
void install_signal_cleanup();
// A failed write to standard output (a full disk, a closed pipe) as an
// exit status: 1 with one line, else `status`.
int finish_standard_output(int status);

// The one input operand, or standard input when there is none (or "-").
void open_input(stream& s, const std::vector<std::string>& operands);
// The named file, or standard input for an empty name or "-".
void open_input(stream& s, const std::string& path);
// The input of a one-file run, checked before any work against its output
// (not the input itself, not `what` data on a terminal) and, with `limits`,
// against the frame and scan limits.
void open_run_input(stream& in, const std::string& input_path, const std::string& output_path,
                    const char* what, const limit_settings* limits);
// The named file, or standard output for an empty name or "-". An output
// that is the input (the same path, or the same file through a link) is
// refused: writing it would lose the input.
void open_output(stream& s, const std::string& path, const stream* input = nullptr);
// The same refusal on its own, for a check before any work is done.
void refuse_same_file(const stream& in, const std::string& output_path);

}  // namespace tessera_tool
