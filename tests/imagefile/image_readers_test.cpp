// Image-file readers: pixels of every supported PPM/PGM, BMP and Targa
// variant, and clean failures on truncated and malformed files.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "frame/errors.h"
#include "frame/lifecycle.h"
#include "imagefile/bmp_format.h"
#include "imagefile/gif_format.h"
#include "imagefile/image_io.h"
#include "imagefile/ppm_format.h"
#include "imagefile/targa_format.h"
#include "support/test_errors.h"

// The image-file code names a few of the library's message codes without
// its internal header; they must be the table's.
static_assert(tessera::kLibraryWriteFailed == int32_t(tessera::msg::file_write_error));
static_assert(tessera::kLibraryTraceFrame == int32_t(tessera::msg::trace_sof));
static_assert(tessera::kLibraryTraceScan == int32_t(tessera::msg::trace_sos));
static_assert(tessera::kLibraryMemoryLimit == int32_t(tessera::msg::memory_limit_exceeded));
static_assert(tessera::kLibraryWorkLimit == int32_t(tessera::msg::work_limit_exceeded));

namespace {

using bytes = std::vector<uint8_t>;

// A 3x2 test picture in R, G, B.
constexpr uint8_t kPicture[2][3][3] = {
    {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}},
    {{10, 20, 30}, {128, 128, 128}, {250, 240, 230}},
};

