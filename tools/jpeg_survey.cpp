// The marker walk behind tessera info and the tool's limit checks.
#include "jpeg_survey.h"

namespace tessera_tool {
namespace {

// Bytes and marker codes lie in 0..255, so -1 cannot be mistaken for either. The reading functions
// pass it up unchanged and survey_markers ends its walk on it.
constexpr int kEnd = -1;

// Uses up the buffered bytes before touching the stream, so callers see one sequence. Without a
// stream, the end of the buffer is the end of the data.
int next_byte(survey_input& in) {
  if (in.left > 0) {
    in.left--;
    return *in.next++;
  }
  if (in.file == nullptr) return kEnd;
  int c = std::getc(in.file);
  return c == EOF ? kEnd : c;
}

// The segment's bytes after its length field; false when the data ends first.
bool read_segment(survey_input& in, size_t length, std::vector<uint8_t>& body) {
  // The caller reuses one buffer for all segments. After a false return its tail holds no segment
  // data, so it must not be parsed.
  body.resize(length);
  for (size_t i = 0; i < length; i++) {
    int c = next_byte(in);
    if (c == kEnd) return false;
    body[i] = static_cast<uint8_t>(c);
  }
  return true;
}

// Skips entropy-coded data: returns the code of the first marker that is not
// a stuffed zero, a restart marker or fill, or kEnd.
int skip_entropy_data(survey_input& in) {
  int c = next_byte(in);
  for (;;) {
    while (c != 0xFF) {
      if (c == kEnd) return kEnd;
      c = next_byte(in);
    }
    do c = next_byte(in);
    while (c == 0xFF);
    if (c == kEnd) return kEnd;
    // FF 00 stands for a data byte FF and FF D3 is a restart marker, so both lead back into the
    // loop; FF DA returns 0xDA.
    if (c != 0 && (c < 0xD0 || c > 0xD7)) return c;
    c = next_byte(in);
  }
}

// The next marker between segments, tolerating stray bytes before it.
int next_marker(survey_input& in) {
  int c = next_byte(in);
  while (c != 0xFF) {
    if (c == kEnd) return kEnd;
    c = next_byte(in);
  }
  // Several FF bytes may precede a code: FF FF DB gives 0xDB.
  do c = next_byte(in);
  while (c == 0xFF);
  return c;
}

bool is_frame_marker(int m) {
  // C4, C8 and CC fall inside the range but do not start a frame; C4 holds Huffman tables.
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

void parse_frame(int marker, const std::vector<uint8_t>& b, jpeg_survey& out) {
  // The header starts with one precision byte (skipped here), two bytes each of height and width,
  // and the component count, so six bytes must exist before indexing.
  if (b.size() < 6) {
    out.problem = "short frame header";
    return;
  }
  out.frame_marker = marker;
  out.height = static_cast<uint32_t>(b[1] << 8 | b[2]);
  out.width = static_cast<uint32_t>(b[3] << 8 | b[4]);
  out.component_count = b[5];
}

void parse_huffman(const std::vector<uint8_t>& b, jpeg_survey& out) {
  size_t at = 0;
  while (at + 17 <= b.size()) {
    int index = b[at];
    size_t count = 0;
    // Sixteen counts, one per code length, say how many symbol bytes follow. If they add up to 12,
    // the next table starts 29 bytes on; symbols running past the end make the final size check
    // fail.
    for (size_t i = 1; i <= 16; i++) count += b[at + i];
    out.huff_tables.push_back(index);
    at += 17 + count;
  }
  if (at != b.size()) out.problem = "malformed Huffman table segment";
}

void parse_quant(const std::vector<uint8_t>& b, jpeg_survey& out) {
  size_t at = 0;
  while (at < b.size()) {
    int precision = b[at] >> 4, slot = b[at] & 15;
    // A first byte of 0x11 means 16-bit entries in slot 1: it is recorded as 17 and takes 129
    // bytes in all.
    out.quant_tables.push_back(slot + 16 * (precision != 0 ? 1 : 0));
    at += 1 + (precision != 0 ? 128 : 64);
  }
  if (at != b.size()) out.problem = "malformed quantization table segment";
}

bool parse_scan(const std::vector<uint8_t>& b, jpeg_survey& out) {
  // One count byte, two bytes per component and three parameter bytes: three components need
  // exactly 10. The indexing below relies on this check.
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

}  // namespace

void survey_markers(survey_input& in, bool in_scan, long scan_limit, jpeg_survey& out) {
  std::vector<uint8_t> body;
  if (!in_scan) {
    if (next_byte(in) != 0xFF || next_byte(in) != 0xD8) {
      out.problem = "not a JPEG file";
      return;
    }
  }
  for (;;) {
    int marker = in_scan ? skip_entropy_data(in) : next_marker(in);
    in_scan = false;
    // Data that ends early leaves problem empty and reached_end false, which is how a caller can
    // recognize it.
    if (marker == kEnd) return;
    if (marker == 0xD9) {
      out.reached_end = true;
      return;
    }
    // These markers have no length field; reading one would swallow the bytes of the next marker.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    int high = next_byte(in), low = next_byte(in);
    if (low == kEnd) return;
    size_t length = static_cast<size_t>(high << 8 | low);
    // The length counts its own two bytes, so 2 means an empty body, and 0 or 1 would wrap around
    // in the subtraction below.
    if (length < 2) {
      out.problem = "marker segment with a bad length";
      return;
    }
    if (!read_segment(in, length - 2, body)) return;
    if (is_frame_marker(marker)) {
      parse_frame(marker, body, out);
    } else if (marker == 0xC4) {
      parse_huffman(body, out);
    } else if (marker == 0xDB) {
      parse_quant(body, out);
    } else if (marker == 0xDD && body.size() >= 2) {
      out.restart_interval = static_cast<uint32_t>(body[0] << 8 | body[1]);
    } else if (marker == 0xDA) {
      if (!parse_scan(body, out)) return;
      // Stopping one scan past the limit lets the caller tell "over" from "at": with a limit of
      // 1000 the list ends at 1001 entries.
      if (scan_limit > 0 && static_cast<long>(out.scans.size()) > scan_limit) return;
      in_scan = true;
    }
    if (!out.problem.empty()) return;
  }
}

}  // namespace tessera_tool
