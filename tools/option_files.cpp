// Option files and option strings: text readers that fill compression
// parameters (quantization tables, scan scripts, table slots, sampling).
#include "option_files.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace tessera {
namespace {

constexpr int kMaxTables = QUANT_SLOTS;
constexpr int kMaxScans = 100;

// Numbers longer than this saturate instead of overflowing; every consumer
// treats anything that large as out of range anyway.
constexpr long kNumberCeiling = LONG_MAX / 10 - 10;

// A character with "#" comments removed: a comment yields the line feed (or
// end of file) that ends it, so it separates numbers like white space.
int next_text_char(FILE* in) {
  int ch = getc(in);
  if (ch == '#') {
    do {
      ch = getc(in);
    } while (ch != '\n' && ch != EOF);
  }
  return ch;
}

bool is_space(int ch) { return ch != EOF && std::isspace(ch) != 0; }
bool is_digit(int ch) { return ch >= '0' && ch <= '9'; }

// Reads an unsigned decimal number. On failure `*terminator` is the
// offending character (or EOF); on success it is the character after it.
bool next_text_number(FILE* in, long* value, int* terminator) {
  int ch;
  do {
    ch = next_text_char(in);
  } while (is_space(ch));
  if (!is_digit(ch)) {
    *terminator = ch;
    return false;
  }
  long v = ch - '0';
  while (is_digit(ch = next_text_char(in))) {
    if (v < kNumberCeiling) v = v * 10 + (ch - '0');
  }
  *value = v;
  *terminator = ch;
  return true;
}

// Like next_text_number, with the terminator classified for scan scripts:
// ':', ';' or EOF as themselves, anything else (a further number, a comma,
// white space) as ' '.
bool next_script_number(FILE* in, long* value, int* terminator) {
  int ch;
  if (!next_text_number(in, value, &ch)) {
    *terminator = ch;
    return false;
  }
  while (is_space(ch)) ch = next_text_char(in);
  if (is_digit(ch)) {
    if (ungetc(ch, in) == EOF) {
      *terminator = ch;
      return false;
    }
    *terminator = ' ';
  } else if (ch == ':' || ch == ';' || ch == EOF) {
    *terminator = ch;
  } else {
    *terminator = ' ';
  }
  return true;
}

int32_t clamp_to_int(long v) { return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v); }

// jpeg_add_quant_table multiplies in 32-bit arithmetic; any entry beyond
// this bound saturates to the largest quantizer value anyway, so capping it
// here changes no result and keeps the product in range.
uint32_t quant_entry(long v, int scale) {
  long cap = INT32_MAX - 50;
  if (scale != 0) cap /= (scale < 0 ? -static_cast<long>(scale) : scale);
  return static_cast<uint32_t>(v > cap ? cap : v);
}

// Skips to the character after the next ',' (or to the end of the text).
const char* after_comma(const char* text) {
  while (*text != '\0' && *text != ',') text++;
  return *text == ',' ? text + 1 : text;
}

// Reads a decimal integer (leading white space and a sign allowed, as "%d"
// takes them) and leaves `*text` just after it; false when there is none.
bool scan_int(const char** text, long* value) {
  char* end = nullptr;
  long v = std::strtol(*text, &end, 10);
  if (end == *text) return false;
  *value = v;
  *text = end;
  return true;
}

}  // namespace

bool match_keyword(const char* text, const char* keyword, int min_length) {
  int matched = 0;
  for (; *text != '\0'; text++, keyword++) {
    if (*keyword == '\0') return false;
    char ch = *text;
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != *keyword) return false;
    matched++;
  }
  return matched >= min_length;
}

bool load_quant_table_file(jpeg_compressor* obj, const char* name, int scale, bool force_baseline) {
  FILE* in = std::fopen(name, "r");
  if (in == nullptr) {
    std::fprintf(stderr, "Can't open table file %s\n", name);
    return false;
  }
  // The whole file is read before any table is installed, so that the file
  // is closed even when the parameter call raises an error.
  uint32_t tables[kMaxTables][BLOCK_AREA];
  int count = 0;
  const char* problem = nullptr;
  long value = 0;
  int terminator = 0;
  while (next_text_number(in, &value, &terminator)) {
    if (count >= kMaxTables) {
      problem = "Too many tables in file %s\n";
      break;
    }
    tables[count][0] = quant_entry(value, scale);
    bool complete = true;
    for (int i = 1; i < BLOCK_AREA && complete; i++) {
      complete = next_text_number(in, &value, &terminator);
      if (complete) tables[count][i] = quant_entry(value, scale);
    }
    if (!complete) {
      problem = "Invalid table data in file %s\n";
      break;
    }
    count++;
  }
  if (problem == nullptr && terminator != EOF) problem = "Non-numeric data in file %s\n";
  std::fclose(in);
  if (problem != nullptr) std::fprintf(stderr, problem, name);
  for (int t = 0; t < count; t++)
    jpeg_add_quant_table(obj, t, tables[t], scale, force_baseline ? 1 : 0);
  return problem == nullptr;
}

