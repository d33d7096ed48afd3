// Test card: the layout is in bands, top to bottom: color bars, a hue ramp
// over a brightness ramp, a zone plate (rings of rising frequency, which
// show ringing and aliasing), and gray steps with a fine checkerboard.
#include "test_card.h"

#include <cmath>

namespace tessera_tool {
namespace {

struct rgb {
  double r, g, b;
};

rgb hue(double h) {  // h in [0, 1): fully saturated color around the wheel
  double x = h * 6.0;
  int sector = static_cast<int>(x) % 6;
  double f = x - std::floor(x);
  switch (sector) {
    case 0:
      return {1, f, 0};
    case 1:
      return {1 - f, 1, 0};
    case 2:
      return {0, 1, f};
    case 3:
      return {0, 1 - f, 1};
    case 4:
      return {f, 0, 1};
    default:
      return {1, 0, 1 - f};
  }
}

uint8_t to_byte(double v) {
  v = v * 255.0 + 0.5;
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

}  // namespace

std::vector<uint8_t> make_test_card(uint32_t width, uint32_t height) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  static const rgb bars[8] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0},
                              {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}};
  double cx = width / 2.0, cy = height * 0.625;
  double radius = (width < height ? width : height) * 0.2;
  for (uint32_t y = 0; y < height; y++) {
    double v = static_cast<double>(y) / height;
    for (uint32_t x = 0; x < width; x++) {
      double u = static_cast<double>(x) / width;
      rgb c;
      if (v < 0.25) {
        c = bars[static_cast<int>(u * 8) & 7];
        c = {c.r * 0.75 + 0.05, c.g * 0.75 + 0.05, c.b * 0.75 + 0.05};
      } else if (v < 0.5) {
        rgb h = hue(u);
        double light = (v - 0.25) * 4.0;  // dark to light down the band
        c = {h.r * light, h.g * light, h.b * light};
      } else if (v < 0.75) {
        double dx = x - cx, dy = y - cy;
        double d2 = (dx * dx + dy * dy) / (radius * radius);
        if (d2 < 1.0) {
          double s = 0.5 + 0.5 * std::cos(d2 * radius * 1.5);
          c = {s, s, s};
        } else {
          c = {0.2 + 0.6 * u, 0.3, 0.8 - 0.6 * u};  // a smooth backdrop
        }
      } else {
        double step = std::floor(u * 11) / 10.0;
        bool fine = u > 0.5 && ((x / 2 + y / 2) & 1);
        double g = u > 0.5 ? (fine ? 0.9 : 0.1) : step * 2;
        c = {g, g, g};
      }
      uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = to_byte(c.b);
      p[1] = to_byte(c.g);
      p[2] = to_byte(c.r);
      p[3] = 0;
    }
  }
  return pixels;
}

}  // namespace tessera_tool
