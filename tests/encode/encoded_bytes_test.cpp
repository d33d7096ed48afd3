// Encoded bytes pinned for every option set of the encoder (processes,
// qualities, samplings, restarts, smoothing, DCT methods, color spaces,
// markers, the one-call functions): a change to a single encoded byte is a
// visible decision, never a side effect of speed or tidying work. The
// digests were taken from the encoder as it stood when its output was
// cross-checked (compress_roundtrip_test: stb_image decodes it, at the size
// and quality of an independent encoder's); CI runs this test at every
// kernel level (TESSERA_SIMD=none, sse2, and the machine's best). A deliberate
// change of encoded output must update them (TESSERA_PRINT_DIGESTS=1 prints
// the table).
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/encode_harness.h"

namespace {

using tessera_test::compress_image;
using tessera_test::encode_options;
using tessera_test::pixel_image;

// FNV-1a over the size and every byte.
uint64_t digest(const std::vector<uint8_t>& bytes) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint64_t byte) {
    // Masking here lets the caller pass a shifted size as it is.
    h ^= byte & 0xFF;
    h *= 1099511628211ull;
  };
  // The size goes in first as eight bytes, lowest first, whatever the byte order of the machine:
  // 300 is mixed as 0x2C, 0x01 and six zeros.
  for (int s = 0; s < 64; s += 8) mix(uint64_t{bytes.size()} >> s);
  for (uint8_t b : bytes) mix(b);
  return h;
}

