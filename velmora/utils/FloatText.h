#pragma once

#include <string>

namespace velmora {

// A number as Python's repr writes it, for messages that quote a value the
// user gave: the shortest text that reads back as the same value, and a
// whole number keeps its ".0" (0.0, -1.0, 0.1, 1e-05, 1e+16, inf, nan). A
// float is written by its own shortest digits, so 0.1f reads 0.1.
std::string floatText(double value);
std::string floatText(float value);

}  // namespace velmora
