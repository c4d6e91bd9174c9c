/*
 * Formats both widths through one template, so a float is never widened to double first.
 */
#include <velmora/utils/FloatText.h>

#include <fmt/format.h>

#include <cmath>

namespace velmora {

namespace {

template <typename T>
std::string shortest(T value) {
  if (std::isnan(value)) {
    return "nan";  // whatever its sign bit
  }
  std::string text = fmt::format("{}", value);
  // A bare "3" becomes "3.0", while "1e+16" and "inf" stay as they are.
  if (std::isfinite(value) &&
      text.find_first_of(".e") == std::string::npos) {
    text += ".0";
  }
  return text;
}

}  // namespace

std::string floatText(double value) { return shortest(value); }

std::string floatText(float value) { return shortest(value); }

}  // namespace velmora
