// tessera info: what JPEG files hold (size, components and sampling,
// process, estimated quality, tables, markers, scans): the library reads the
// header, and the rest of the file is walked marker by marker without
// decoding, so any file, whatever size it declares, is described at once in
// little memory. A file that holds no image, or is cut short, fails the run,
// so that scripts can check files with it.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "jpeg_survey.h"
#include "photo_metadata.h"
#include "tool_commands.h"
#include "tool_support.h"

namespace tessera_tool {
namespace {

// Prints a description of a JPEG file without decoding its image data. Facts come from two passes
// that meet in one info_record: while run_info has the library read the header, observe_info picks
// tables and scan details out of its trace messages, and survey_markers then walks on from where
// the library stopped. The observer must be installed before the header is read, and the walk must
// begin with the bytes the library has already buffered. Both sets of findings are merged, then
// printed.
struct scan_record {
  std::vector<int> component_ids;
  int Ss = 0, Se = 63, Ah = 0, Al = 0;
};

struct info_record {
  // Stays -1 if no frame message arrives; the process name then rests on the decompressor's
  // progressive flag.
  int frame_marker = -1;
  std::vector<int> quant_tables;  // slot + 16 x precision
  std::vector<int> huff_tables;   // class << 4 | slot
  std::vector<scan_record> scans;
  uint32_t restart_interval = 0;
};

// Called with the info_record as context. Scan messages build on each other: 103 opens a record,
// then 104 and 105 fill in the latest one.
void observe_info(void* context, int32_t code, const jpeg_message_params& p) {
  auto* info = static_cast<info_record*>(context);
  switch (code) {
    case 100:  // Start Of Frame
      info->frame_marker = p.i[0];
      break;
    case 81:  // Define Quantization Table
      // Packs slot and precision into one number, so slot 1 with 16-bit entries is 17 and differs
      // from slot 1 with 8-bit entries.
      info->quant_tables.push_back(p.i[0] + 16 * p.i[1]);
      break;
    case 80:  // Define Huffman Table
      info->huff_tables.push_back(p.i[0]);
      break;
    case 82:  // Define Restart Interval
      info->restart_interval = static_cast<uint32_t>(p.i[0]);
      break;
    case 103:  // Start Of Scan
      info->scans.emplace_back();
      break;
    case 104:  // a scan component
      // A component message with no scan open is ignored, since back() on an empty vector is
      // undefined.
      if (!info->scans.empty()) info->scans.back().component_ids.push_back(p.i[0]);
      break;
    case 105:  // spectral selection and successive approximation
      if (!info->scans.empty()) {
        scan_record& s = info->scans.back();
        s.Ss = p.i[0];
        s.Se = p.i[1];
        s.Ah = p.i[2];
        s.Al = p.i[3];
      }
      break;
    default:
      break;
  }
}

constexpr int64_t kInfoMemoryLimit = 64 * 1000 * 1000;
constexpr uint32_t kMarkerBytesKept = 256;
// Of an ICC chunk (APP2) the start is kept: enough to describe most
// profiles, without holding a profile of up to 16 MB to say its size.
constexpr uint32_t kIccBytesKept = 4096;
constexpr size_t kIccChunkHeader = 14;  // "ICC_PROFILE\0", sequence number, count

// Names application markers by number, so 0xE1 is APP1; codes other than COM and APPn come out in
// hex.
std::string marker_name(int marker) {
  if (marker == 0xFE) return "COM";
  if (marker >= 0xE0 && marker <= 0xEF) return format_text("APP%d", marker - 0xE0);
  return format_text("0x%02X", static_cast<unsigned>(marker));
}

// Chroma sampling as people name it ("4:2:0"): the luminance factors over
// those of the two chroma components (equal to each other), and a fourth
// component, if any, sampled as the luminance. Empty for other layouts.
std::string sampling_name(const jpeg_decompressor& obj) {
  if (obj.component_count != 3 && obj.component_count != 4) return "";
  const jpeg_component* c = obj.components;
  if (c[1].h_factor != c[2].h_factor || c[1].v_factor != c[2].v_factor) return "";
  if (obj.component_count == 4 &&
      (c[3].h_factor != c[0].h_factor || c[3].v_factor != c[0].v_factor))
    return "";
  if (c[0].h_factor % c[1].h_factor != 0 || c[0].v_factor % c[1].v_factor != 0) return "";
  const int h = c[0].h_factor / c[1].h_factor, v = c[0].v_factor / c[1].v_factor;
  static const struct {
    int h, v;
    const char* name;
  } names[] = {{1, 1, "4:4:4"}, {2, 1, "4:2:2"}, {2, 2, "4:2:0"},
               {1, 2, "4:4:0"}, {4, 1, "4:1:1"}, {4, 2, "4:1:0"}};
  for (const auto& n : names)
    if (n.h == h && n.v == v) return n.name;
  return "";
}

// The quality whose standard tables (as compress makes them) are closest
// to the file's luminance and chrominance tables: -1 when the tables are
// not known yet (a progressive file may define them later), and `exact`
// when they are those tables.
int estimate_quality(const jpeg_decompressor& src, bool* exact) {
  const jpeg_quant_table* file_tables[2] = {nullptr, nullptr};
  for (int i = 0; i < 2 && i < src.component_count; i++) {
    const int slot = src.components[i].quant_slot;
    if (slot < 0 || slot >= QUANT_SLOTS || src.quant_tables[slot] == nullptr) return -1;
    file_tables[i] = src.quant_tables[slot];
  }
  // The standard tables come from the library itself, scaled as for -q.
  tool_handler errors;
  init_handler(errors, "", 0);
  jpeg_compressor ref{};
  ref.error_handler = &errors.base;
  jpeg_create_compress(&ref);
  compressor_owner owner{&ref};
  int best = -1;
  uint64_t best_error = UINT64_MAX;
  for (int q = 1; q <= 100; q++) {
    jpeg_set_quality(&ref, q, 0);
    uint64_t error = 0;
    for (int t = 0; t < 2 && file_tables[t] != nullptr; t++)
      for (int k = 0; k < BLOCK_AREA; k++) {
        const int d = int{file_tables[t]->values[k]} - int{ref.quant_tables[t]->values[k]};
        error += static_cast<uint64_t>(d < 0 ? -d : d);
      }
    if (error < best_error) {
      best_error = error;
      best = q;
    }
  }
  *exact = best_error == 0;
  return best;
}

std::string density_text(const jpeg_decompressor& obj) {
  switch (obj.density_units) {
    case 1:
      return format_text("density %ux%u dots per inch", obj.x_density, obj.y_density);
    case 2:
      return format_text("density %ux%u dots per cm", obj.x_density, obj.y_density);
    default: {
      // Without a unit the two numbers are only the shape of a pixel.
      const unsigned x = obj.x_density, y = obj.y_density;
      const unsigned common = std::gcd(x, y) == 0 ? 1 : std::gcd(x, y);
      return format_text("no density given, pixel aspect ratio %u:%u", x / common, y / common);
    }
  }
}

// "JPEG 640x480, 3 components (YCbCr, 4:2:0), baseline, 8-bit, 51234 bytes",
// the components, the quality and the JFIF and Adobe markers.
void print_frame(const jpeg_decompressor& obj, const info_record& info, const std::string& name,
                 long long file_size) {
  std::string process = info.frame_marker == 0xC0   ? "baseline"
                        : info.frame_marker == 0xC1 ? "extended sequential"
                        : info.frame_marker == 0xC2 ? "progressive"
                        : obj.use_arithmetic
                            ? (obj.progressive ? "arithmetic progressive" : "arithmetic sequential")
                            : (obj.progressive ? "progressive" : "sequential");
  if (obj.lossless) {
    // The first scan's predictor and point transform.
    process = std::string(obj.use_arithmetic ? "lossless arithmetic" : "lossless") +
              ", predictor " + std::to_string(obj.Ss);
    if (obj.Al != 0) process += ", point transform " + std::to_string(obj.Al);
  }
  const std::string sampling = sampling_name(obj);
  std::string size_text = file_size >= 0 ? format_text(", %lld bytes", file_size) : "";
  std::printf("%s: JPEG %ux%u, %d component%s (%s%s%s), %s, %d-bit%s\n", name.c_str(),
              obj.image_width, obj.image_height, obj.component_count,
              obj.component_count == 1 ? "" : "s", color_space_name(obj.file_color_space),
              sampling.empty() ? "" : ", ", sampling.c_str(), process.c_str(), obj.precision,
              size_text.c_str());
  for (int c = 0; c < obj.component_count; c++) {
    const jpeg_component& comp = obj.components[c];
    std::printf("  component %d: id %d, sampling %dx%d, quantization table %d\n", c, comp.id,
                comp.h_factor, comp.v_factor, comp.quant_slot);
  }
  bool exact = false;
  if (const int quality = estimate_quality(obj, &exact); quality > 0)
    std::printf(exact ? "  quality %d (the standard tables at that quality)\n"
                      : "  quality about %d (estimated from the quantization tables)\n",
                quality);
  if (obj.jfif_seen)
    std::printf("  JFIF %d.%02d, %s\n", obj.jfif_major, obj.jfif_minor, density_text(obj).c_str());
  if (obj.adobe_seen) std::printf("  Adobe marker, transform %d\n", obj.adobe_transform_code);
}

// The profile's size from its chunks' lengths; its description from the
// whole profile when every chunk was kept whole, else from the start of
// the first chunk.
void print_icc_profile(jpeg_decompressor* obj) {
  size_t size = 0, chunks = 0;
  bool whole = true;
  const jpeg_marker_record* first = nullptr;
  for (const jpeg_marker_record* m = obj->saved_markers; m != nullptr; m = m->next) {
    if (!is_icc_chunk(m) || m->length_kept < kIccChunkHeader) continue;
    size += m->length_in_stream - kIccChunkHeader;
    chunks++;
    whole = whole && m->length_kept == m->length_in_stream;
    if (m->data[12] == 1) first = m;
  }
  if (chunks == 0) return;
  std::vector<uint8_t> profile;
  if (whole) {
    profile = take_icc_profile(obj);
    if (profile.empty()) return;  // malformed: the library has warned
    size = profile.size();
  } else if (first != nullptr) {
    profile.assign(first->data + kIccChunkHeader, first->data + first->length_kept);
  }
  const std::string description = icc_description(profile);
  std::printf("  ICC profile: %zu bytes", size);
  if (chunks > 1) std::printf(" in %zu markers", chunks);
  if (!description.empty()) std::printf(", \"%s\"", description.c_str());
  std::printf("\n");
}

void print_markers(jpeg_decompressor* obj) {
  // As with scans, a hostile file may hold any number of markers.
  constexpr size_t kMarkersListed = 100;
  size_t markers = 0;
  for (const jpeg_marker_record* m = obj->saved_markers; m != nullptr; m = m->next) {
    if (++markers > kMarkersListed) continue;
    std::printf("  marker %s: %u bytes", marker_name(m->marker).c_str(), m->length_in_stream);
    if (m->marker == 0xFE) {
      std::string text(reinterpret_cast<const char*>(m->data), m->length_kept);
      for (char& ch : text)
        if (static_cast<unsigned char>(ch) < 32) ch = ' ';
      if (text.size() > 60) text = text.substr(0, 57) + "...";
      std::printf(" \"%s\"", text.c_str());
    } else if (m->length_kept >= 5 && std::memchr(m->data, 0, m->length_kept) != nullptr) {
      std::printf(" (%s)", reinterpret_cast<const char*>(m->data));
    }
    std::printf("\n");
  }
  if (markers > kMarkersListed) std::printf("  (%zu more markers)\n", markers - kMarkersListed);
  print_icc_profile(obj);
  if (const int32_t orientation = tessera_exif_orientation(obj); orientation != 0)
    std::printf("  Exif orientation: %d (%s)\n", orientation, orientation_text(orientation));
}

// The tables and scans of the whole file: those the header held and those
// the walk over the rest finds.
void print_tables_and_scans(info_record& info, const jpeg_survey& survey) {
  info.quant_tables.insert(info.quant_tables.end(), survey.quant_tables.begin(),
                           survey.quant_tables.end());
  info.huff_tables.insert(info.huff_tables.end(), survey.huff_tables.begin(),
                          survey.huff_tables.end());
  if (survey.restart_interval != 0) info.restart_interval = survey.restart_interval;
  for (const survey_scan& scan : survey.scans) {
    info.scans.emplace_back();
    scan_record& s = info.scans.back();
    s.component_ids = scan.component_ids;
    s.Ss = scan.Ss;
    s.Se = scan.Se;
    s.Ah = scan.Ah;
    s.Al = scan.Al;
  }
  auto unique_sorted = [](std::vector<int>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  };
  unique_sorted(info.quant_tables);
  unique_sorted(info.huff_tables);
  std::string qt, ht;
  for (int q : info.quant_tables) qt += format_text(" %d%s", q % 16, q / 16 ? " (16-bit)" : "");
  for (int h : info.huff_tables) ht += format_text(" %s%d", (h >> 4) ? "AC" : "DC", h & 15);
  std::printf("  quantization tables:%s\n  Huffman tables:%s\n", qt.empty() ? " none" : qt.c_str(),
              ht.empty() ? " none (a motion-JPEG frame: the standard tables apply)" : ht.c_str());
  if (info.restart_interval) std::printf("  restart interval: %u MCUs\n", info.restart_interval);
  std::printf("  %zu scan%s\n", info.scans.size(), info.scans.size() == 1 ? "" : "s");
  // A hostile file may hold any number of scans; the first ones say enough.
  constexpr size_t kScansListed = 100;
  for (size_t i = 0; i < info.scans.size() && i < kScansListed; i++) {
    const scan_record& s = info.scans[i];
    std::string ids;
    for (int id : s.component_ids) ids += format_text(" %d", id);
    std::printf("    scan %zu: components%s, Ss=%d Se=%d Ah=%d Al=%d\n", i + 1, ids.c_str(), s.Ss,
                s.Se, s.Ah, s.Al);
  }
  if (info.scans.size() > kScansListed)
    std::printf("    (%zu more scans)\n", info.scans.size() - kScansListed);
}

// One file (or standard input for "" or "-"); failures are thrown.
void describe_one(const std::string& path, limit_settings limits, int verbosity) {
  stream in;
  open_input(in, path);
  long long file_size = -1;
  struct stat st;
  if (fstat(fileno(in.file), &st) == 0 && S_ISREG(st.st_mode)) file_size = st.st_size;
  tool_handler errors;
  init_handler(errors, in.name, verbosity);
  info_record info;
  errors.observe = observe_info;
  errors.observer_context = &info;
  jpeg_decompressor obj{};
  obj.error_handler = &errors.base;
  jpeg_create_decompress(&obj);
  decompressor_owner owner{&obj};
  // A header needs little memory: a file that makes the library hold more
  // (markers by the million) is refused rather than described.
  limits.max_pixels = 0;  // nothing is decoded: any size can be described
  limits.max_scans = 0;
  apply_limits(reinterpret_cast<jpeg_object_header*>(&obj), errors, limits);
  // Level-1 trace messages carry the frame, table and scan details; the
  // observer sees them all, --verbose also shows them.
  jpeg_stdio_src(&obj, in.file);
  // The start of a marker is all that is shown (a comment's first words, an
  // application marker's name); its length is counted whole. Exif (APP1)
  // is read whole for its orientation.
  jpeg_save_markers(&obj, 0xFE, kMarkerBytesKept);
  for (int m = 0xE0; m <= 0xEF; m++)
    jpeg_save_markers(&obj, m, m == 0xE1 ? 0xFFFF : m == 0xE2 ? kIccBytesKept : kMarkerBytesKept);
  if (jpeg_read_header(&obj, 0) == HEADER_TABLES_ONLY) {
    // The stdio source ends a file cut short with a warning and an EOI.
    std::fflush(stdout);
    if (errors.warnings > 0)
      throw run_error{about(in.name) + "the file is cut short before its frame header: no image"};
    if (info.quant_tables.empty() && info.huff_tables.empty())
      throw run_error{about(in.name) + "no image: the datastream is empty"};
    throw run_error{about(in.name) +
                    format_text("no image: a tables-only datastream (%zu quantization, %zu "
                                "Huffman tables)",
                                info.quant_tables.size(), info.huff_tables.size())};
  }
  print_frame(obj, info, in.name, file_size);
  print_markers(&obj);
  // The rest of the file: the library's source has read ahead, so the walk
  // starts with its buffered bytes.
  survey_input rest;
  rest.next = obj.source->next_byte;
  rest.left = obj.source->bytes_left;
  rest.file = in.file;
  jpeg_survey survey;
  survey_markers(rest, true, 0, survey);
  print_tables_and_scans(info, survey);
  if (errors.warnings > 0)
    std::printf("  %ld warning%s\n", errors.warnings, errors.warnings == 1 ? "" : "s");
  report_warnings(errors);
  std::fflush(stdout);
  // What follows a malformed segment is unknown: a failure, as decoding
  // would report it; so is a file that ends before its image does.
  if (!survey.problem.empty()) throw run_error{about(in.name) + survey.problem};
  if (!survey.reached_end)
    throw run_error{about(in.name) +
                    "the file is cut short: the data ends before the end-of-image marker"};
}

}  // namespace

const command_def kInfo = {
    "info",
    "[options] [input...]",
    "Describes JPEG files (standard input when none is named): size, components\n"
    "and sampling, coding process, estimated quality, scans, tables and markers.\n"
    "A file that holds no image or is cut short fails the run (exit status 1).",
    {
        {"max-memory", 0, "SIZE",
         "memory for reading a header, as for decompress (default 64M or what JPEGMEM says)"},
        {"threads", 0, "N",
         "taken as by every command; info reads headers and decodes no image data, so it runs "
         "on one thread"},
        {"verbose", 'v', nullptr, "also show the library's trace of the file (twice: more)"},
        {"help", 'h', nullptr, "show this help"},
    }};

int run_info(int argc, char** argv) {
  int verbosity = 0;
  parsed_command args;
  if (!parse_run(kInfo, argc, argv, &args, &verbosity)) return kExitOk;
  limit_settings limits;
  limits.max_memory = kInfoMemoryLimit;
  for (const parsed_option& o : args.options) {
    // Checked like every command's, though nothing here is decoded.
    if (std::string(o.def->name) == "threads") parse_number(o.value, 0, 1024, "threads");
    parse_limit_option(o, limits);
  }
  if (args.operands.empty()) args.operands.push_back("-");
  // Every file is described; a failed one is told and fails the run.
  int status = kExitOk;
  for (const std::string& path : args.operands) {
    try {
      describe_one(path, limits, verbosity);
    } catch (const run_error& e) {
      if (args.operands.size() == 1) throw;
      std::fflush(stdout);
      write_line(e.message);
      status = kExitError;
    }
  }
  return status;
}

}  // namespace tessera_tool
