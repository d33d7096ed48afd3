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
  std::string out_dir;   // empty: not given
  long jobs = 0;         // 0: one worker per CPU the process may use
  bool quiet = false;    // no status line, no summary
  long threads = -1;     // --threads for each image; -1: not given
  int file_threads = 0;  // what each image gets (set_file_threads)
};

// Workers of a batch over `inputs` files, and the library threads of each
// file (tessera_set_threads): a single file gets --threads (default 0, every
// CPU); in a batch, workers x threads never exceed the CPUs the process may
// run on (its affinity mask).
size_t batch_workers(const batch_settings& batch, size_t inputs);
void set_file_threads(batch_settings& batch, size_t inputs);

// A command's option table with --out-dir, --jobs, --threads and --quiet
// put in before --verbose.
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
