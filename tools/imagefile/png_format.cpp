// PNG reading (any bit depth and color type, reduced to 8-bit gray or
// B G R X, transparent pixels put on a background color) and writing (gray, RGB or palette) with
// libpng.
#include "imagefile/png_format.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

namespace tessera_tool {
namespace {

using tessera::image_msg;

// Where on_png_error puts its text. libpng holds a bare pointer to this record, and the record
// points to a buffer of the caller, so both must outlive every libpng call that can fail.
struct png_failure {
  char* text;
  size_t size;
};

// libpng reports through this callback; the text is kept for our message
// and control returns to the setjmp of the running call.
[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
  auto* failure = static_cast<png_failure*>(png_get_error_ptr(png));
  std::snprintf(failure->text, failure->size, "PNG: %s", message);
  // Makes the setjmp of the running call return 1, which takes its failure branch. The frames in
  // between are dropped without running destructors.
  png_longjmp(png, 1);
}

// An empty handler keeps warnings quiet; without one, libpng prints them to stderr.
void on_png_warning(png_structp, png_const_charp) {}

// PNG allows a gray profile only on gray images and an RGB one only on
// color images (the color-space field of the profile header, bytes 16-19).
bool profile_fits(const std::vector<uint8_t>& profile, tessera::pixel_kind kind) {
  // An ICC header is 128 bytes long, so a shorter profile, or none at all, is turned down before
  // its fields are read.
  if (profile.size() < 128) return false;
  // The signature is four bytes, hence the space after RGB. Indexed images ask for RGB too,
  // because a PNG palette holds RGB colors.
  const char* wanted = kind == tessera::pixel_kind::gray ? "GRAY" : "RGB ";
  return std::memcmp(profile.data() + 16, wanted, 4) == 0;
}

}  // namespace

png_input::png_input(FILE* in) {
  link_.base = {};
  link_.base.start_input = start;
  link_.base.get_pixel_rows = rows;
  link_.base.finish_input = finish;
  link_.base.input = in;
  link_.base.buffer_height = 1;
  // The callbacks are given only the image_reader pointer. They cast it back to the enclosing link
  // to find this object, so base must stay at the start of link, and the object must keep its
  // address while the reader is in use.
  link_.owner = this;
}

png_input::~png_input() { release(); }

void png_input::release() {
  // A failed read, finish and the destructor can all come here. Clearing the pointers below makes
  // a second call do nothing.
  if (png_ == nullptr) return;
  auto png = static_cast<png_structp>(png_);
  auto info = static_cast<png_infop>(info_);
  png_destroy_read_struct(&png, info == nullptr ? nullptr : &info, nullptr);
  png_ = nullptr;
  info_ = nullptr;
}

void png_input::start(jpeg_compressor* obj, tessera::image_reader* self) {
  png_input* me = reinterpret_cast<link*>(self)->owner;
  // This text is reported when a step fails without calling on_png_error, for instance when libpng
  // cannot create its structures.
  char failure[80] = "PNG: unreadable file";
  if (!me->read_header(obj, failure, sizeof(failure))) {
    // Raising does not return here, so libpng's memory is given back first. The text may live on
    // this stack frame because the handler takes a copy of it.
    me->release();
    tessera::raise_image_error_text(obj, image_msg::image_file_error, failure);
  }
  me->next_row_ = 0;
}

uint32_t png_input::rows(jpeg_compressor* obj, tessera::image_reader* self) {
  png_input* me = reinterpret_cast<link*>(self)->owner;
  if (me->next_row_ >= me->height_) tessera::raise_image_error(obj, image_msg::image_premature_end);
  char failure[80] = "PNG: unreadable file";
  if (me->interlaced_) {
    // read_header has already decoded an interlaced image in full, so a row is only a position in
    // pixels_. Otherwise read_next_row decodes the next line into the single row that row_ points
    // to.
    me->row_ = me->pixels_.data() + size_t{me->next_row_} * me->row_bytes_;
  } else if (!me->read_next_row(failure, sizeof(failure))) {
    me->release();
    tessera::raise_image_error_text(obj, image_msg::image_file_error, failure);
  }
  me->next_row_++;
  if (me->alpha_) {
    me->compose(me->row_);
    // The buffer is an array of row pointers, here with one element: the member itself. Composed
    // pixels go to a row of their own because their size can differ from the decoded ones.
    self->buffer = &me->composed_row_;
  } else {
    self->buffer = &me->row_;
  }
  return 1;
}

// Over the background: c * a + background * (1 - a), rounded, alpha in 0..255.
void png_input::compose(const uint8_t* in) {
  uint8_t* out = composed_.data();
  auto over = [](unsigned c, unsigned a, unsigned back) {
    // Adding 127 rounds the division to nearest. A sample of 200 with alpha 128 over 255 gives
    // (25600 + 32385 + 127) / 255 = 227. Alpha 255 returns the sample unchanged and alpha 0 the
    // background.
    return static_cast<uint8_t>((c * a + back * (255 - a) + 127) / 255);
  };
  // ANDing all alpha values leaves 255 only if every one of them was 255, which finds a
  // translucent pixel without a branch in the loop.
  unsigned opaque = 255;
  if (gray_) {
    // The background's luma in integers: the weights add up to 256, so a white background stays
    // 255 after the shift.
    const unsigned back =
        (77u * background_[0] + 150u * background_[1] + 29u * background_[2] + 128) >> 8;
    for (uint32_t x = 0; x < width_; x++, in += 2) {
      out[x] = over(in[0], in[1], back);
      opaque &= in[1];
    }
  } else {
    for (uint32_t x = 0; x < width_; x++, in += 4, out += 4) {
      // Pixels are in B, G, R order but the background is in R, G, B, hence the crossed indexes.
      out[0] = over(in[0], in[3], background_[2]);
      out[1] = over(in[1], in[3], background_[1]);
      out[2] = over(in[2], in[3], background_[0]);
      out[3] = 0;
      opaque &= in[3];
    }
  }
  if (opaque != 255) translucent_ = true;
}

void png_input::finish(jpeg_compressor*, tessera::image_reader* self) {
  // Whatever follows the image data (text chunks, a damaged end) is not
  // needed for the image.
  reinterpret_cast<link*>(self)->owner->release();
}

// libpng leaves by longjmp to the setjmp of the running call; no object
// with a destructor is created in these frames after it, and the buffers
// they fill are members.
bool png_input::read_next_row(char* failure_text, size_t failure_size) {
  png_failure failure{failure_text, failure_size};
  auto png = static_cast<png_structp>(png_);
  // The record given to libpng by the previous call was a local of a frame that is gone, as is
  // that call's setjmp. Both must be renewed before libpng runs again.
  png_set_error_fn(png, &failure, on_png_error, on_png_warning);
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_row(png, row_, nullptr);
  return true;
}

// Opens the file, chooses the conversions, sizes the buffers and, for an interlaced image, decodes
// everything. On false the caller must call release, since the structures may already exist.
bool png_input::read_header(jpeg_compressor* obj, char* failure_text, size_t failure_size) {
  png_failure failure{failure_text, failure_size};
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, on_png_error, on_png_warning);
  if (png == nullptr) return false;
  // Stored in the members at once, so that release can free them whichever way this function is
  // left.
  png_ = png;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) return false;
  info_ = info;
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, link_.base.input);
  png_read_info(png, info);
  {
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 length = 0;
    // The profile belongs to libpng and goes away with the info structure, so its bytes are
    // copied.
    if (png_get_iCCP(png, info, &name, &compression, &profile, &length) == PNG_INFO_iCCP &&
        profile != nullptr)
      icc_profile_.assign(profile, profile + length);
  }
  png_uint_32 width = png_get_image_width(png, info);
  png_uint_32 height = png_get_image_height(png, info);
  // Checked before any buffer is sized from these numbers.
  if (width > MAX_DIMENSION || height > MAX_DIMENSION) {
    std::snprintf(failure_text, failure_size,
                  "PNG image of %u x %u pixels is too large (at most %u per side)",
                  static_cast<unsigned>(width), static_cast<unsigned>(height), MAX_DIMENSION);
    return false;
  }
  int color_type = png_get_color_type(png, info);
  png_set_strip_16(png);
  // Puts each 1, 2 or 4-bit sample in a byte of its own, and the gray expansion below also scales
  // it to the full range: a 4-bit gray of 5 becomes 85.
  png_set_packing(png);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY) png_set_expand_gray_1_2_4_to_8(png);
  // A transparent color (tRNS) becomes an alpha channel like any other.
  const bool transparent_color = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (transparent_color) png_set_tRNS_to_alpha(png);
  alpha_ = transparent_color || (color_type & PNG_COLOR_MASK_ALPHA) != 0;
  bool gray = color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA;
  gray_ = gray;
  if (!gray) {
    png_set_bgr(png);
    // Without alpha a zero byte is added after each color pixel to make the B G R X layout. With
    // alpha that fourth byte is the alpha value, which compose uses and replaces with 0.
    if (!alpha_) png_set_filler(png, 0, PNG_FILLER_AFTER);
  }
  png_set_interlace_handling(png);
  // Makes info describe the rows after conversion. Every conversion must be requested before this
  // call, and the row size check below relies on it.
  png_read_update_info(png, info);
  size_t channels = gray ? 1 : 4;
  width_ = width;
  if (alpha_) {
    composed_.assign(static_cast<size_t>(width) * channels, 0);
    composed_row_ = composed_.data();
  }
  // Size of a decoded row, before alpha is removed. At 100 pixels wide it is 100 bytes for gray,
  // 200 for gray with alpha and 400 for color.
  row_bytes_ = static_cast<size_t>(width) * (gray && alpha_ ? 2 : channels);
  height_ = height;
  // The buffers are sized from row_bytes_ while libpng writes rows of its own size, so a
  // difference would let it write past their end.
  if (png_get_rowbytes(png, info) != row_bytes_) {
    std::snprintf(failure_text, failure_size, "PNG: unexpected row layout");
    return false;
  }
  interlaced_ = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  // The passes of an interlaced file are spread over the whole image, so no row can be delivered
  // until all are read. Other files need memory for one row only.
  if (interlaced_) {
    pixels_.assign(row_bytes_ * height, 0);
    interlaced_rows_.resize(height);
    for (png_uint_32 y = 0; y < height; y++) interlaced_rows_[y] = pixels_.data() + y * row_bytes_;
    png_read_image(png, interlaced_rows_.data());
  } else {
    pixels_.assign(row_bytes_, 0);
  }
  row_ = pixels_.data();

  obj->image_width = width;
  obj->image_height = height;
  obj->input_color_space = gray ? CS_GRAY : CS_RGB;
  // The compressor is told the layout after compose, so gray with alpha counts as one channel.
  obj->input_channels = static_cast<int32_t>(channels);
  return true;
}