// The builders below grow a file through these helpers, byte by byte and in file order, so the
// order of the calls is the layout of the file.
void append(bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
void le16(bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// Low half first, then high half, which gives four little-endian bytes: 2835 (0x0B13) becomes 13
// 0B 00 00. Larger shifts are not needed because le16 keeps only the low 16 bits of its argument.
void le32(bytes& b, uint32_t v) {
  le16(b, v & 0xFFFF);
  le16(b, v >> 16);
}

// Binary PPM with samples rescaled from 0..255 to 0..maxval, so the reader has to scale them back
// for the comparison with kPicture to hold.
bytes ppm_binary(int maxval) {
  bytes b;
  // The comment line sits between the magic and the size, so the header parser must skip it.
  append(b, "P6\n# made by the test\n3 2\n" + std::to_string(maxval) + "\n");
  for (auto& row : kPicture)
    for (auto& px : row)
      for (uint8_t v : px) {
        // Adding 127 rounds to the nearest step. With maxval 65535 a sample of 128 becomes 32896
        // (0x8080) and comes back exactly. With maxval 31, 20 becomes 2, which stands for about
        // 16.5, so that case can only be compared with a tolerance.
        uint32_t scaled = (v * static_cast<uint32_t>(maxval) + 127) / 255;
        // Above 255 a PPM sample takes two bytes, high byte first, unlike the little-endian BMP
        // and Targa fields.
        if (maxval > 255) b.push_back(static_cast<uint8_t>(scaled >> 8));
        b.push_back(static_cast<uint8_t>(scaled));
      }
  return b;
}

// Samples are decimal text separated by spaces. The whole header shares one line and its comment
// follows maxval, a different place from the one in ppm_binary.
bytes ppm_plain() {
  bytes b;
  append(b, "P3 3 2 255 # comment\n");
  for (auto& row : kPicture)
    for (auto& px : row)
      for (uint8_t v : px) append(b, std::to_string(v) + " ");
  return b;
}

// The green sample of each picture pixel serves as its gray value; expected_gray must make the
// same choice.
bytes pgm(bool plain) {
  bytes b;
  append(b, plain ? "P2\n3 2\n255\n" : "P5\n3 2\n255\n");
  for (auto& row : kPicture)
    for (auto& px : row) {
      if (plain) {
        append(b, std::to_string(px[1]) + "\n");
      } else {
        b.push_back(px[1]);
      }
    }
  return b;
}

// Palette for 8-bit files: entry i is picture pixel i (row-major).
bytes bmp(int bits, bool top_down, bool gray_palette = false) {
  bytes info;
  int palette_entries = bits == 8 ? 6 : 0;
  // BMP rows are padded to a multiple of four bytes. Three 24-bit pixels take 9 bytes and are
  // stored in 12, three 8-bit pixels take 3 and are stored in 4, and 32-bit rows need no padding.
  uint32_t stride = (3 * bits / 8 + 3) & ~3u;
  // The pixels follow the 14-byte file header, the 40-byte info header and a palette of four bytes
  // per entry: offset 78 for the 8-bit file, 54 for the others. MalformedFilesAreRejected patches
  // bytes by these positions.
  uint32_t offset = 14 + 40 + 4 * palette_entries;
  bytes b;
  append(b, "BM");
  le32(b, offset + stride * 2);
  le32(b, 0);
  le32(b, offset);
  le32(b, 40);
  le32(b, 3);
  // A negative height marks a file whose rows are stored top row first; -2 is written as its two's
  // complement, 0xFFFFFFFE.
  le32(b, top_down ? static_cast<uint32_t>(-2) : 2u);
  le16(b, 1);
  le16(b, static_cast<uint32_t>(bits));
  le32(b, 0);
  le32(b, stride * 2);
  le32(b, 2835);
  le32(b, 2835);
  le32(b, static_cast<uint32_t>(palette_entries));
  le32(b, 0);
  for (int i = 0; i < palette_entries; i++) {
    const uint8_t* c = kPicture[i / 3][i % 3];
    uint8_t g = c[1];
    // Palette entries are stored blue, green, red, filler. Equal values in all three make every
    // entry gray, and the reader is then expected to report a one-channel image.
    b.push_back(gray_palette ? g : c[2]);
    b.push_back(gray_palette ? g : c[1]);
    b.push_back(gray_palette ? g : c[0]);
    b.push_back(0);
  }
  for (int r = 0; r < 2; r++) {
    // File row r holds picture row y. Bottom-up files store picture row 1 first, so the reader
    // must reverse the rows to return the same image.
    int y = top_down ? r : 1 - r;
    size_t start = b.size();
    for (int x = 0; x < 3; x++) {
      const uint8_t* c = kPicture[y][x];
      if (bits == 8) {
        // The pixel byte is its own row-major number, matching the palette order above: row 1,
        // column 0 is index 3.
        b.push_back(static_cast<uint8_t>(y * 3 + x));
      } else {
        b.push_back(c[2]);
        b.push_back(c[1]);
        b.push_back(c[0]);
        // A nonzero filler in the fourth byte, which carries no color.
        if (bits == 32) b.push_back(0xEE);
      }
    }
    while (b.size() - start < stride) b.push_back(0);
  }
  return b;
}

enum class tga_kind { truecolor24, truecolor16, rle24, gray, mapped };

bytes targa(tga_kind kind, bool top_down) {
  bytes b;
  bool mapped = kind == tga_kind::mapped;
  // Image types: 1 is color-mapped, 2 uncompressed true color, 3 gray and 10 run-length true
  // color. Both the 24-bit and the 16-bit true-color kinds use type 2 and differ only in the depth
  // byte.
  uint8_t type = kind == tga_kind::gray ? 3 : mapped ? 1 : kind == tga_kind::rle24 ? 10 : 2;
  int bits = kind == tga_kind::truecolor16 ? 16 : (kind == tga_kind::gray || mapped) ? 8 : 24;
  b.push_back(2);  // id length
  b.push_back(mapped ? 1 : 0);
  b.push_back(type);
  le16(b, 0);
  le16(b, mapped ? 6 : 0);
  b.push_back(mapped ? 24 : 0);
  le32(b, 0);
  le16(b, 3);
  le16(b, 2);
  b.push_back(static_cast<uint8_t>(bits));
  // Bit 0x20 of the descriptor says that the top row comes first; without it the rows run
  // bottom-up.
  b.push_back(top_down ? 0x20 : 0);
  // The two identification bytes announced in the first header byte. They push the color map or
  // the pixels from offset 18 to 20, so a reader that does not skip them gets every color wrong.
  b.push_back('i');
  b.push_back('d');
  if (mapped)
    for (int i = 0; i < 6; i++) {
      const uint8_t* c = kPicture[i / 3][i % 3];
      b.insert(b.end(), {c[2], c[1], c[0]});
    }
  // Pixels in the order the file stores them, as pointers into kPicture. Bottom-up files therefore
  // start with the picture's second row.
  std::vector<const uint8_t*> order;
  for (int r = 0; r < 2; r++)
    for (int x = 0; x < 3; x++) order.push_back(kPicture[top_down ? r : 1 - r][x]);
  if (kind == tga_kind::rle24) {
    // A literal packet of two pixels, then literal packets of one and
    // three pixels: the last one runs across the row boundary.
    b.push_back(1);
    // A packet's header byte is its pixel count minus one, with the top bit clear for literal
    // pixels: 1 announces two pixels, 0 one and 2 three.
    for (int i = 0; i < 2; i++) b.insert(b.end(), {order[i][2], order[i][1], order[i][0]});
    b.push_back(0);
    b.insert(b.end(), {order[2][2], order[2][1], order[2][0]});
    b.push_back(2);
    for (int i = 3; i < 6; i++) b.insert(b.end(), {order[i][2], order[i][1], order[i][0]});
    return b;
  }
  for (size_t i = 0; i < order.size(); i++) {
    const uint8_t* c = order[i];
    switch (kind) {
      case tga_kind::gray:
        b.push_back(c[1]);
        break;
      case tga_kind::mapped: {
        // Turns the position in the file back into a picture row, because the map is in picture
        // order. In a bottom-up file i = 0 gives row 1 and so index 3.
        int r = top_down ? static_cast<int>(i / 3) : 1 - static_cast<int>(i / 3);
        b.push_back(static_cast<uint8_t>(r * 3 + static_cast<int>(i % 3)));
        break;
      }
      case tga_kind::truecolor16:
        // Five bits per channel with red on top: (10, 20, 30) is reduced to 1, 2, 3 and packed as
        // 1091. The three dropped bits lose at most 7, which is the tolerance the TGA 16 case
        // allows.
        le16(b, static_cast<uint32_t>((c[0] >> 3) << 10 | (c[1] >> 3) << 5 | (c[2] >> 3)));
        break;
      // Only truecolor24 gets here, since rle24 has returned above.
      default:
        b.insert(b.end(), {c[2], c[1], c[0]});
    }
  }
  return b;
}

// RLE with a run packet holding all six pixels in one color.
bytes targa_run() {
  bytes b = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 2, 0, 24, 0x20};
  // The top bit marks a run and the low bits hold the count minus one, so 0x85 repeats the next
  // color six times. Rows are three pixels wide, so the run must carry over into the second row.
  b.push_back(0x80 | 5);
  b.insert(b.end(), {7, 8, 9});
  return b;
}

// One compressor object serves all the files of a test. Each read ends in jpeg_abort, on success
// as on failure, which is what lets the tables below run dozens of files in turn.
struct ImageReaders : testing::Test {
  tessera_test::test_error_handler errors;
  jpeg_compressor obj{};

  void SetUp() override {
    // The handler must be in place before init_object so that errors raised there have somewhere
    // to go.
    obj.error_handler = errors.get();
    tessera::install_image_messages(errors.get());
    ASSERT_TRUE(tessera::init_object(reinterpret_cast<jpeg_object_header*>(&obj), LIBRARY_VERSION,
                                     sizeof(obj), sizeof(obj), false));
    // Set by hand because the fixture does not go through jpeg_create_compress.
    obj.lifecycle_state = COMP_IDLE;
  }
  void TearDown() override { jpeg_destroy(reinterpret_cast<jpeg_object_header*>(&obj)); }

  using factory = tessera::image_reader* (*)(jpeg_compressor*, FILE*);

  // Reads the whole image; returns its rows back to back.
  bytes read_all(factory make, const bytes& file) {
    // The file goes through a real stream, since the reader factories take a FILE*. The stream
    // belongs to this function and is closed on both the normal and the error path.
    FILE* f = std::tmpfile();
    if (!file.empty()) std::fwrite(file.data(), 1, file.size(), f);
    std::rewind(f);
    bytes pixels;
    try {
      tessera::image_reader* reader = make(&obj, f);
      reader->start_input(&obj, reader);
      // Valid only after start_input, which fills in the size and channel count from the file
      // header.
      size_t row_bytes = size_t(obj.image_width) * size_t(obj.input_channels);
      for (uint32_t y = 0; y < obj.image_height;) {
        // A reader may deliver several rows per call, so the loop advances by the count returned.
        // It relies on that count being at least one. Rows are copied out before the next call,
        // which may refill the same buffer.
        uint32_t n = reader->get_pixel_rows(&obj, reader);
        for (uint32_t r = 0; r < n; r++)
          pixels.insert(pixels.end(), reader->buffer[r], reader->buffer[r] + row_bytes);
        y += n;
      }
      reader->finish_input(&obj, reader);
    } catch (...) {
      // Cleans up and rethrows unchanged, so that error_of still sees the original jpeg_error with
      // its code and text.
      std::fclose(f);
      jpeg_abort(reinterpret_cast<jpeg_object_header*>(&obj));
      throw;
    }
    std::fclose(f);
    // Releases what was allocated for this image and leaves the object ready for the next file.
    // The pixels are already copied, and the reader must not be used after this point.
    jpeg_abort(reinterpret_cast<jpeg_object_header*>(&obj));
    return pixels;
  }

  // The error code a file raises, or 0 when it reads completely.
  int error_of(factory make, const bytes& file) {
    // Only errors raised through the test handler become a code; any other exception reaches the
    // test. last_text is left alone when a file reads completely, so it describes the latest
    // failure, not necessarily the latest file.
    try {
      read_all(make, file);
    } catch (const tessera_test::jpeg_error& e) {
      last_text = e.what();
      return e.code;
    }
    return 0;
  }
  std::string last_text;
};

// Rows in the order the readers deliver color: blue, green, red and a fourth byte. The 0 only
// keeps the sizes equal, as the comparison skips that byte.
bytes expected_bgrx() {
  bytes out;
  for (auto& row : kPicture)
    for (auto& px : row) out.insert(out.end(), {px[2], px[1], px[0], 0});
  return out;
}

bytes expected_gray() {
  bytes out;
  for (auto& row : kPicture)
    for (auto& px : row) out.push_back(px[1]);
  return out;
}

TEST_F(ImageReaders, ReadsEveryVariant) {
  struct row {
    const char* name;
    factory make;
    bytes file;
    bool gray;
    int tolerance;
  } rows[] = {
      {"P6", tessera::create_ppm_reader, ppm_binary(255), false, 0},
      {"P6 maxval 65535", tessera::create_ppm_reader, ppm_binary(65535), false, 0},
      {"P6 maxval 1000", tessera::create_ppm_reader, ppm_binary(1000), false, 0},
      {"P6 maxval 31", tessera::create_ppm_reader, ppm_binary(31), false, 4},
      {"P3", tessera::create_ppm_reader, ppm_plain(), false, 0},
      {"P5", tessera::create_ppm_reader, pgm(false), true, 0},
      {"P2", tessera::create_ppm_reader, pgm(true), true, 0},
      {"BMP 24 bottom-up", tessera::create_bmp_reader, bmp(24, false), false, 0},
      {"BMP 32 top-down", tessera::create_bmp_reader, bmp(32, true), false, 0},
      {"BMP 8 palette", tessera::create_bmp_reader, bmp(8, false), false, 0},
      {"BMP 8 gray palette", tessera::create_bmp_reader, bmp(8, true, true), true, 0},
      {"TGA 24", tessera::create_targa_reader, targa(tga_kind::truecolor24, false), false, 0},
      {"TGA 24 top-down", tessera::create_targa_reader, targa(tga_kind::truecolor24, true), false,
       0},
      {"TGA 16", tessera::create_targa_reader, targa(tga_kind::truecolor16, false), false, 7},
      {"TGA RLE", tessera::create_targa_reader, targa(tga_kind::rle24, false), false, 0},
      {"TGA gray", tessera::create_targa_reader, targa(tga_kind::gray, true), true, 0},
      {"TGA mapped", tessera::create_targa_reader, targa(tga_kind::mapped, false), false, 0},
  };
  for (const row& r : rows) {
    bytes pixels = read_all(r.make, r.file);
    // These fields are read after read_all has aborted the object, so the checks depend on
    // jpeg_abort leaving the image description in place.
    EXPECT_EQ(obj.image_width, 3u) << r.name;
    EXPECT_EQ(obj.image_height, 2u) << r.name;
    EXPECT_EQ(obj.input_color_space, r.gray ? CS_GRAY : CS_RGB) << r.name;
    EXPECT_EQ(obj.input_channels, r.gray ? 1 : 4) << r.name;
    bytes expected = r.gray ? expected_gray() : expected_bgrx();
    ASSERT_EQ(pixels.size(), expected.size()) << r.name;
    for (size_t i = 0; i < pixels.size(); i++) {
      if (!r.gray && i % 4 == 3) continue;  // the unused fourth byte
      // A tolerance of 0 demands an exact match; only the variants that store fewer bits per
      // sample allow a difference.
      EXPECT_NEAR(pixels[i], expected[i], r.tolerance) << r.name << " byte " << i;
    }
  }
}

TEST_F(ImageReaders, RunLengthPacketsSpanRows) {
  bytes pixels = read_all(tessera::create_targa_reader, targa_run());
  // Six pixels of four bytes each.
  ASSERT_EQ(pixels.size(), 24u);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    EXPECT_EQ(pixels[i], 7);
    EXPECT_EQ(pixels[i + 1], 8);
    EXPECT_EQ(pixels[i + 2], 9);
  }
}