bool load_scan_script_file(jpeg_compressor* obj, const char* name) {
  FILE* in = std::fopen(name, "r");
  if (in == nullptr) {
    std::fprintf(stderr, "Can't open scan definition file %s\n", name);
    return false;
  }
  jpeg_scan_entry scans[kMaxScans];
  int count = 0;
  const char* problem = nullptr;
  for (;;) {
    long value = 0;
    int terminator = 0;
    if (!next_script_number(in, &value, &terminator)) {
      if (terminator != EOF) problem = "Non-numeric data in file %s\n";
      break;
    }
    if (count == kMaxScans) {
      problem = "Too many scans defined in file %s\n";
      break;
    }
    jpeg_scan_entry& scan = scans[count];
    scan.component_indices[0] = clamp_to_int(value);
    int components = 1;
    bool valid = true;
    while (valid && terminator == ' ') {
      if (components == MAX_SCAN_COMPONENTS) {
        problem = "Too many components in one scan in file %s\n";
        break;
      }
      valid = next_script_number(in, &value, &terminator);
      if (valid) scan.component_indices[components++] = clamp_to_int(value);
    }
    if (problem != nullptr) break;
    scan.component_count = components;
    if (valid && terminator == ':') {
      int32_t params[4] = {0, 0, 0, 0};
      for (int k = 0; k < 4 && valid; k++) {
        valid = next_script_number(in, &value, &terminator) && (k == 3 || terminator == ' ');
        if (valid) params[k] = clamp_to_int(value);
      }
      scan.Ss = params[0];
      scan.Se = params[1];
      scan.Ah = params[2];
      scan.Al = params[3];
    } else {
      scan.Ss = 0;
      scan.Se = BLOCK_AREA - 1;
      scan.Ah = 0;
      scan.Al = 0;
    }
    if (!valid || (terminator != ';' && terminator != EOF)) {
      problem = "Invalid scan entry format in file %s\n";
      break;
    }
    count++;
  }
  std::fclose(in);
  if (problem != nullptr) {
    std::fprintf(stderr, problem, name);
    return false;
  }
  if (count > 0) {
    // At most kMaxScans entries, so the size cannot overflow.
    auto* script = static_cast<jpeg_scan_entry*>(
        obj->allocator->get_small(reinterpret_cast<jpeg_object_header*>(obj), POOL_PER_IMAGE,
                                  sizeof(jpeg_scan_entry) * static_cast<size_t>(count)));
    for (int i = 0; i < count; i++) script[i] = scans[i];
    obj->scan_script = script;
    obj->scan_count = count;
  }
  return true;
}

bool parse_table_slots(jpeg_compressor* obj, const char* text) {
  long slot = 0;
  for (int c = 0; c < MAX_COMPONENTS; c++) {
    if (*text != '\0') {
      long value = 0;
      const char* p = text;
      if (!scan_int(&p, &value)) return false;
      char after = *p == '\0' ? ',' : *p;
      if (after != ',') return false;
      if (value < 0 || value >= QUANT_SLOTS) {
        std::fprintf(stderr, "JPEG quantization tables are numbered 0..%d\n", QUANT_SLOTS - 1);
        return false;
      }
      slot = value;
      text = after_comma(text);
    }
    obj->components[c].quant_slot = static_cast<int32_t>(slot);
  }
  return true;
}

bool parse_sampling_factors(jpeg_compressor* obj, const char* text) {
  for (int c = 0; c < MAX_COMPONENTS; c++) {
    if (*text != '\0') {
      long h = 0;
      long v = 0;
      const char* p = text;
      if (!scan_int(&p, &h) || *p == '\0') return false;
      char separator = *p++;
      if (!scan_int(&p, &v)) return false;
      char after = *p == '\0' ? ',' : *p;
      if ((separator != 'x' && separator != 'X') || after != ',') return false;
      if (h < 1 || h > MAX_FACTOR || v < 1 || v > MAX_FACTOR) {
        std::fprintf(stderr, "JPEG sampling factors must be 1..4\n");
        return false;
      }
      obj->components[c].h_factor = static_cast<int32_t>(h);
      obj->components[c].v_factor = static_cast<int32_t>(v);
      text = after_comma(text);
    } else {
      obj->components[c].h_factor = 1;
      obj->components[c].v_factor = 1;
    }
  }
  return true;
}

FILE* untranslated_stdin() {
#if defined(_WIN32)
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  return stdin;
}

FILE* untranslated_stdout() {
#if defined(_WIN32)
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  return stdout;
}

}  // namespace tessera