png_output::png_output(jpeg_decompressor* obj, FILE* out) {
  link_.base = {};
  link_.base.start_output = start;
  link_.base.put_pixel_rows = put;
  link_.base.finish_output = finish;
  link_.base.output = out;
  link_.owner = this;
  // Uses the decompressor's output size, so that must be settled by now. The size may still be
  // changed with set_writer_size until start runs.
  tessera::allocate_writer_buffer(obj, &link_.base);
}

// Reserves memory for the whole image. put only gathers rows there, and nothing reaches the file
// until finish calls encode.
void png_output::start(jpeg_decompressor* obj, tessera::image_writer* self) {
  png_output* me = reinterpret_cast<link*>(self)->owner;
  me->kind_ = tessera::output_pixel_kind(obj, self, "PNG");
  if (me->kind_ == tessera::pixel_kind::indexed && self->palette.size == 0)
    tessera::palette_from_colormap(obj, &self->palette);
  // Color rows are stored as R, G, B, the order the file holds.
  me->row_bytes_ =
      static_cast<size_t>(self->width) * (me->kind_ == tessera::pixel_kind::bgrx ? 3 : 1);
  me->bgrx_to_rgb_ = tessera_bgrx_to_rgb;
  me->pixels_.assign(me->row_bytes_ * self->height, 0);
  me->row_pointers_.resize(self->height);
  for (uint32_t y = 0; y < self->height; y++)
    me->row_pointers_[y] = me->pixels_.data() + y * me->row_bytes_;
  me->next_row_ = 0;
}

