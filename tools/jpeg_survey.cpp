// The marker walk behind tessera info and the tool's limit checks.
#include "jpeg_survey.h"

#include <string>

#include "tessera/tessera.h"

namespace tessera_tool {
namespace {

// Bytes are returned as 0..255, so a negative value can't be mistaken for data.
constexpr int kEnd = -1;  // the end of the data, for tessera_walk_markers

// Bytes already buffered, such as those a caller hands over from its own read-ahead, are used
// before the file is read. With a null file, those bytes are the whole input.
int next_byte(survey_input& in) {
  if (in.left > 0) {
    in.left--;
    return *in.next++;
  }
  if (in.file == nullptr) return kEnd;
  in.block.resize(1 << 16);
  const size_t got = std::fread(in.block.data(), 1, in.block.size(), in.file);
  if (got == 0) return kEnd;
  // The block's first byte is returned at once, so the buffer starts at the second with one byte
  // fewer.
  in.next = in.block.data() + 1;
  in.left = got - 1;
  return in.block[0];
}

// The segment's bytes after its length field; false when the data ends first.
bool read_segment(survey_input& in, size_t length, std::vector<uint8_t>& body) {
  body.resize(length);
  for (size_t i = 0; i < length; i++) {
    int c = next_byte(in);
    if (c == kEnd) return false;
    body[i] = static_cast<uint8_t>(c);
  }
  return true;
}

// C4, C8 and CC fall inside the range but don't start a frame; C4, for one, defines Huffman
// tables.
bool is_frame_marker(int m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// Byte 0, the sample precision, is skipped. A later frame header overwrites an earlier one.
void parse_frame(int marker, const std::vector<uint8_t>& b, jpeg_survey& out) {
  if (b.size() < 6) {
    out.problem = "short frame header";
    return;
  }
  out.frame_marker = marker;
  out.height = static_cast<uint32_t>(b[1] << 8 | b[2]);
  out.width = static_cast<uint32_t>(b[3] << 8 | b[4]);
  out.component_count = b[5];
}

// A segment may hold several tables: an index byte, 16 counts, then as many symbols as the counts
// add up to.
void parse_huffman(const std::vector<uint8_t>& b, jpeg_survey& out) {
  size_t at = 0;
  while (at + 17 <= b.size()) {
    int index = b[at];
    if ((index >> 4) > 1 || (index & 15) > 3) {
      out.problem = "bad Huffman table index " + std::to_string(index);
      return;
    }
    size_t count = 0;
    for (size_t i = 1; i <= 16; i++) count += b[at + i];
    out.huff_tables.push_back(index);
    at += 17 + count;
  }
  // Cut-off symbols push the position past the end, and a leftover under 17 bytes leaves it short;
  // both fail here.
  if (at != b.size()) out.problem = "malformed Huffman table segment";
}

void parse_quant(const std::vector<uint8_t>& b, jpeg_survey& out) {
  size_t at = 0;
  while (at < b.size()) {
    int precision = b[at] >> 4, slot = b[at] & 15;
    if (slot > 3) {
      out.problem = "bad quantization table index " + std::to_string(slot);
      return;
    }
    out.quant_tables.push_back(slot + 16 * (precision != 0 ? 1 : 0));
    // Two 8-bit tables take 2 x 65 = 130 bytes, a 16-bit one 129.
    at += 1 + (precision != 0 ? 128 : 64);
  }
  if (at != b.size()) out.problem = "malformed quantization table segment";
}

bool parse_scan(const std::vector<uint8_t>& b, jpeg_survey& out) {
  // This exact size keeps every index below in range: three components need 10 bytes, and the last
  // three are read at 7, 8 and 9.
  if (b.empty() || b.size() != 4 + 2 * size_t{b[0]}) {
    out.problem = "malformed scan header";
    return false;
  }
  survey_scan scan;
  for (size_t i = 0; i < b[0]; i++) scan.component_ids.push_back(b[1 + 2 * i]);
  size_t at = 1 + 2 * size_t{b[0]};
  scan.Ss = b[at];
  scan.Se = b[at + 1];
  scan.Ah = b[at + 2] >> 4;
  scan.Al = b[at + 2] & 15;
  out.scans.push_back(scan);
  return true;
}

// What the walk's callbacks share.
struct survey_walk {
  survey_input& in;
  long scan_limit;
  jpeg_survey& out;
  std::vector<uint8_t> body;
};

int walk_next_byte(void* context) { return next_byte(static_cast<survey_walk*>(context)->in); }

int walk_visit(void* context, int marker, size_t length) {
  survey_walk& walk = *static_cast<survey_walk*>(context);
  jpeg_survey& out = walk.out;
  const std::vector<uint8_t>& body = walk.body;
  // Data ending inside a segment sets no problem; reached_end just stays false, which describe_one
  // reports as a file cut short.
  if (!read_segment(walk.in, length, walk.body)) return TESSERA_WALK_STOP;
  if (is_frame_marker(marker)) {
    parse_frame(marker, body, out);
  } else if (marker == 0xC4) {
    parse_huffman(body, out);
  } else if (marker == 0xDB) {
    parse_quant(body, out);
  } else if (marker == 0xDD && body.size() >= 2) {
    out.restart_interval = static_cast<uint32_t>(body[0] << 8 | body[1]);
  } else if (marker == 0xDA) {
    if (!parse_scan(body, out)) return TESSERA_WALK_STOP;
    // The scan that exceeds the limit is already stored: a limit of 5 stops with 6 scans. Zero
    // means no limit.
    if (walk.scan_limit > 0 && static_cast<long>(out.scans.size()) > walk.scan_limit)
      return TESSERA_WALK_STOP;
    return TESSERA_WALK_SCAN_DATA;
  }
  return out.problem.empty() ? TESSERA_WALK_NEXT_SEGMENT : TESSERA_WALK_STOP;
}

}  // namespace

// Results are appended to `out`. With in_scan true the walk starts inside scan data, as after a
// header has been read.
void survey_markers(survey_input& in, bool in_scan, long scan_limit, jpeg_survey& out) {
  survey_walk walk{in, scan_limit, out, {}};
  const int result = tessera_walk_markers(walk_next_byte, walk_visit, &walk, in_scan ? 1 : 0);
  if (result == TESSERA_WALK_NOT_JPEG) out.problem = "not a JPEG file";
  if (result == TESSERA_WALK_BAD_LENGTH) out.problem = "marker segment with a bad length";
  if (result == TESSERA_WALK_REACHED_EOI) out.reached_end = true;
}

}  // namespace tessera_tool
