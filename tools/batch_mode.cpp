// Many inputs in one run, on worker threads. Each worker takes the next
// input from a shared counter and runs the command's one-file function,
// which creates its own library objects; the only shared state is that
// counter, the tallies and standard error (written a whole line at a time).
#include "batch_mode.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <set>
#include <thread>

namespace tessera_tool {
namespace {

// A path without a slash is returned whole, and "pics/cat.png" gives "cat.png".
std::string file_name_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// next runs past the number of inputs at the end, because each worker draws one index too many
// before it stops. done counts failed jobs as well.
struct tally {
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::atomic<size_t> failed{0};
};

void show_status(const char* verb, const tally& t, size_t total) {
  // Loaded once, so that the test below and the number printed agree while other workers go on
  // counting.
  const size_t failed = t.failed.load();
  std::string line = format_text("tessera %s: %zu of %zu files", verb, t.done.load(), total);
  if (failed != 0) line += format_text(", %zu failed", failed);
  set_status_line(line);
}

// Runs one job; a failure is reported as one line and counted.
bool run_job(const file_job& one, const std::string& input, const std::string& output) {
  // An exception that leaves a thread's function ends the whole program through std::terminate, so
  // job errors are turned into a line and a false result here. bad_alloc has to be caught before
  // std::exception, its base class, to get its own wording.
  try {
    one(input, output);
    return true;
  } catch (const run_error& e) {
    write_line(e.message);
  } catch (const usage_error& e) {
    write_line(about(input) + e.message);
  } catch (const reported_error&) {
    // Its line has been written.
  } catch (const std::bad_alloc&) {
    write_line(about(input) + "out of memory");
  } catch (const std::exception& e) {
    write_line(about(input) + e.what());
  }
  return false;
}

// The directory and any missing parents, as mkdir -p makes them.
void make_directory(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw run_error{about(dir) + "not a directory"};
    return;
  }
  // Makes each prefix in turn: "a/b/c" gives "a", "a/b" and "a/b/c". The search starts at 1 so
  // that the leading slash of an absolute path does not yield an empty first part.
  for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string part = dir.substr(0, end);
    // EEXIST is expected for parents that are already there, and also covers another process
    // making the same directory meanwhile.
    if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
      throw run_error{about(part) + std::strerror(errno)};
    if (end == std::string::npos) break;
  }
  // mkdir reports EEXIST for a plain file too, so the loop can finish without a directory at the
  // end of the path.
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw run_error{about(dir) + "not a directory"};
}

// The CPUs this process may run on (taskset, cgroups), else the machine's.
size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<size_t>(count);
  }
  // hardware_concurrency may return 0 when the count is unknown; at least 1 is needed, since
  // callers divide this number into shares.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::vector<option_def> with_batch_options(std::vector<option_def> options) {
  // Without a "verbose" entry the position stays at the end and the batch options are appended.
  size_t at = options.size();
  for (size_t i = 0; i < options.size(); i++)
    if (std::strcmp(options[i].name, "verbose") == 0) at = i;
  options.insert(
      options.begin() + static_cast<long>(at),
      {{"out-dir", 0, "DIR",
        "write one file per input into DIR (named after the input); needed for "
        "several inputs"},
       {"jobs", 'j', "N", "work on N files at once (default: one per CPU the process may use)"},
       {"threads", 0, "N",
        "threads for each image (default: every CPU for one file; in a batch, the CPUs left "
        "per file)"},
       {"quiet", 0, nullptr,
        "no status line and no summary for several files (failures are still told)"}});
  return options;
}

bool parse_batch_option(const parsed_option& o, batch_settings& batch) {
  const std::string name = o.def->name;
  if (name == "out-dir") {
    batch.out_dir = o.value;
    return true;
  }
  if (name == "jobs") {
    batch.jobs = parse_number(o.value, 1, 1024, "jobs");
    return true;
  }
  if (name == "threads") {
    // 0 is a valid value here and differs from the -1 of an option that was not given.
    batch.threads = parse_number(o.value, 0, 1024, "threads");
    return true;
  }
  if (name == "quiet") {
    batch.quiet = true;
    return true;
  }
  return false;
}