void png_output::put(jpeg_decompressor*, tessera::image_writer* self, uint32_t rows) {
  png_output* me = reinterpret_cast<link*>(self)->owner;
  // Rows beyond the announced height are ignored, which keeps row_pointers_ within bounds.
  for (uint32_t r = 0; r < rows && me->next_row_ < self->height; r++) {
    if (me->kind_ == tessera::pixel_kind::bgrx)
      me->bgrx_to_rgb_(self->buffer[r], me->row_pointers_[me->next_row_++], self->width);
    else
      std::memcpy(me->row_pointers_[me->next_row_++], self->buffer[r], me->row_bytes_);
  }
}

void png_output::finish(jpeg_decompressor* obj, tessera::image_writer* self) {
  png_output* me = reinterpret_cast<link*>(self)->owner;
  char failure[80] = "PNG: cannot write the file";
  if (!me->encode(failure, sizeof(failure)))
    tessera::raise_image_error_text(obj, image_msg::image_file_error, failure);
  // The last bytes may still be in the stream's buffer, so flushing here is what brings a full
  // disk to light.
  if (std::fflush(self->output) != 0 || std::ferror(self->output))
    tessera::raise_image_error(obj, image_msg::image_write_failed);
}

bool png_output::encode(char* failure_text, size_t failure_size) {
  png_failure failure{failure_text, failure_size};
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, on_png_error, on_png_warning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // Neither png nor info is changed after this point, so both still hold their values when libpng
  // jumps back and can be freed.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, link_.base.output);
  int color_type = kind_ == tessera::pixel_kind::gray      ? PNG_COLOR_TYPE_GRAY
                   : kind_ == tessera::pixel_kind::indexed ? PNG_COLOR_TYPE_PALETTE
                                                           : PNG_COLOR_TYPE_RGB;
  png_set_IHDR(png, info, link_.base.width, link_.base.height, 8, color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The palette size is not checked here and must be at most 256, the length of this array.
  png_color colors[256];
  if (kind_ == tessera::pixel_kind::indexed) {
    const tessera::image_palette& palette = link_.base.palette;
    for (int32_t i = 0; i < palette.size; i++)
      colors[i] = {palette.rgb[i][0], palette.rgb[i][1], palette.rgb[i][2]};
    png_set_PLTE(png, info, colors, palette.size);
  }
  // The profile, like the header and palette, must be in info before png_write_info, which writes
  // these chunks ahead of the pixels.
  if (profile_fits(icc_profile_, kind_)) {
    // A profile libpng finds unsound is left out rather than failing the image.
    png_set_benign_errors(png, 1);
    png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, icc_profile_.data(),
                 static_cast<png_uint_32>(icc_profile_.size()));
  }
  png_write_info(png, info);
  png_write_image(png, row_pointers_.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace tessera_tool
