// Encoder test harness: synthetic images and one-call compression.
#include "encode_harness.h"

#include <cmath>
#include <cstring>

#include "memory_sink.h"
#include "test_errors.h"

namespace tessera_test {

namespace {
// Builds repeatable synthetic images, compresses pixels or raw planes into a byte vector, and
// converts and compares pixel buffers. The images thread one generator state through all samples,
// so the order of the draws decides the pixels; the generator wraps modulo 2^32 and drops its 8
// low bits, which vary least. Both compress functions set size and input format first, then apply
// the options, then start, write and finish, with compressor_guard cleaning up even when an error
// is thrown.
uint32_t next_random(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

uint8_t clamp_sample(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// One synthetic sample of channel `c`: a gradient, a ring pattern, a sharp
// diagonal edge and a little noise.
uint8_t synthetic_sample(uint32_t x, uint32_t y, int c, uint32_t width, uint32_t height,
                         uint32_t& state) {
  // The last column gives exactly 1; a one-pixel width divides by 1 instead of 0.
  const double fx = double(x) / double(width > 1 ? width - 1 : 1);
  const double fy = double(y) / double(height > 1 ? height - 1 : 1);
  double v = 40.0 + 150.0 * (c == 0 ? fx : c == 1 ? fy : 1.0 - fx * fy);
  // The phase grows with the squared distance from the top left corner, so rings tighten outwards;
  // the divisor is 60, 80 or 100 by channel, so the channels differ.
  v += 25.0 * std::sin(double(x * x + y * y) / (60.0 + 20.0 * c));
  // At width 16, row 4 is brighter from x = 9 on.
  if (x + 2 * y > width) v += 30.0;
  // The remainder 0 to 8 becomes noise of -4 to 4, at one draw per sample.
  v += double(next_random(state) % 9) - 4.0;
  // With these constants v stays between 11 and 249, so the clamp is only a safeguard if they
  // change.
  return clamp_sample(int(v));
}

struct compressor_guard {
  jpeg_compressor obj{};
  test_error_handler handler;
  compressor_guard() {
    // Set before the create call so that errors raised there already reach the handler.
    obj.error_handler = handler.get();
    jpeg_create_compress(&obj);
  }
  ~compressor_guard() { jpeg_destroy_compress(&obj); }
};

// The defaults come first because every later step adjusts them; the hooks in compress_image run
// after this and can override it.
void apply_options(jpeg_compressor* obj, const encode_options& o) {
  jpeg_set_defaults(obj);
  if (o.file_space != obj->file_color_space) jpeg_set_colorspace(obj, o.file_space);
  jpeg_set_quality(obj, o.quality, o.force_baseline ? 1 : 0);
  // With h0 and v0 of 2, three components get 2x2, 1x1, 1x1, halving the chroma both ways. Files
  // with fewer components keep the factors they already have.
  if (obj->component_count >= 3) {
    obj->components[0].h_factor = o.h0;
    obj->components[0].v_factor = o.v0;
    for (int c = 1; c < obj->component_count; c++) {
      obj->components[c].h_factor = 1;
      obj->components[c].v_factor = 1;
    }
    if (obj->component_count == 4) {  // K keeps the first component's sampling
      obj->components[3].h_factor = o.h0;
      obj->components[3].v_factor = o.v0;
    }
  }
  obj->optimize_huffman = o.optimize;
  obj->use_arithmetic = o.arithmetic;
  obj->restart_rows = o.restart_rows;
  obj->restart_interval = o.restart_interval;
  obj->dct_method = o.dct;
  obj->smoothing = o.smoothing;
  if (o.progressive) jpeg_simple_progression(obj);
  // Effort and tune are passed on only when given; otherwise the library's own choice stands.
  if (o.effort) tessera_set_effort(obj, *o.effort);
  if (o.tune) tessera_set_tune(obj, *o.tune);
}
}  // namespace

// Only the colour spaces and the first component's factors come from s; the rest keeps the
// encode_options defaults.
encode_options options_for_sampling(const sampling& s) {
  encode_options o;
  o.input_space = s.gray ? CS_GRAY : CS_RGB;
  o.file_space = s.gray ? CS_GRAY : CS_YCC;
  o.h0 = s.h0;
  o.v0 = s.v0;
  return o;
}

// The same size and seed give the same image. Each pixel takes four draws, in the order red,
// green, blue, filler.
pixel_image synthetic_bgrx(uint32_t width, uint32_t height, uint32_t seed) {
  pixel_image img{width, height, 4, std::vector<uint8_t>(size_t(width) * height * 4)};
  uint32_t state = seed;
  for (uint32_t y = 0; y < height; y++)
    for (uint32_t x = 0; x < width; x++) {
      uint8_t* p = img.row(y) + size_t(x) * 4;
      p[2] = synthetic_sample(x, y, 0, width, height, state);
      p[1] = synthetic_sample(x, y, 1, width, height, state);
      p[0] = synthetic_sample(x, y, 2, width, height, state);
      // The draw still advances the state, so removing it would change the noise of every later
      // pixel.
      p[3] = static_cast<uint8_t>(next_random(state));  // never read by the encoder
    }
  return img;
}

// One draw per pixel, so the noise differs from the red channel of synthetic_bgrx with the same
// seed.
pixel_image synthetic_gray(uint32_t width, uint32_t height, uint32_t seed) {
  pixel_image img{width, height, 1, std::vector<uint8_t>(size_t(width) * height)};
  uint32_t state = seed;
  for (uint32_t y = 0; y < height; y++)
    for (uint32_t x = 0; x < width; x++)
      img.row(y)[x] = synthetic_sample(x, y, 0, width, height, state);
  return img;
}

std::vector<uint8_t> compress_image(const pixel_image& img, const encode_options& o) {
  compressor_guard g;
  memory_sink sink(o.sink_buffer);
  sink.attach(&g.obj);
  uint8_t* library_buffer = nullptr;
  size_t library_size = 0;
  // The library's buffer is the caller's, an encode that fails included.
  struct buffer_guard {
    // A reference, so the destructor frees whatever pointer the library has stored by then, not
    // the initial null.
    uint8_t*& buffer;
    ~buffer_guard() { tessera_free(buffer); }
  } free_buffer{library_buffer};
  // Comes after the attach above, so that the library's destination takes over from the sink.
  if (o.library_sink) tessera_memory_sink(&g.obj, &library_buffer, &library_size);
  g.obj.image_width = img.width;
  g.obj.image_height = img.height;
  g.obj.input_channels = img.channels;
  g.obj.input_color_space = o.input_space;
  apply_options(&g.obj, o);
  if (o.before_start) o.before_start(&g.obj);
  // Set after before_start, so o.threads wins over a count chosen in that hook.
  tessera_set_threads(reinterpret_cast<jpeg_object_header*>(&g.obj), o.threads);
  jpeg_start_compress(&g.obj, 1);
  if (o.after_start) o.after_start(&g.obj);
  std::vector<sample_row> rows(img.height);
  for (uint32_t y = 0; y < img.height; y++) rows[y] = const_cast<sample_row>(img.row(y));
  // Zero hands over the whole image in one call.
  const uint32_t step = o.rows_per_call == 0 ? img.height : o.rows_per_call;
  while (g.obj.next_row < img.height) {
    // Taken from next_row on each turn, so rows a call did not accept are offered again.
    uint32_t n = img.height - g.obj.next_row;
    if (n > step) n = step;
    jpeg_write_scanlines(&g.obj, rows.data() + g.obj.next_row, n);
  }
  jpeg_finish_compress(&g.obj);
  if (!o.library_sink) return sink.data;
  // The copy is made before buffer_guard frees the library's memory.
  return std::vector<uint8_t>(library_buffer, library_buffer + library_size);
}

// Feeds already subsampled planes, one row of MCUs per call. Threads, hooks, library_sink and
// rows_per_call are not used here. Each plane needs at least one row, and plane_widths gives its
// stride in bytes.
std::vector<uint8_t> compress_raw_planes(uint32_t width, uint32_t height,
                                         const std::vector<std::vector<uint8_t>>& planes,
                                         const std::vector<uint32_t>& plane_widths,
                                         const std::vector<uint32_t>& plane_heights,
                                         const encode_options& o) {
  compressor_guard g;
  memory_sink sink(o.sink_buffer);
  sink.attach(&g.obj);
  g.obj.image_width = width;
  g.obj.image_height = height;
  g.obj.input_channels = o.input_space == CS_GRAY ? 1 : o.input_space == CS_YCC ? 3 : 4;
  g.obj.input_color_space = o.input_space;
  apply_options(&g.obj, o);
  // Follows apply_options so that the defaults set there cannot undo it.
  g.obj.raw_input = 1;
  jpeg_start_compress(&g.obj, 1);
  const size_t count = size_t(g.obj.component_count);
  // A max_v_factor of 2 gives 16 image rows per call, while a component with factor 1 supplies 8.
  const uint32_t rows_per_imcu = uint32_t(g.obj.max_v_factor) * 8;
  std::vector<std::vector<sample_row>> ptrs(count);
  std::vector<sample_rows> plane_ptrs(count);
  for (uint32_t imcu = 0; g.obj.next_row < height; imcu++) {
    for (size_t c = 0; c < count; c++) {
      const uint32_t v = uint32_t(g.obj.components[c].v_factor) * 8;
      ptrs[size_t(c)].resize(v);
      for (uint32_t r = 0; r < v; r++) {
        uint32_t y = imcu * v + r;
        // Repeats the last row to fill the final block: for a 10-row plane with factor 1, the
        // second round wants rows 8 to 15, and 10 to 15 all become row 9.
        if (y >= plane_heights[size_t(c)]) y = plane_heights[size_t(c)] - 1;
        ptrs[size_t(c)][r] =
            const_cast<sample_row>(planes[size_t(c)].data() + size_t(y) * plane_widths[size_t(c)]);
      }
      plane_ptrs[size_t(c)] = ptrs[size_t(c)].data();
    }
    jpeg_write_raw_data(&g.obj, plane_ptrs.data(), rows_per_imcu);
  }
  jpeg_finish_compress(&g.obj);
  return sink.data;
}

plain_image stb_decode(const std::vector<uint8_t>& jpeg, int channels) {
  return stb_decode_jpeg(jpeg, channels);
}

// Identical or empty input gives 99 instead of dividing by zero. If every sample is off by 1, the
// result is about 48.1 dB.
double psnr(const uint8_t* a, const uint8_t* b, size_t count) {
  double sum = 0;
  for (size_t i = 0; i < count; i++) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  if (sum == 0 || count == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * double(count) / sum);
}

// Expects four bytes per pixel and drops the fourth.
std::vector<uint8_t> bgrx_to_rgb(const pixel_image& img) {
  std::vector<uint8_t> out(size_t(img.width) * img.height * 3);
  for (size_t i = 0, n = size_t(img.width) * img.height; i < n; i++) {
    out[3 * i] = img.pixels[4 * i + 2];
    out[3 * i + 1] = img.pixels[4 * i + 1];
    out[3 * i + 2] = img.pixels[4 * i];
  }
  return out;
}

// Expects three bytes per pixel; bgrx_to_rgb turns the result back into the same samples.
pixel_image rgb_to_bgrx(const plain_image& img) {
  pixel_image out{uint32_t(img.width), uint32_t(img.height), 4,
                  std::vector<uint8_t>(size_t(img.width) * size_t(img.height) * 4)};
  for (size_t i = 0, n = size_t(img.width) * size_t(img.height); i < n; i++) {
    out.pixels[4 * i] = img.pixels[3 * i + 2];
    out.pixels[4 * i + 1] = img.pixels[3 * i + 1];
    out.pixels[4 * i + 2] = img.pixels[3 * i];
    out.pixels[4 * i + 3] = 0;
  }
  return out;
}

}  // namespace tessera_test
