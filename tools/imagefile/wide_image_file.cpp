// PGM/PPM and PNG files of up to 16 bits per sample, for the tool's lossless
// compression and its output of decoded images above 8 bits.
#include "imagefile/wide_image_file.h"

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstring>

#if defined(TESSERA_HAVE_PNG)
#include <png.h>
#endif

namespace tessera_tool {
namespace {

// Loads PGM, PPM and PNG files into a wide_image of interleaved 16-bit samples with a stated
// precision, and writes such images back at full depth or reduced to 8 bits. read_wide_image
// chooses the format from the first byte, write_wide_image from the requested kind. Samples keep
// their own scale on the way in, and the precision tells the writers how to interpret them.
// Failures in the data or in writing surface as wide_image_error; libpng's errors first jump back
// into a small helper, and its caller frees the libpng state before it throws.
int bits_for(uint32_t maxval) {
  // Finds the smallest width whose largest value is not below maxval: 255 needs 8 bits, 256 needs
  // 9 and 1000 needs 10.
  int bits = 1;
  while ((1u << bits) - 1 < maxval) ++bits;
  return bits;
}

// ---- PGM / PPM ----

int next_char(FILE* in) {
  const int c = std::getc(in);
  if (c == EOF) throw wide_image_error("premature end of the PGM/PPM file");
  return c;
}

// A header number (or ASCII sample) after white space and # comments.
uint32_t read_number(FILE* in) {
  // White space and comments may alternate any number of times; a comment's line end is dropped by
  // the next_char call that closes each round.
  int c = next_char(in);
  for (;;) {
    if (c == '#') {
      while (c != '\n' && c != '\r') c = next_char(in);
    } else if (!std::isspace(c)) {
      break;
    }
    c = next_char(in);
  }
  if (!std::isdigit(c)) throw wide_image_error("invalid PGM/PPM header: expected a number");
  uint64_t value = 0;
  while (std::isdigit(c)) {
    // Summed in 64 bits, so the range check sees the true value before it could wrap in 32.
    value = value * 10 + uint64_t(c - '0');
    if (value > 0xFFFFFFFFu) throw wide_image_error("PGM/PPM number out of range");
    // Uses getc so that a last ASCII sample may end with the file. The character after the number
    // is consumed too, which after maxval leaves a binary file at its first sample byte.
    c = std::getc(in);
  }
  return static_cast<uint32_t>(value);
}

wide_image read_pnm(FILE* in, uint32_t max_side) {
  // read_wide_image has already looked at this byte and pushed it back.
  next_char(in);  // 'P'
  const int kind = next_char(in);
  if (kind != '2' && kind != '3' && kind != '5' && kind != '6')
    throw wide_image_error("not a PGM or PPM file (P2, P3, P5 or P6)");
  wide_image image;
  image.width = read_number(in);
  image.height = read_number(in);
  const uint32_t maxval = read_number(in);
  if (image.width == 0 || image.height == 0) throw wide_image_error("image has no pixels");
  // Limits the sides before they are multiplied into an allocation size below.
  if (image.width > max_side || image.height > max_side)
    throw wide_image_error("image of " + std::to_string(image.width) + " x " +
                           std::to_string(image.height) + " pixels is too large");
  if (maxval == 0 || maxval > 65535)
    throw wide_image_error("unsupported PGM/PPM maxval " + std::to_string(maxval));
  image.components = kind == '3' || kind == '6' ? 3 : 1;
  // The precision lossless coding needs (at least 2 bits).
  image.precision = bits_for(maxval) < 2 ? 2 : bits_for(maxval);
  const size_t count = size_t(image.width) * image.height * size_t(image.components);
  image.samples.resize(count);
  const bool ascii = kind == '2' || kind == '3';
  const size_t bytes = maxval > 255 ? 2 : 1;
  std::vector<uint8_t> row(size_t(image.width) * size_t(image.components) * bytes);
  size_t i = 0;
  for (uint32_t y = 0; y < image.height; ++y) {
    // Binary rows are fetched whole, with two-byte samples stored high byte first; ASCII samples
    // are parsed one by one in the loop below.
    if (!ascii && std::fread(row.data(), 1, row.size(), in) != row.size())
      throw wide_image_error("premature end of the PGM/PPM file");
    for (size_t k = 0; k < size_t(image.width) * size_t(image.components); ++k, ++i) {
      uint32_t v;
      if (ascii)
        v = read_number(in);
      else
        v = bytes == 2 ? uint32_t(row[2 * k] << 8 | row[2 * k + 1]) : row[k];
      // Also guarantees that each stored sample fits in the precision computed from maxval.
      if (v > maxval)
        throw wide_image_error("PGM/PPM sample " + std::to_string(v) + " exceeds maxval " +
                               std::to_string(maxval));
      image.samples[i] = static_cast<uint16_t>(v);
    }
  }
  return image;
}

void write_all(FILE* out, const void* data, size_t size) {
  if (std::fwrite(data, 1, size, out) != size)
    throw wide_image_error("write error on the output file");
}

void write_pnm(FILE* out, const wide_image& image, int depth) {
  // Any depth other than 8 keeps the image's own precision: 12 bits give maxval 4095 and two bytes
  // a sample, 8 bits give 255 and one byte.
  const uint32_t maxval = depth == 8 ? 255 : (1u << image.precision) - 1;
  char header[64];
  const int n = std::snprintf(header, sizeof header, "P%c\n%u %u\n%u\n",
                              image.components == 3 ? '6' : '5', image.width, image.height, maxval);
  write_all(out, header, size_t(n));
  const size_t per_row = size_t(image.width) * size_t(image.components);
  const size_t bytes = maxval > 255 ? 2 : 1;
  std::vector<uint8_t> row(per_row * bytes);
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint16_t* in = image.samples.data() + y * per_row;
    for (size_t k = 0; k < per_row; ++k) {
      if (depth == 8) {
        row[k] = to_eight_bits(in[k], image.precision);
      } else if (bytes == 2) {
        row[2 * k] = uint8_t(in[k] >> 8);
        row[2 * k + 1] = uint8_t(in[k]);
      } else {
        row[k] = uint8_t(in[k]);
      }
    }
    write_all(out, row.data(), row.size());
  }
}

// ---- PNG ----

#if defined(TESSERA_HAVE_PNG)

struct png_trouble {
  // A fixed array, so the error handler can record the message without allocating just before it
  // jumps; a longer message is cut off.
  char text[200];
};

[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
  auto* trouble = static_cast<png_trouble*>(png_get_error_ptr(png));
  std::snprintf(trouble->text, sizeof trouble->text, "PNG: %s", message);
  // libpng requires that its error handler does not return, so control goes to the setjmp in the
  // helper that is running.
  png_longjmp(png, 1);
}

// Set so that libpng does not print warnings to stderr, as its default handler would.
void on_png_warning(png_structp, png_const_charp) {}

// libpng's jump lands in these small functions, whose only state is in the
// records they are given, so nothing the jump crosses owns anything.
bool read_png_into(png_structp png, png_infop info, FILE* in, uint32_t max_side, wide_image* image,
                   std::vector<uint8_t>* pixels, std::vector<png_bytep>* rows) {
  // An error in a later libpng call resumes here with a nonzero value; the message is already in
  // the caller's png_trouble.
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_init_io(png, in);
  // Makes libpng itself refuse a larger image while it reads the header, before any buffer is
  // sized.
  png_set_user_limits(png, max_side, max_side);
  png_read_info(png, info);
  png_uint_32 width, height;
  int depth, color, interlace;
  png_get_IHDR(png, info, &width, &height, &depth, &color, &interlace, nullptr, nullptr);
  int precision = depth;
  png_color_8p sbit = nullptr;
  if (png_get_sBIT(png, info, &sbit) != 0 && sbit != nullptr && color != PNG_COLOR_TYPE_PALETTE) {
    const int significant = (color & PNG_COLOR_MASK_COLOR) != 0
                                ? std::max({sbit->red, sbit->green, sbit->blue})
                                : sbit->gray;
    // The file says that fewer bits than its depth are meaningful, so libpng shifts samples down
    // to them. With depth 16 and 12 significant bits they arrive as 0 to 4095. For color the
    // widest channel sets the precision, so the others fit as well.
    if (significant >= 1 && significant < depth) {
      png_set_shift(png, sbit);
      precision = significant;
    }
  }
  if (color == PNG_COLOR_TYPE_PALETTE) {
    png_set_palette_to_rgb(png);
    precision = 8;
  }
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8 && precision == depth) {
    // Low-depth gray stays at its own precision (values 0..2^depth - 1).
    png_set_packing(png);
  } else if (depth < 8) {
    png_set_expand(png);
    precision = 8;
  }
  // Expansion can turn transparency into an alpha channel; dropping it leaves one gray or three
  // color channels.
  png_set_strip_alpha(png);
  // Has to follow the transformation settings and precede the queries below, which then report the
  // converted layout rather than the file's.
  png_read_update_info(png, info);
  const int channels = png_get_channels(png, info);
  image->width = width;
  image->height = height;
  image->components = channels >= 3 ? 3 : 1;
  image->precision = precision < 2 ? 2 : precision;
  const size_t row_bytes = png_get_rowbytes(png, info);
  // The whole image is held in memory, since an interlaced file fills each row over several
  // passes.
  pixels->resize(row_bytes * height);
  rows->resize(height);
  for (png_uint_32 y = 0; y < height; ++y) (*rows)[y] = pixels->data() + y * row_bytes;
  png_read_image(png, rows->data());
  png_read_end(png, nullptr);
  png_charp name;
  int compression;
  png_bytep profile;
  png_uint_32 profile_size;
  // The profile belongs to libpng's info record, so it is copied before read_png destroys that
  // record.
  if (png_get_iCCP(png, info, &name, &compression, &profile, &profile_size) != 0)
    image->icc_profile.assign(profile, profile + profile_size);
  const size_t count = size_t(width) * height * size_t(image->components);
  image->samples.resize(count);
  // Goes by the file's depth, not the precision: samples shifted down from 16 bits still take two
  // bytes each.
  const bool wide = depth == 16;
  for (png_uint_32 y = 0; y < height; ++y) {
    const uint8_t* row = pixels->data() + y * row_bytes;
    uint16_t* out = image->samples.data() + size_t(y) * width * size_t(image->components);
    for (size_t k = 0; k < size_t(width) * size_t(image->components); ++k) {
      if (wide) {
        out[k] = static_cast<uint16_t>(row[2 * k] << 8 | row[2 * k + 1]);  // PNG is big-endian
      } else {
        out[k] = row[k];
      }
    }
  }
  return true;
}