size_t batch_workers(const batch_settings& batch, size_t inputs) {
  if (batch.out_dir.empty() || inputs <= 1) return 1;
  // --jobs decides first, then --threads, then the CPU count. With 16 CPUs and --threads 4 there
  // are 4 workers; --threads 32 would divide to 0 and is raised to 1. There are never more workers
  // than inputs.
  const size_t cpus = usable_cpus();
  size_t workers = batch.jobs > 0 ? static_cast<size_t>(batch.jobs)
                   : batch.threads > 0
                       ? std::max<size_t>(1, cpus / static_cast<size_t>(batch.threads))
                       : cpus;
  return std::min(workers, inputs);
}

void set_file_threads(batch_settings& batch, size_t inputs) {
  const size_t workers = batch_workers(batch, inputs);
  if (workers == 1) {
    batch.file_threads = batch.threads >= 0 ? static_cast<int>(batch.threads) : 0;
    return;
  }
  // With 16 CPUs and 3 workers the share is 5: --threads 8 is cut to 5, --threads 2 stays 2. The
  // share is kept at 1 or more because 0 would ask for every CPU.
  const auto share = static_cast<long>(std::max<size_t>(1, usable_cpus() / workers));
  batch.file_threads = static_cast<int>(batch.threads > 0 ? std::min(batch.threads, share) : share);
}

std::string output_in_dir(const std::string& dir, const std::string& input, const char* extension) {
  // "pics/cat.old.png" with ".jpg" in "out" becomes "out/cat.old.jpg". A dot in first place is
  // part of the name, so ".cat" becomes ".cat.jpg". The directory must not be empty, as back()
  // needs a character; run_inputs has dealt with that case before it calls.
  std::string name = file_name_of(input);
  if (extension != nullptr) {
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot != 0) name.erase(dot);
    name += extension;
  }
  return dir + (dir.back() == '/' ? "" : "/") + name;
}

int run_inputs(const char* verb, const std::vector<std::string>& inputs,
               const std::string& output_path, const batch_settings& batch, const char* extension,
               const file_job& one) {
  if (batch.out_dir.empty()) {
    if (inputs.size() > 1)
      throw usage_error{"several input files need --out-dir DIR for their outputs"};
    one(inputs.empty() ? std::string() : inputs[0], output_path);
    return kExitOk;
  }
  if (!output_path.empty()) throw usage_error{"-o and --out-dir cannot be combined"};
  if (inputs.empty()) throw usage_error{"--out-dir needs input files (not standard input)"};
  std::vector<std::string> outputs;
  std::set<std::string> seen;
  for (const std::string& input : inputs) {
    if (input == "-") throw usage_error{"--out-dir needs input files (not standard input)"};
    outputs.push_back(output_in_dir(batch.out_dir, input, extension));
    // "a/x.png" and "b/x.bmp" both map to x.jpg, and two workers would then write the same file.
    if (!seen.insert(outputs.back()).second)
      throw usage_error{"two inputs would both be written to " + outputs.back()};
  }
  make_directory(batch.out_dir);

  const size_t workers = batch_workers(batch, inputs.size());
  const bool status = !batch.quiet && isatty(STDERR_FILENO) != 0;
  // Progress of single files is off while the workers run, and goes back on after the join.
  set_file_progress(false);
  tally t;
  auto work = [&] {
    for (;;) {
      // fetch_add hands each index to exactly one worker, so no lock is needed; inputs and outputs
      // are only read from here on.
      const size_t i = t.next.fetch_add(1);
      if (i >= inputs.size()) return;
      if (!run_job(one, inputs[i], outputs[i])) t.failed++;
      t.done++;
      if (status) show_status(verb, t, inputs.size());
    }
  };
  if (status) show_status(verb, t, inputs.size());
  std::vector<std::thread> pool;
  for (size_t k = 1; k < workers; k++) pool.emplace_back(work);
  work();  // this thread is a worker too
  // The workers use the tally and other locals by reference, so all must end before this function
  // goes on. The counts are final after this.
  for (std::thread& th : pool) th.join();
  set_status_line("");
  set_file_progress(true);

  const size_t failed = t.failed.load();
  std::string summary = format_text("tessera %s: %zu file%s into %s", verb, inputs.size() - failed,
                                    inputs.size() - failed == 1 ? "" : "s", batch.out_dir.c_str());
  if (failed != 0) summary += format_text(", %zu failed", failed);
  if (!batch.quiet) write_line(summary);
  return failed == 0 ? kExitOk : kExitError;
}

}  // namespace tessera_tool
