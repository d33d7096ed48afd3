// Many inputs in one run: compress, decompress and transform take several
// input files with --out-dir DIR, process them on -j N worker threads (each
// file with its own library objects), show a status line on a terminal,
// and sum up at the end; one failed file fails the run (exit status 1)
// while the others still complete.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tool_support.h"

namespace tessera_tool {

struct batch_settings {
  std::string out_dir;  // empty: not given
  long jobs = 0;        // 0: one worker per CPU the process may use
  bool quiet = false;   // no status line, no summary
};

// A command's option table with --out-dir, --jobs and --quiet put in before
// --verbose.
std::vector<option_def> with_batch_options(std::vector<option_def> options);
// Takes a batch option into `batch`; false when `o` is another option.
bool parse_batch_option(const parsed_option& o, batch_settings& batch);

// The output for `input` in `dir`: its file name with the extension
// replaced by `extension` (".jpg"), or kept when `extension` is null.
std::string output_in_dir(const std::string& dir, const std::string& input, const char* extension);

// One input to one output; failures are thrown as in a single run.
using file_job = std::function<void(const std::string& input, const std::string& output)>;

// Runs `one` over the inputs. A single input (or standard input) without
// --out-dir is a plain run: `one(input, output_path)`, errors propagating
// to the caller as before. Otherwise every input becomes one file in
// --out-dir (`extension` as for output_in_dir); usage mistakes (-o with
// several inputs, standard input, two inputs with the same output name)
// are thrown before any file is touched. Returns the exit status.
int run_inputs(const char* verb, const std::vector<std::string>& inputs,
               const std::string& output_path, const batch_settings& batch, const char* extension,
               const file_job& one);

}  // namespace tessera_tool