wide_image read_png(FILE* in, uint32_t max_side) {
  png_trouble trouble{};
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &trouble, on_png_error, on_png_warning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  // Covers a failure of either creation call, as info is also null when png is.
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    throw std::bad_alloc();
  }
  wide_image image;
  std::vector<uint8_t> pixels;
  std::vector<png_bytep> rows;
  // The buffers belong to this frame, which the jump does not cross, so they are freed normally on
  // success and on failure.
  const bool ok = read_png_into(png, info, in, max_side, &image, &pixels, &rows);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) throw wide_image_error(trouble.text);
  return image;
}

// Bit replication: the sample's bits repeated down to 16 bits, so that the
// top `precision` bits give the sample back exactly.
uint16_t to_sixteen_bits(uint32_t value, int precision) {
  uint32_t out = 0;
  int bits = 0;
  while (bits < 16) {
    // For the 12-bit value 0xABC two rounds give 0xABCABC with 24 bits, and dropping the low 8
    // leaves 0xABCA. The precision must be 1 to 16: zero would never end the loop.
    out = out << precision | value;
    bits += precision;
  }
  return static_cast<uint16_t>(out >> (bits - 16));
}

bool write_png_from(png_structp png, png_infop info, FILE* out, const wide_image* image, int depth,
                    std::vector<uint8_t>* row) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_init_io(png, out);
  const int color = image->components == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
  png_set_IHDR(png, info, image->width, image->height, depth, color, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The sBIT chunk records the real precision when it is below the file's depth. A 12-bit image in
  // a 16-bit file is marked 12, which lets read_png_into shift the samples back to their original
  // values.
  const int significant = depth == 8 && image->precision > 8 ? 8 : image->precision;
  if (significant != depth) {
    png_color_8 sbit{};
    sbit.red = sbit.green = sbit.blue = sbit.gray = static_cast<png_byte>(significant);
    png_set_sBIT(png, info, &sbit);
  }
  if (!image->icc_profile.empty())
    png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, image->icc_profile.data(),
                 static_cast<png_uint_32>(image->icc_profile.size()));
  // Writes the header chunks, so the sBIT and iCCP data must be set before this call.
  png_write_info(png, info);
  const size_t per_row = size_t(image->width) * size_t(image->components);
  row->resize(per_row * size_t(depth / 8));
  for (uint32_t y = 0; y < image->height; ++y) {
    const uint16_t* in = image->samples.data() + y * per_row;
    for (size_t k = 0; k < per_row; ++k) {
      // 16-bit output repeats the sample's bits and stores the high byte first. For 8-bit output,
      // precisions below 8 take the top byte of the same pattern (4-bit 0xA becomes 0xAA), 8 is
      // copied, and higher ones are reduced by to_eight_bits.
      if (depth == 16) {
        const uint16_t v = to_sixteen_bits(in[k], image->precision);
        (*row)[2 * k] = uint8_t(v >> 8);
        (*row)[2 * k + 1] = uint8_t(v);
      } else if (image->precision == 8) {
        (*row)[k] = uint8_t(in[k]);
      } else if (image->precision < 8) {
        (*row)[k] = uint8_t(to_sixteen_bits(in[k], image->precision) >> 8);
      } else {
        (*row)[k] = to_eight_bits(in[k], image->precision);
      }
    }
    png_write_row(png, row->data());
  }
  png_write_end(png, info);
  return true;
}

