// The C++17 wrapper: one-line decoding and encoding, errors as exceptions,
// and the Decoder for a header-first, scaled, row-by-row decode.
// Usage: cpp_wrapper INPUT.jpg OUTPUT.jpg
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "tessera/tessera.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " INPUT.jpg OUTPUT.jpg\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  try {
    // One line each way.
    tessera::Image image = tessera::decode(bytes);
    std::vector<uint8_t> jpeg = tessera::encode(image, {90, 444});

    // The full API with a safety net: header first, then a quarter-size
    // gray decode, a few rows at a time into a buffer we own.
    tessera::Decoder decoder;
    decoder.set_source(bytes);
    decoder.read_header();
    std::cout << argv[1] << ": " << decoder.image_width() << "x" << decoder.image_height()
              << ", " << decoder.components() << " components\n";
    decoder.set_format(tessera::Format::gray);
    decoder.set_scale(4);
    decoder.start();
    std::vector<uint8_t> small(decoder.row_bytes() * decoder.output_height());
    while (decoder.output_row() < decoder.output_height()) {
      uint8_t* next = small.data() + decoder.output_row() * decoder.row_bytes();
      decoder.read_rows(next, decoder.row_bytes(), 8);
    }
    decoder.finish();
    std::cout << "quarter size: " << decoder.output_width() << "x" << decoder.output_height()
              << ", " << decoder.warnings() << " warnings\n";

    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
    if (!out) {
      std::cerr << argv[2] << ": cannot write\n";
      return 1;
    }
  } catch (const tessera::Error& e) {
    std::cerr << argv[1] << ": " << e.what() << " (code " << e.code() << ")\n";
    return 1;
  }
  return 0;
}
