#include <velmora/core/train/MetricNames.h>

#include <locale.h>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

namespace velmora::metric_names {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

size_t skipDigits(std::string_view text, size_t pos) {
  while (pos < text.size() && isDigit(text[pos])) {
    pos++;
  }
  return pos;
}

// From pos to the end: "_measure(0", one point character, digits and ")".
// The point is "." itself, or any character but a line break.
bool matchesThresholdFrom(std::string_view name, size_t pos, bool any_point) {
  constexpr std::string_view kMiddle = "_measure(0";
  if (name.substr(pos, kMiddle.size()) != kMiddle) {
    return false;
  }
  pos += kMiddle.size();
  if (pos >= name.size()) {
    return false;
  }
  char point = name[pos];
  if (any_point ? (point == '\n' || point == '\r') : point != '.') {
    return false;
  }
  size_t digits_end = skipDigits(name, pos + 1);
  return digits_end > pos + 1 && digits_end + 1 == name.size() &&
         name[digits_end] == ')';
}

}  // namespace

bool matchesAtK(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) {
    return false;
  }
  std::string_view digits = name.substr(prefix.size());
  return digits[0] != '0' && skipDigits(digits, 0) == digits.size();
}

std::optional<uint32_t> readAtK(std::string_view name,
                                std::string_view prefix) {
  if (!matchesAtK(name, prefix)) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(prefix.size());
  uint32_t k = 0;
  auto [end, status] =
      std::from_chars(digits.data(), digits.data() + digits.size(), k);
  if (status != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return k;
}

bool matchesFMeasure(std::string_view name) {
  return !name.empty() && name[0] == 'f' &&
         matchesThresholdFrom(name, 1, /* any_point= */ true);
}

bool matchesBetaFMeasure(std::string_view name) {
  if (name.empty() || name[0] != 'f') {
    return false;
  }
  size_t pos = 1;
  // The optional beta: digits, then an optional point and more digits. What
  // follows must be "_", so consuming greedily decides the match.
  if (pos < name.size() && isDigit(name[pos])) {
    pos = skipDigits(name, pos);
    if (pos < name.size() && name[pos] == '.') {
      pos = skipDigits(name, pos + 1);
    }
  }
  return matchesThresholdFrom(name, pos, /* any_point= */ false);
}

float readFloat(std::string_view text) {
  // The "C" locale, made once: a locale installed by the caller must not
  // change which character is the decimal point.
  static const locale_t kClassic = newlocale(LC_ALL_MASK, "C", locale_t{});
  if (kClassic == locale_t{}) {
    throw std::runtime_error("Unable to create the C locale.");
  }
  std::string terminated(text);
  char* end = nullptr;
  int saved_errno = errno;
  errno = 0;
  float value = strtof_l(terminated.c_str(), &end, kClassic);
  bool out_of_range = errno == ERANGE;
  errno = saved_errno;
  if (end == terminated.c_str()) {
    throw std::invalid_argument("stof");
  }
  if (out_of_range ||
      (value != 0.0f && std::fabs(value) < std::numeric_limits<float>::min())) {
    throw std::out_of_range("stof");
  }
  return value;
}

}  // namespace velmora::metric_names