void write_png(FILE* out, const wide_image& image, int depth) {
  png_trouble trouble{};
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &trouble, on_png_error, on_png_warning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    throw std::bad_alloc();
  }
  std::vector<uint8_t> row;
  const bool ok = write_png_from(png, info, out, &image, depth, &row);
  png_destroy_write_struct(&png, &info);
  // Thrown only after the libpng state is destroyed; the message lives in this frame and is still
  // valid.
  if (!ok) throw wide_image_error(trouble.text);
}

#endif

}  // namespace

wide_image read_wide_image(FILE* in, uint32_t max_side) {
  const int first = std::getc(in);
  if (first == EOF) throw wide_image_error("empty input file");
  // Put back because both readers expect the file from its first byte, and libpng checks the full
  // signature itself.
  std::ungetc(first, in);
  if (first == 'P') return read_pnm(in, max_side);
#if defined(TESSERA_HAVE_PNG)
  // 0x89 is the first byte of the PNG signature.
  if (first == 0x89) return read_png(in, max_side);
#endif
  throw wide_image_error("lossless input must be a PGM/PPM or PNG file");
}

void write_wide_image(FILE* out, wide_file_kind kind, const wide_image& image, int depth) {
#if defined(TESSERA_HAVE_PNG)
  if (kind == wide_file_kind::png) {
    write_png(out, image, depth);
    return;
  }
#else
  if (kind == wide_file_kind::png)
    throw wide_image_error("PNG output is not supported by this build");
#endif
  // The PGM/PPM form has no place for the ICC profile, so only the PNG path stores it.
  write_pnm(out, image, depth);
}

}  // namespace tessera_tool
