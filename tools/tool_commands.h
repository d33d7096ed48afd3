// The subcommands of the tessera tool: their option tables and entry points
// (arguments after the command word; the result is the exit status).
#pragma once

#include "tool_support.h"

namespace tessera_tool {

extern const command_def kCompress;
extern const command_def kDecompress;
extern const command_def kInfo;
extern const command_def kTransform;
extern const command_def kDemo;

int run_compress(int argc, char** argv);
int run_decompress(int argc, char** argv);
int run_info(int argc, char** argv);
int run_transform(int argc, char** argv);
int run_demo(int argc, char** argv);

}  // namespace tessera_tool
