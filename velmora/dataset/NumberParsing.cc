#include <velmora/dataset/NumberParsing.h>

#include <velmora/text/StringManipulation.h>
#include <velmora/utils/QuotedText.h>

#include <locale.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace velmora::dataset::numbers {

namespace {

// Digits without sign handling; returns whether any digit was read and
// whether the value overflowed.
const char* readDigits(const char* p, const char* end, uint64_t& value,
                       bool& overflow) {
  // Past these, sum * 10 + digit would not fit: no division per digit. The
  // sum is kept local, as stores through the text's chars could alias it.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  constexpr uint64_t kTens = kMax / 10;
  constexpr uint64_t kLastDigit = kMax % 10;
  uint64_t sum = 0;
  bool over = false;
  while (p < end && *p >= '0' && *p <= '9') {
    uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (sum > kTens || (sum == kTens && digit > kLastDigit)) {
      over = true;
    } else {
      sum = sum * 10 + digit;
    }
    p++;
  }
  value = sum;
  overflow = over;
  return p;
}

const char* skipSpace(const char* p, const char* end) {
  while (p < end && text::isAsciiWhitespace(static_cast<unsigned char>(*p))) {
    p++;
  }
  return p;
}

locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return locale;
}

// Sign and digits after leading white space; false (pos unmoved) without a
// digit.
bool readSignedDigits(const char*& pos, const char* end, bool& negative,
                      uint64_t& value, bool& overflow) {
  const char* p = skipSpace(pos, end);
  negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    p++;
  }
  const char* after = readDigits(p, end, value, overflow);
  if (after == p) {
    return false;
  }
  pos = after;
  return true;
}

}  // namespace

uint64_t readUnsigned(const char*& pos, const char* end) {
  bool negative;
  uint64_t value;
  bool overflow;
  if (!readSignedDigits(pos, end, negative, value, overflow)) {
    return 0;
  }
  if (overflow) {
    return std::numeric_limits<uint64_t>::max();
  }
  return negative ? uint64_t{0} - value : value;
}

int64_t readSigned(const char*& pos, const char* end) {
  bool negative;
  uint64_t value;
  bool overflow;
  if (!readSignedDigits(pos, end, negative, value, overflow)) {
    return 0;
  }
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  if (negative) {
    if (overflow || value > kMaxPositive + 1) {
      return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(uint64_t{0} - value);
  }
  if (overflow || value > kMaxPositive) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(value);
}

namespace {

// Plain decimal numbers take the fast, equally exact reader; white space,
// a plus sign, hexadecimal and out-of-range values go to the C reader itself.
template <class T, class CReader>
T readReal(const char*& pos, const char* end, CReader c_reader) {
  if (pos < end &&
      ((*pos >= '0' && *pos <= '9') || *pos == '-' || *pos == '.')) {
    T value;
    auto [after, error] = std::from_chars(pos, end, value);
    if (error == std::errc() &&
        !(after < end && (*after == 'x' || *after == 'X'))) {
      pos = after;
      return value;
    }
  }
  char* after = nullptr;
  T value = c_reader(pos, &after, cLocale());
  pos = after;
  return value;
}

}  // namespace

float readFloat(const char*& pos, const char* end) {
  return readReal<float>(pos, end, strtof_l);
}

double readDouble(const char*& pos, const char* end) {
  return readReal<double>(pos, end, strtod_l);
}

bool readFloatStrict(const char*& pos, const char* end, float& value) {
  const char* start = pos;
  errno = 0;
  value = readFloat(pos, end);
  if (pos == start) {
    return false;
  }
  // The fast reader takes subnormals without a word; strtof reports the
  // inexact ones, and so decides.
  if (errno == 0 && std::fpclassify(value) == FP_SUBNORMAL) {
    char* after = nullptr;
    value = strtof_l(start, &after, cLocale());
    pos = after;
  }
  return errno != ERANGE;
}

bool readPlainToken(std::string_view text, uint32_t& token) {
  const char* end = text.data() + text.size();
  uint64_t value;
  bool overflow;
  const char* p = readDigits(text.data(), end, value, overflow);
  if (p == text.data() || p != end || overflow ||
      value > std::numeric_limits<uint32_t>::max()) {
    return false;
  }
  token = static_cast<uint32_t>(value);
  return true;
}

bool readToken(std::string_view text, uint32_t& token) {
  const char* begin = skipSpace(text.data(), text.data() + text.size());
  const char* end = text.data() + text.size();
  while (end > begin &&
         text::isAsciiWhitespace(static_cast<unsigned char>(end[-1]))) {
    end--;
  }
  return readPlainToken(std::string_view(begin, end - begin), token);
}

bool readWholeFloat(std::string_view text, float& value) {
  const char* pos = text.data();
  const char* end = pos + text.size();
  return readFloatStrict(pos, end, value) && skipSpace(pos, end) == end;
}

namespace {

template <typename T, typename Reader>
bool readFeature(const std::string& cell, T& value, Reader reader) {
  value = 0;
  if (cell.empty()) {
    return true;
  }
  const char* pos = cell.c_str();
  const char* end = pos + cell.size();
  value = reader(pos, end);
  return pos != cell.c_str() && skipSpace(pos, end) == end;
}

}  // namespace

bool readFeatureFloat(const std::string& cell, float& value) {
  return readFeature(cell, value, [](const char*& pos, const char* end) {
    return readFloat(pos, end);
  });
}

bool readFeatureDouble(const std::string& cell, double& value) {
  return readFeature(cell, value, [](const char*& pos, const char* end) {
    return readDouble(pos, end);
  });
}

std::invalid_argument invalidRow(std::string_view field,
                                 std::string_view column) {
  return std::invalid_argument("Invalid row " + quotedText(field) +
                               " in column " + quotedText(column) + ".");
}

namespace {

std::string tokenRange(std::optional<size_t> dim) {
  const uint64_t size = std::min<uint64_t>(dim.value_or(uint64_t{1} << 32),
                                           uint64_t{1} << 32);
  if (size == 0) {
    return " The column takes no numbers.";
  }
  return " The column takes " + tokenRangeText(size) + ".";
}

}  // namespace

std::string tokenRangeText(uint64_t dim) {
  return "whole numbers from 0 to " + std::to_string(dim - 1);
}

std::invalid_argument invalidToken(std::string_view field,
                                   std::string_view column,
                                   std::optional<size_t> dim) {
  return std::invalid_argument(invalidRow(field, column).what() +
                               tokenRange(dim));
}

std::invalid_argument tokenPastDim(std::string_view field,
                                   std::string_view column, uint32_t token,
                                   size_t dim, std::string_view bound) {
  if (bound.empty()) {
    return invalidToken(field, column, dim);
  }
  std::string row = invalidRow(field, column).what();
  row.pop_back();  // its full stop
  return std::invalid_argument(row + ": " + std::to_string(token) +
                               " is not below " + std::string(bound) + " (" +
                               std::to_string(dim) + ")." + tokenRange(dim));
}

}  // namespace velmora::dataset::numbers