// Cuts each file at every possible length, including the empty file. The plain-text formats are
// left out because a cut there can still be a complete file: without its last space, or with 230
// shortened to 23, the final number remains valid.
TEST_F(ImageReaders, TruncatedFilesFailWithAMessage) {
  struct row {
    const char* name;
    factory make;
    bytes file;
  } rows[] = {
      {"P6", tessera::create_ppm_reader, ppm_binary(255)},
      {"P6 16-bit", tessera::create_ppm_reader, ppm_binary(65535)},
      {"P5", tessera::create_ppm_reader, pgm(false)},
      {"BMP 24", tessera::create_bmp_reader, bmp(24, false)},
      {"BMP 8", tessera::create_bmp_reader, bmp(8, false)},
      {"TGA 24", tessera::create_targa_reader, targa(tga_kind::truecolor24, false)},
      {"TGA RLE", tessera::create_targa_reader, targa(tga_kind::rle24, false)},
      {"TGA mapped", tessera::create_targa_reader, targa(tga_kind::mapped, false)},
  };
  for (const row& r : rows) {
    // The uncut file must read without error first, otherwise the failures below would prove
    // nothing about the cut.
    ASSERT_EQ(error_of(r.make, r.file), 0) << r.name;
    // BMP rows end in padding that a reader needs; every shorter prefix fails.
    for (size_t n = 0; n < r.file.size(); n++) {
      bytes cut(r.file.begin(), r.file.begin() + static_cast<long>(n));
      int code = error_of(r.make, cut);
      // Only the range is checked, because the message may depend on which part of the file is
      // missing. A code outside it would mean the failure did not come from the image readers' own
      // messages.
      EXPECT_GE(code, tessera::kFirstImageMessage) << r.name << " cut at " << n;
      EXPECT_LE(code, tessera::kLastImageMessage) << r.name << " cut at " << n;
    }
  }
  EXPECT_EQ(error_of(tessera::create_ppm_reader, bytes{'P', '6', ' ', '3'}),
            int(tessera::image_msg::image_premature_end));
  EXPECT_EQ(last_text, "Premature end of image file");
}

