// Compression settings taken from text an application collects from its user:
// quantization-table files, scan-script files, table-slot and sampling-factor
// option strings, abbreviated keywords, and untranslated standard streams.
// The tool's own code, on the public API: the settings any caller can set
// in the compressor's fields, read from the tool's -c files and options.
#pragma once

#include <cstdio>

#include "tessera/tessera.h"

namespace tessera {

// True when `text` is an abbreviation of `keyword` at least `min_length`
// characters long. Upper-case letters of the text are compared in lower case;
// keywords are written in lower case.
bool match_keyword(const char* text, const char* keyword, int min_length);

// Loads up to four 64-entry tables (natural order) into slots 0.. in file
// order, scaled by `scale` percent like the standard tables. Problems are
// written as one line to stderr and reported as false.
bool load_quant_table_file(jpeg_compressor* obj, const char* name, int scale, bool force_baseline);

// Reads a scan script ("0 1 2: 0 0 0 1;" entries) into per-image memory and
// installs it as the compressor's scan_script. An empty file changes nothing.
bool load_scan_script_file(jpeg_compressor* obj, const char* name);

// "0,1,1": quant_slot per component; the last value applies to the rest.
bool parse_table_slots(jpeg_compressor* obj, const char* text);

// "2x2,1x1,1x1": h_factor x v_factor per component; the rest get 1x1.
bool parse_sampling_factors(jpeg_compressor* obj, const char* text);

// The standard streams switched to untranslated byte mode.
FILE* untranslated_stdin();
FILE* untranslated_stdout();

}  // namespace tessera
