// libFuzzer target: the one-call functions on hostile bytes. The last byte
// picks the format and scale, the one before it the encoding options; the
// rest is the datastream (so any JPEG file is a seed that decodes: its EOI
// becomes the options, and a datastream cut short there still decodes). It is
// read with tessera_info and tessera_decode_ex (under a small pixel limit, so
// that a tiny file cannot ask for minutes), and a decoded image is encoded
// again, with its ICC profile, and decoded back, which must give the same
// size and profile. Every result is checked for the promises of the
// interface: a code and a text on failure and nothing handed out, a packed
// image on success; everything handed out is freed.
//   build/fuzz/fuzz/one_call_fuzzer new_inputs/ tests/data/corpus/jpeg tests/data/crashers
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tessera/tessera.h"

namespace {

constexpr uint64_t kMaxPixels = 4u << 20;
constexpr int kFormats[] = {TESSERA_GRAY, TESSERA_RGB, TESSERA_RGBA, TESSERA_BGRA};
constexpr int kBytes[] = {1, 3, 4, 4};

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t pick = data[size - 1];
  const uint8_t encoding = data[size - 2];
  size -= 2;
  char message[64];

  uint32_t width = 0, height = 0;
  int components = 0;
  const int info = tessera_info(data, size, &width, &height, &components, message, sizeof(message));
  require(info == 0 ? message[0] == '\0' && width > 0 && height > 0 && components > 0
                    : message[0] != '\0' && width == 0 && components == 0);

  const int f = pick & 3;
  tessera_decode_report report;
  tessera_decode_options options = TESSERA_DECODE_OPTIONS_INIT;
  options.format = kFormats[f];
  options.scale_denominator = 1 << ((pick >> 2) & 3);
  options.max_memory = 64u << 20;
  options.max_pixels = kMaxPixels;
  options.threads = 1 + ((pick >> 4) & 1);
  uint8_t* pixels = nullptr;
  const int decoded = tessera_decode_ex(data, size, &options, &pixels, &width, &height, &report,
                                        message, sizeof(message));
  if (decoded != 0) {
    require(pixels == nullptr && width == 0 && height == 0 && message[0] != '\0');
    require(report.icc_profile == nullptr && report.icc_profile_size == 0);
    return 0;
  }
  require(pixels != nullptr && width > 0 && height > 0 && message[0] == '\0' && info == 0);
  require(report.warnings >= 0 && (report.warnings == 0) == (report.first_warning == 0));
  const size_t row = size_t(width) * size_t(kBytes[f]);
  if (kBytes[f] == 4)
    for (size_t i = 3; i < row * height; i += 4) require(pixels[i] == 255);

  require((report.icc_profile == nullptr) == (report.icc_profile_size == 0));

  // The decoded image goes round once more through the encoder.
  const int subsampling[] = {444, 422, 420, 0};
  tessera_encode_options encode = TESSERA_ENCODE_OPTIONS_INIT;
  encode.quality = 1 + encoding % 100;
  encode.subsampling = subsampling[(encoding >> 5) & 3];
  encode.progressive = (encoding >> 7) & 1;
  encode.optimize = (encoding >> 6) & 1;
  encode.threads = 1 + ((pick >> 5) & 1);
  uint8_t* jpeg = nullptr;
  size_t jpeg_size = 0;
  const int encoded =
      tessera_encode_ex(pixels, width, height, row, kFormats[f], &encode, report.icc_profile,
                        report.icc_profile_size, &jpeg, &jpeg_size, message, sizeof(message));
  require(encoded == 0 && jpeg != nullptr && jpeg_size > 0);
  uint8_t* again = nullptr;
  uint32_t width2 = 0, height2 = 0;
  tessera_decode_report report2;
  tessera_decode_options plain = TESSERA_DECODE_OPTIONS_INIT;
  plain.format = kFormats[f];
  plain.threads = 1;
  plain.report = &report2;
  require(tessera_decode(jpeg, jpeg_size, &plain, &again, &width2, &height2, message,
                         sizeof(message)) == 0);
  require(width2 == width && height2 == height && report2.warnings == 0);
  require(report2.icc_profile_size == report.icc_profile_size &&
          (report.icc_profile_size == 0 ||
           std::memcmp(report2.icc_profile, report.icc_profile, report.icc_profile_size) == 0));
  tessera_free(report2.icc_profile);
  tessera_free(again);
  tessera_free(jpeg);
  tessera_free(report.icc_profile);
  tessera_free(pixels);
  return 0;
}