// Works on its own copy and overwrites bytes without changing the file's length. at() throws when
// an offset lies past the end, so a wrong offset in the table shows up at once.
bytes patched(bytes b, size_t at, std::initializer_list<uint8_t> values) {
  for (uint8_t v : values) b.at(at++) = v;
  return b;
}

bytes text_file(const std::string& s) {
  bytes b;
  append(b, s);
  return b;
}

// Most cases damage one field of a file that otherwise reads correctly, so the expected message
// can only come from that field. BMP patches hit the data offset at 10, header size at 14, width
// at 18, height at 22, planes at 26, depth at 28, compression at 30 and palette count at 46. Targa
// patches hit the map flag at 1, type at 2, map entry bits at 7, width at 12, height at 14, depth
// at 16 and descriptor at 17.
TEST_F(ImageReaders, MalformedFilesAreRejected) {
  using tessera::image_msg;
  struct row {
    const char* name;
    factory make;
    // Some values sit just past a limit: index 6 in a six-entry palette, sample 0x03E9 (1001) with
    // maxval 1000, and a palette count of 0x012C (300). The BMP height 0x80000000 is the one
    // negative 32-bit value that cannot be negated. The 0xFFDC in the huge cases is 65500, the
    // largest side accepted.
    bytes file;
    image_msg expected;
  } rows[] = {
      {"PPM magic", tessera::create_ppm_reader, text_file("Q6 1 1 255\n..."),
       image_msg::ppm_not_ppm},
      {"PPM P7", tessera::create_ppm_reader, text_file("P7 1 1 255\n..."), image_msg::ppm_not_ppm},
      {"PBM", tessera::create_ppm_reader, text_file("P4 1 1\n."), image_msg::ppm_bitmap},
      {"PPM maxval 0", tessera::create_ppm_reader, text_file("P6 1 1 0\n..."),
       image_msg::ppm_bad_maxval},
      {"PPM maxval 70000", tessera::create_ppm_reader, text_file("P6 1 1 70000\n......"),
       image_msg::ppm_bad_maxval},
      {"PPM zero width", tessera::create_ppm_reader, text_file("P6 0 1 255\n"),
       image_msg::image_empty},
      {"PPM huge", tessera::create_ppm_reader, text_file("P6 99999999999 1 255\n"),
       image_msg::image_too_large},
      {"PPM letters", tessera::create_ppm_reader, text_file("P6 1x 1 255\n..."),
       image_msg::ppm_bad_header},
      {"PPM sample above maxval", tessera::create_ppm_reader, text_file("P5 2 1 100\n\x10\xC8"),
       image_msg::ppm_out_of_range},
      {"PPM 16-bit above maxval", tessera::create_ppm_reader,
       text_file(std::string("P5 1 1 1000\n\x03\xE9", 14)), image_msg::ppm_out_of_range},
      {"P2 above maxval", tessera::create_ppm_reader, text_file("P2 1 1 15 16"),
       image_msg::ppm_out_of_range},
      {"BMP magic", tessera::create_bmp_reader, patched(bmp(24, false), 0, {'M', 'B'}),
       image_msg::bmp_not_bmp},
      {"BMP 16-bit", tessera::create_bmp_reader, patched(bmp(24, false), 28, {16}),
       image_msg::bmp_bad_depth},
      {"BMP RLE", tessera::create_bmp_reader, patched(bmp(8, false), 30, {1}),
       image_msg::bmp_compressed},
      {"BMP planes", tessera::create_bmp_reader, patched(bmp(24, false), 26, {2}),
       image_msg::bmp_bad_planes},
      {"BMP header size", tessera::create_bmp_reader, patched(bmp(24, false), 14, {20}),
       image_msg::bmp_bad_header},
      {"BMP colormap size", tessera::create_bmp_reader, patched(bmp(8, false), 46, {0x2C, 1}),
       image_msg::bmp_bad_colormap},
      {"BMP offset", tessera::create_bmp_reader, patched(bmp(8, false), 10, {20}),
       image_msg::bmp_bad_offset},
      {"BMP index", tessera::create_bmp_reader, patched(bmp(8, false), 54 + 24, {6}),
       image_msg::bad_color_index},
      {"BMP zero width", tessera::create_bmp_reader, patched(bmp(24, false), 18, {0}),
       image_msg::image_empty},
      {"BMP huge height", tessera::create_bmp_reader,
       patched(bmp(24, false), 22, {0x00, 0x00, 0x00, 0x80}), image_msg::image_too_large},
      {"TGA type 4", tessera::create_targa_reader, patched(targa(tga_kind::gray, false), 2, {4}),
       image_msg::tga_bad_type},
      {"TGA type 32", tessera::create_targa_reader, patched(targa(tga_kind::gray, false), 2, {32}),
       image_msg::tga_bad_type},
      {"TGA gray 16", tessera::create_targa_reader, patched(targa(tga_kind::gray, false), 16, {16}),
       image_msg::tga_bad_depth},
      {"TGA no map", tessera::create_targa_reader, patched(targa(tga_kind::mapped, false), 1, {0}),
       image_msg::tga_bad_colormap},
      {"TGA map bits", tessera::create_targa_reader,
       patched(targa(tga_kind::mapped, false), 7, {12}), image_msg::tga_bad_colormap},
      {"TGA index", tessera::create_targa_reader,
       patched(targa(tga_kind::mapped, false), 18 + 2 + 18, {9}), image_msg::bad_color_index},
      {"TGA interlaced", tessera::create_targa_reader,
       patched(targa(tga_kind::gray, false), 17, {0x40}), image_msg::tga_interlaced},
      {"TGA zero height", tessera::create_targa_reader,
       patched(targa(tga_kind::gray, false), 14, {0}), image_msg::image_empty},
      // Headers announcing the largest image, without the pixels: rows are
      // obtained as they arrive, so this fails at the end of the data.
      {"TGA huge", tessera::create_targa_reader,
       patched(targa(tga_kind::truecolor24, false), 12, {0xDC, 0xFF, 0xDC, 0xFF}),
       image_msg::image_premature_end},
      {"BMP huge", tessera::create_bmp_reader,
       patched(bmp(24, false), 18, {0xDC, 0xFF, 0, 0, 0xDC, 0xFF, 0, 0}),
       image_msg::image_premature_end},
      {"GIF", tessera::create_gif_reader, text_file("GIF89a"), image_msg::gif_input},
  };
  for (const row& r : rows) {
    EXPECT_EQ(error_of(r.make, r.file), int(r.expected)) << r.name << ": " << last_text;
  }
}

// Checks the full text, which shows that the numbers passed with an error reach the message: one
// value for the depth, and two for the size.
TEST_F(ImageReaders, MessagesComposeFromTheAddOnTable) {
  EXPECT_EQ(error_of(tessera::create_bmp_reader, patched(bmp(24, false), 28, {16})),
            int(tessera::image_msg::bmp_bad_depth));
  EXPECT_EQ(last_text, "Unsupported BMP bit depth 16 (only 8, 24 and 32)");
  // The width exceeds the limit of 65500, and the header alone is enough to fail, as no pixel data
  // follows it.
  EXPECT_EQ(error_of(tessera::create_ppm_reader, text_file("P6 70000 1 255\n")),
            int(tessera::image_msg::image_too_large));
  EXPECT_EQ(last_text, "Image of 70000 x 1 pixels is too large (at most 65500 per side)");
}

}  // namespace
