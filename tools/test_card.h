// The built-in test card of the tool's demo: a synthetic image with color
// bars, smooth ramps, fine detail and sharp edges, made at any size.
#pragma once

#include <cstdint>
#include <vector>

namespace tessera_tool {

// width x height pixels of four bytes B, G, R, X.
std::vector<uint8_t> make_test_card(uint32_t width, uint32_t height);

}  // namespace tessera_tool
