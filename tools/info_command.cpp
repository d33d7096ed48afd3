// tessera info: what a JPEG file holds (size, components and sampling,
// process, tables, markers, scans): the library reads the header, and the
// rest of the file is walked marker by marker without decoding, so any
// file, whatever size it declares, is described at once in little memory.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "jpeg_survey.h"
#include "photo_metadata.h"
#include "tool_commands.h"
#include "tool_support.h"

namespace tessera_tool {
namespace {

struct scan_record {
  std::vector<int> component_ids;
  int Ss = 0, Se = 63, Ah = 0, Al = 0;
};

struct info_record {
  int frame_marker = -1;
  std::vector<int> quant_tables;  // slot + 16 x precision
  std::vector<int> huff_tables;   // class << 4 | slot
  std::vector<scan_record> scans;
  uint32_t restart_interval = 0;
};

void observe_info(void* context, int32_t code, const jpeg_message_params& p) {
  auto* info = static_cast<info_record*>(context);
  switch (code) {
    case 100:  // Start Of Frame
      info->frame_marker = p.i[0];
      break;
    case 81:  // Define Quantization Table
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

std::string marker_name(int marker) {
  if (marker == 0xFE) return "COM";
  if (marker >= 0xE0 && marker <= 0xEF) return format_text("APP%d", marker - 0xE0);
  return format_text("0x%02X", static_cast<unsigned>(marker));
}

}  // namespace

const command_def kInfo = {
    "info",
    "[options] [input]",
    "Describes a JPEG file (standard input when none is named): size, components\n"
    "and sampling, coding process, scans, tables and markers.",
    {
        {"max-memory", 0, "SIZE",
         "memory for reading the header, as for decompress (default 64M or what JPEGMEM says)"},
        {"verbose", 'v', nullptr, "also show the library's trace of the file (twice: more)"},
        {"help", 'h', nullptr, "show this help"},
    }};

int run_info(int argc, char** argv) {
  parsed_command args = parse_command(kInfo, argc, argv);
  int verbosity = 0;
  if (wants_help(args, &verbosity)) {
    print_help(kInfo);
    return kExitOk;
  }
  limit_settings limits;
  limits.max_memory = kInfoMemoryLimit;
  for (const parsed_option& o : args.options) parse_limit_option(o, limits);
  stream in;
  open_input(in, args.operands);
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
  // application marker's name); its length is counted whole.
  jpeg_save_markers(&obj, 0xFE, kMarkerBytesKept);
  // Exif (APP1) and ICC profiles (APP2) are read whole, under the memory limit.
  for (int m = 0xE0; m <= 0xEF; m++)
    jpeg_save_markers(&obj, m, m == 0xE1 || m == 0xE2 ? 0xFFFF : kMarkerBytesKept);
  if (jpeg_read_header(&obj, 0) == HEADER_TABLES_ONLY) {
    std::printf("%s: tables-only datastream (%zu quantization, %zu Huffman tables)\n",
                in.name.c_str(), info.quant_tables.size(), info.huff_tables.size());
    return kExitOk;
  }
  std::string process = info.frame_marker == 0xC0   ? "baseline"
                        : info.frame_marker == 0xC1 ? "extended sequential"
                        : info.frame_marker == 0xC2
                            ? "progressive"
                            : (obj.progressive ? "progressive" : "sequential");
  if (obj.lossless) {
    // The first scan's predictor and point transform.
    process = "lossless, predictor " + std::to_string(obj.Ss);
    if (obj.Al != 0) process += ", point transform " + std::to_string(obj.Al);
  }
  std::printf("%s: JPEG %ux%u, %d component%s (%s), %s, %d-bit\n", in.name.c_str(), obj.image_width,
              obj.image_height, obj.component_count, obj.component_count == 1 ? "" : "s",
              color_space_name(obj.file_color_space), process.c_str(), obj.precision);
  for (int c = 0; c < obj.component_count; c++) {
    const jpeg_component& comp = obj.components[c];
    std::printf("  component %d: id %d, sampling %dx%d, quantization table %d\n", c, comp.id,
                comp.h_factor, comp.v_factor, comp.quant_slot);
  }
  if (obj.jfif_seen) {
    const char* units[] = {"(aspect ratio)", "dpi", "dots/cm"};
    std::printf("  JFIF %d.%02d, density %dx%d %s\n", obj.jfif_major, obj.jfif_minor, obj.x_density,
                obj.y_density, units[obj.density_units < 3 ? obj.density_units : 0]);
  }
  if (obj.adobe_seen) std::printf("  Adobe marker, transform %d\n", obj.adobe_transform_code);
  // As with scans, a hostile file may hold any number of markers.
  constexpr size_t kMarkersListed = 100;
  size_t markers = 0;
  for (const jpeg_marker_record* m = obj.saved_markers; m != nullptr; m = m->next) {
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
  // Exif (APP1) and ICC (APP2) markers were kept whole, so they are at hand.
  const std::vector<uint8_t> icc = take_icc_profile(&obj);
  if (!icc.empty()) {
    const std::string description = icc_description(icc);
    std::printf("  ICC profile: %zu bytes%s%s%s\n", icc.size(), description.empty() ? "" : ", \"",
                description.c_str(), description.empty() ? "" : "\"");
  }
  if (const int32_t orientation = tessera_exif_orientation(&obj); orientation != 0)
    std::printf("  Exif orientation: %d (%s)\n", orientation, orientation_text(orientation));
  // The rest of the file: the library's source has read ahead, so the walk
  // starts with its buffered bytes.
  survey_input rest;
  rest.next = obj.source->next_byte;
  rest.left = obj.source->bytes_left;
  rest.file = in.file;
  jpeg_survey survey;
  survey_markers(rest, true, 0, survey);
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
  if (!survey.reached_end && survey.problem.empty())
    std::printf("  the data ends before the end-of-image marker\n");
  if (errors.warnings > 0)
    std::printf("  %ld warning%s\n", errors.warnings, errors.warnings == 1 ? "" : "s");
  report_warnings(errors);
  // What follows a malformed segment is unknown: a failure, as decoding
  // would report it.
  std::fflush(stdout);
  if (!survey.problem.empty()) throw run_error{about(in.name) + survey.problem};
  return kExitOk;
}

}  // namespace tessera_tool
