// tessera: the command-line tool. Subcommands compress (image file to
// JPEG), decompress (JPEG to image file), transform (JPEG to JPEG, lossless),
// info (what a JPEG file holds) and demo (a built-in test card through both
// directions), on the library's API.
#include "tessera/tessera.h"

#include <cstdio>
#include <new>
#include <string>

#include "option_files.h"
#include "tool_commands.h"
#include "tool_support.h"

namespace {

using tessera_tool::command_def;
using tessera_tool::kExitError;
using tessera_tool::kExitOk;
using tessera_tool::kExitUsage;
using tessera_tool::reported_error;
using tessera_tool::run_error;
using tessera_tool::usage_error;

// The search in run goes through this table from front to back. A command added here also needs
// its own branch in the comparisons at the end of run, because whatever no branch there picks out
// is handed to run_demo.
const command_def* const kCommands[] = {&tessera_tool::kCompress, &tessera_tool::kDecompress,
                                        &tessera_tool::kTransform, &tessera_tool::kInfo,
                                        &tessera_tool::kDemo};

void print_main_usage(FILE* to) {
  std::fprintf(to,
               "usage: tessera COMMAND [options] [input]\n"
               "commands:\n"
               "  compress    image file (PNG, PPM/PGM, BMP, Targa) to JPEG\n"
               "  decompress  JPEG to image file (PPM/PGM, BMP, Targa, GIF, PNG)\n"
               "  transform   JPEG to JPEG without loss: flip, rotate, grayscale, recode\n"
               "  info        describe a JPEG file\n"
               "  demo        compress and decompress a built-in test card\n"
               "'tessera COMMAND --help' shows the options of a command;\n"
               "'tessera --version' the version.\n");
}

// Sets `*current` only once the command word has been resolved, so that main can tell a mistake in
// the choice of command from a mistake in that command's own arguments.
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
    // An abbreviation needs two characters and does not end the loop, so that a second match can
    // show up as ambiguous; a full name ends it. With the names in the usage text, "de" fits
    // decompress and demo and is refused, while "dec" fits only decompress.
    if (tessera::match_keyword(word.c_str(), c->name, 2)) {
      if (cmd != nullptr) throw usage_error{"command '" + word + "' is ambiguous"};
      cmd = c;
    }
  }
  if (cmd == nullptr) throw usage_error{"unknown command '" + word + "'"};
  *current = cmd;
  // Two words are dropped, the program's name and the command, so each command sees only its own
  // arguments.
  if (cmd == &tessera_tool::kCompress) return tessera_tool::run_compress(argc - 2, argv + 2);
  if (cmd == &tessera_tool::kDecompress) return tessera_tool::run_decompress(argc - 2, argv + 2);
  if (cmd == &tessera_tool::kTransform) return tessera_tool::run_transform(argc - 2, argv + 2);
  if (cmd == &tessera_tool::kInfo) return tessera_tool::run_info(argc - 2, argv + 2);
  return tessera_tool::run_demo(argc - 2, argv + 2);
}

}  // namespace

int main(int argc, char** argv) {
  const command_def* current = nullptr;
  // Comes before any command runs, so that the handlers are in place by the time a temporary
  // output is created.
  tessera_tool::install_signal_cleanup();
  try {
    // The flush of standard output happens inside the try block after the command is done, and a
    // failed write there replaces the command's status.
    return tessera_tool::finish_standard_output(run(argc, argv, &current));
  } catch (const usage_error& e) {
    // A command already chosen gets its own usage line; otherwise the list of commands is shown.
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
    // Nothing is printed for this type; only the exit status tells of the failure.
    return kExitError;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "tessera: out of memory\n");
    return kExitError;
  }
}
