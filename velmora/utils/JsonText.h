#pragma once

#include <exception>
#include <string>

namespace velmora {

// What the JSON library found wrong with a text, in words and without its
// "[json.exception...]" tag: a number past the range of a 64-bit float
// (1e400) is said to be too large, rather than an "overflow".
std::string jsonRefusalText(const std::exception& e);

}  // namespace velmora