// The input, in integer arithmetic only (so that it is the same on every
// platform): gradients, a hard-edged block, a fine checkerboard and noise,
// `channels` bytes a pixel (B,G,R,X for RGB; C,M,Y,K for CMYK).
pixel_image card(uint32_t width, uint32_t height, int channels) {
  pixel_image img{width, height, channels,
                  std::vector<uint8_t>(size_t(width) * height * size_t(channels))};
  // The fixed seed restarts with each call, so equal arguments give equal bytes. The color and
  // CMYK cards of cases() are therefore the same data, and their encodings differ through the
  // options alone.
  uint32_t state = 12345;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = img.row(y) + size_t(x) * size_t(channels);
      for (int c = 0; c < channels; ++c) {
        // Unsigned arithmetic wraps modulo 2^32 by definition. The state steps once per channel of
        // each pixel, so reordering these loops would change the input and with it the digests.
        state = state * 1664525u + 1013904223u;
        // Channel 0 ramps across and channel 1 down, from 0 to 255; a side of one pixel divides by
        // 1 instead of 0. Further channels run diagonally in steps of 3 and wrap: x + y = 85 gives
        // 255, 86 gives 2.
        int v = c == 0   ? int(x * 255 / (width > 1 ? width - 1 : 1))
                : c == 1 ? int(y * 255 / (height > 1 ? height - 1 : 1))
                         : int((x + y) * 3 % 256);
        // On a 93x61 card the block covers columns 32 to 45 and rows 16 to 44, with 240, 180, 120
        // and 60 in channels 0 to 3. On a card one pixel wide both column bounds are 0 and no
        // block appears.
        if (x > width / 3 && x < width / 2 && y > height / 4 && y < height * 3 / 4)
          v = 240 - 60 * c;
        // At 93x61 the checkerboard covers columns 63 to 92 and rows 0 to 19, to the right of the
        // block.
        if (x > width * 2 / 3 && y < height / 3 && ((x ^ y) & 1)) v = 255 - v;
        // The top four bits of the state give noise from -8 to 7. It can push a value outside
        // 0..255, hence the clamp that follows.
        v += int(state >> 28) - 8;
        p[c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  return img;
}

// R,G,B packed, from a B,G,R,X card, for the one-call functions.
std::vector<uint8_t> packed_rgb(const pixel_image& bgrx) {
  std::vector<uint8_t> out;
  // Needs four bytes a pixel: i steps from pixel to pixel and the X byte at i + 3 is dropped.
  for (size_t i = 0; i < bgrx.pixels.size(); i += 4)
    out.insert(out.end(), {bgrx.pixels[i + 2], bgrx.pixels[i + 1], bgrx.pixels[i]});
  return out;
}

// The one-call settings of a case: quality, subsampling, progressive, optimize.
struct one_call_settings {
  // Zero for quality and subsampling must mean the default: "one-call defaults" passes zeros and
  // has to match the q75 4:2:0 bytes. Otherwise subsampling is spelled 444, 422 or 420.
  int quality, subsampling, progressive, optimize;
};

std::vector<uint8_t> one_call(const pixel_image& img, int format, one_call_settings settings,
                              const std::vector<uint8_t>& icc = {}) {
  // TESSERA_RGB input is repacked to three bytes a pixel; for the other formats used here the card
  // already has the right layout.
  const std::vector<uint8_t> pixels = format == TESSERA_RGB ? packed_rgb(img) : img.pixels;
  tessera_encode_options o = TESSERA_ENCODE_OPTIONS_INIT;
  o.quality = settings.quality;
  o.subsampling = settings.subsampling;
  o.progressive = settings.progressive;
  o.optimize = settings.optimize;
  o.icc_profile = icc.empty() ? nullptr : icc.data();
  o.icc_profile_size = icc.size();
  uint8_t* jpeg = nullptr;
  size_t size = 0;
  char message[JPEG_MESSAGE_LENGTH];
  const int code = tessera_encode(pixels.data(), img.width, img.height, 0, format, &o, &jpeg,
                                  &size, message, sizeof(message));
  // ASSERT_EQ cannot be used in a function that returns a value, so a failure is recorded and the
  // code runs on. As jpeg and size start as null and 0, a call that leaves them untouched yields
  // an empty vector.
  EXPECT_EQ(code, 0) << message;
  std::vector<uint8_t> out(jpeg, jpeg + size);
  tessera_free(jpeg);
  return out;
}

// Applies one change to default options and returns the result, so each case spells out just what
// it varies.
encode_options with(const std::function<void(encode_options&)>& change) {
  encode_options o;
  change(o);
  return o;
}

struct encode_case {
  std::string name;
  // Run by the test, not while the list is built, so it must own whatever it needs.
  std::function<std::vector<uint8_t>()> encode;
  // The case whose bytes these must be (the one-call functions are the full
  // API with its defaults); otherwise the bytes differ from every other case.
  const char* same_as = nullptr;
};

// The order matters: a case with same_as must come after the case it names, because the test
// compares it with a digest already recorded.
std::vector<encode_case> cases() {
  const pixel_image color = card(93, 61, 4);
  const pixel_image gray = card(93, 61, 1);
  const pixel_image cmyk = card(93, 61, 4);
  // The inner lambda captures copies, since the cards are locals of cases() and are gone by the
  // time the test encodes.
  auto full = [](const pixel_image& img, encode_options o) {
    return [img, o] { return compress_image(img, o); };
  };
  // Capturing by reference is enough here, because with() calls the lambda before it returns.
  auto gray_options = [](const std::function<void(encode_options&)>& change) {
    return with([&](encode_options& o) {
      o.input_space = CS_GRAY;
      o.file_space = CS_GRAY;
      change(o);
    });
  };
  auto cmyk_options = [](color_space file) {
    return with([file](encode_options& o) {
      o.input_space = CS_CMYK;
      o.file_space = file;
    });
  };
  std::vector<encode_case> all = {
      {"baseline q75 4:2:0", full(color, {})},
      {"q1", full(color, with([](encode_options& o) { o.quality = 1; }))},
      {"q10", full(color, with([](encode_options& o) { o.quality = 10; }))},
      {"q10 16-bit tables", full(color, with([](encode_options& o) {
                                  o.quality = 10;
                                  // Must give other bytes than "q10", which has the same quality;
                                  // that shows the flag reaches the encoder.
                                  o.force_baseline = false;
                                }))},
      {"q50", full(color, with([](encode_options& o) { o.quality = 50; }))},
      {"q90", full(color, with([](encode_options& o) { o.quality = 90; }))},
      {"q100", full(color, with([](encode_options& o) { o.quality = 100; }))},
      {"4:4:4", full(color, with([](encode_options& o) { o.h0 = o.v0 = 1; }))},
      {"4:2:2", full(color, with([](encode_options& o) { o.v0 = 1; }))},
      {"4:4:0", full(color, with([](encode_options& o) { o.h0 = 1; }))},
      {"4:1:1", full(color, with([](encode_options& o) {
                      // Both factors are set because the default is 2 by 2. That is why 4:2:2
                      // above changes v0 alone and 4:4:0 changes h0 alone.
                      o.h0 = 4;
                      o.v0 = 1;
                    }))},
      {"optimize", full(color, with([](encode_options& o) { o.optimize = true; }))},
      {"progressive", full(color, with([](encode_options& o) { o.progressive = true; }))},
      {"progressive 4:4:4 q90", full(color, with([](encode_options& o) {
                                       // "one-call q90 4:4:4 progressive optimize" names this case
                                       // in same_as, so a change to these options must be made
                                       // there too.
                                       o.progressive = true;
                                       o.h0 = o.v0 = 1;
                                       o.quality = 90;
                                     }))},
      {"progressive restart 3 MCUs", full(color, with([](encode_options& o) {
                                            o.progressive = true;
                                            o.restart_interval = 3;
                                          }))},
      {"restart 5 MCUs", full(color, with([](encode_options& o) { o.restart_interval = 5; }))},
      {"restart 2 rows", full(color, with([](encode_options& o) { o.restart_rows = 2; }))},
      {"optimize restart 7 MCUs", full(color, with([](encode_options& o) {
                                         o.optimize = true;
                                         o.restart_interval = 7;
                                       }))},
      {"smoothing 40", full(color, with([](encode_options& o) { o.smoothing = 40; }))},
      {"dct fast", full(color, with([](encode_options& o) { o.dct = DCT_FAST_INT; }))},
      {"dct float", full(color, with([](encode_options& o) { o.dct = DCT_FLOAT; }))},
      {"ycc input", full(card(93, 61, 3), with([](encode_options& o) { o.input_space = CS_YCC; }))},
      {"color to grayscale file", full(color, with([](encode_options& o) { o.file_space = CS_GRAY; }))},
      {"grayscale", full(gray, gray_options([](encode_options&) {}))},
      {"grayscale q95 optimize", full(gray, gray_options([](encode_options& o) {
                                        o.quality = 95;
                                        o.optimize = true;
                                      }))},
      {"grayscale progressive", full(gray, gray_options([](encode_options& o) {
                                       o.progressive = true;
                                     }))},
      {"grayscale smoothing restart", full(gray, gray_options([](encode_options& o) {
                                             o.smoothing = 60;
                                             o.restart_interval = 4;
                                           }))},
      {"cmyk", full(cmyk, cmyk_options(CS_CMYK))},
      {"cmyk to ycck", full(cmyk, cmyk_options(CS_YCCK))},
      {"comment and app marker", full(color, with([](encode_options& o) {
                                        o.after_start = [](jpeg_compressor* obj) {
                                          const uint8_t text[] = "pinned";
                                          // The size leaves out the string's terminating zero; the
                                          // app array below has none and is written whole.
                                          jpeg_write_marker(obj, 0xFE, text, sizeof(text) - 1);
                                          const uint8_t app[] = {'T', 'S', 0, 1, 2, 3};
                                          jpeg_write_marker(obj, 0xEB, app, sizeof(app));
                                        };
                                      }))},
      {"1x1", full(card(1, 1, 4), {})},
      {"1x37 progressive", full(card(1, 37, 4), with([](encode_options& o) { o.progressive = true; }))},
      {"one-call defaults", [color] { return one_call(color, TESSERA_RGB, {0, 0, 0, 0}); },
       "baseline q75 4:2:0"},
      {"one-call q90 4:4:4 progressive optimize",
       [color] { return one_call(color, TESSERA_RGB, {90, 444, 1, 1}); },
       "progressive 4:4:4 q90"},  // progressive tables are always optimal
      {"one-call 4:2:2 optimize", [color] { return one_call(color, TESSERA_RGB, {60, 422, 0, 1}); }},
      {"one-call bgra", [color] { return one_call(color, TESSERA_BGRA, {80, 420, 0, 0}); }},
      {"one-call gray", [gray] { return one_call(gray, TESSERA_GRAY, {75, 0, 1, 0}); },
       "grayscale progressive"},
      {"one-call icc profile",
       [color] {
         // A JPEG marker segment has a 16-bit length, so 70000 bytes cannot fit in one and the
         // profile has to be split.
         std::vector<uint8_t> icc(70000);
         // i * 31 alone repeats every 256 bytes; i >> 9 adds one more every 512, so byte 0 is 0
         // and byte 512 is 1. Chunks written in the wrong order would then show in the digest.
         for (size_t i = 0; i < icc.size(); ++i) icc[i] = uint8_t(i * 31 + (i >> 9));
         return one_call(color, TESSERA_RGB, {75, 420, 0, 0}, icc);
       }},
  };
  return all;
}

// "option set" -> digest of the encoded bytes.
const std::map<std::string, uint64_t>& pinned() {
  // One static map serves every call, so the iterators the test takes from separate pinned() calls
  // can be compared. Cases with same_as repeat the digest of the case they name, and both entries
  // have to change together.
  static const std::map<std::string, uint64_t> table = {
      {"baseline q75 4:2:0", 0xc7216f054de0388cull},
      {"q1", 0x59dff94bc60a38cbull},
      {"q10", 0xcb95296a453654d8ull},
      {"q10 16-bit tables", 0x16124bdb6fed38ccull},
      {"q50", 0xf86eb1a51b534a2full},
      {"q90", 0xa81918f1a1106c6bull},
      {"q100", 0xe30da25edd34c851ull},
      {"4:4:4", 0xdbbeb3731ff8ccd7ull},
      {"4:2:2", 0x99fded11a785e4a4ull},
      {"4:4:0", 0x08204a585185e212ull},
      {"4:1:1", 0x8836ce914d4e4fd7ull},
      {"optimize", 0xed46ce1e427a6173ull},
      {"progressive", 0xa9d6a2789f1e51cfull},
      {"progressive 4:4:4 q90", 0x3bfa14f585de53a0ull},
      {"progressive restart 3 MCUs", 0xedda475cd2ea951cull},
      {"restart 5 MCUs", 0xc1c7ed21027cd751ull},
      {"restart 2 rows", 0xa2fcf0c2ea1a99ecull},
      {"optimize restart 7 MCUs", 0x7a8d2ca919248f3bull},
      {"smoothing 40", 0x69012feb8d738f14ull},
      {"dct fast", 0xd05c38ac0b641f48ull},
      {"dct float", 0xd6f2df641a502408ull},
      {"ycc input", 0x62771b61fd42c0f9ull},
      {"color to grayscale file", 0x0c39424175108924ull},
      {"grayscale", 0x3f34c76d4d649143ull},
      {"grayscale q95 optimize", 0x66763f4eb8742876ull},
      {"grayscale progressive", 0x96e75e58a47a8baeull},
      {"grayscale smoothing restart", 0x7be34b480a877338ull},
      {"cmyk", 0x9880f68096909e30ull},
      {"cmyk to ycck", 0xd1d6b3a58c88860dull},
      {"comment and app marker", 0x33bd08fd1a0fef3cull},
      {"1x1", 0x64023390cbeb3d88ull},
      {"1x37 progressive", 0xd33eb64223f6085dull},
      {"one-call defaults", 0xc7216f054de0388cull},
      {"one-call q90 4:4:4 progressive optimize", 0x3bfa14f585de53a0ull},
      {"one-call 4:2:2 optimize", 0xd22f31db3bd7c172ull},
      {"one-call bgra", 0x77b158837cde2260ull},
      {"one-call gray", 0x96e75e58a47a8baeull},
      {"one-call icc profile", 0x528708a803e1e228ull},
  };
  return table;
}

TEST(EncodedBytes, EveryOptionSetEncodesToItsPinnedBytes) {
  // The presence of the variable is what counts, so an empty value also turns printing on.
  const bool print = std::getenv("TESSERA_PRINT_DIGESTS") != nullptr;
  std::map<std::string, uint64_t> digests;
  std::map<uint64_t, std::string> seen;
  for (const encode_case& c : cases()) {
    const uint64_t got = digest(c.encode());
    // Names are the keys of the pinned table and of same_as, so a repeated one would hide a case.
    ASSERT_TRUE(digests.emplace(c.name, got).second) << "two cases named " << c.name;
    if (print) {
      // Prints a line ready to paste into pinned(); the width of 16 keeps leading zeros, as in the
      // 4:4:0 entry.
      std::printf("      {\"%s\", 0x%016" PRIx64 "ull},\n", c.name.c_str(), got);
      continue;
    }
    if (c.same_as != nullptr) {
      // Checked first because operator[] on a missing name would insert a zero digest and upset
      // the size comparison at the end.
      ASSERT_EQ(digests.count(c.same_as), 1u) << c.name << ": no earlier case " << c.same_as;
      EXPECT_EQ(got, digests[c.same_as]) << c.name << " differs from " << c.same_as;
    } else {
      // An option set that gives the bytes of another did not take effect.
      const auto twin = seen.emplace(got, c.name);
      // Cases with same_as never enter seen, so intended twins are not reported. When emplace
      // fails, twin.first points at the earlier case.
      EXPECT_TRUE(twin.second) << c.name << " encodes to the bytes of " << twin.first->second;
    }
    const auto it = pinned().find(c.name);
    // Fatal, because the next line dereferences the iterator.
    ASSERT_NE(it, pinned().end()) << "no pinned digest for " << c.name;
    EXPECT_EQ(got, it->second) << c.name << " encodes to different bytes";
  }
  if (!print) {
    // Names are unique and each was found in the table, so a difference in size means leftover
    // table entries.
    EXPECT_EQ(digests.size(), pinned().size()) << "pinned digests of option sets no longer tested";
  }
}

}  // namespace
