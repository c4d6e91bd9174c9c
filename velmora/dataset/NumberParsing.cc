#include <velmora/dataset/NumberParsing.h>

#include <velmora/text/StringManipulation.h>
#include <velmora/utils/QuotedText.h>

#include <locale.h>
#include <algorithm>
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

namespace {

// Past the digits of a whole number, a point and zeros, as dataframe tools
// write a whole number held as a float ("5.0"). Anything else after the
// point (another digit, or none) is left for the caller to refuse.
const char* skipZeroFraction(const char* p, const char* end) {
  if (p < end && *p == '.') {
    const char* q = p + 1;
    while (q < end && *q == '0') {
      q++;
    }
    if (q > p + 1 && !(q < end && *q >= '0' && *q <= '9')) {
      return q;
    }
  }
  return p;
}

}  // namespace

bool readIdNumber(const char*& pos, const char* end, uint64_t& value,
                  bool& negative, bool& overflow) {
  const char* p = pos;
  negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    p++;
  }
  const char* digits = p;
  p = readDigits(p, end, value, overflow);
  if (p == digits) {
    return false;
  }
  pos = skipZeroFraction(p, end);
  return true;
}

bool readPlainToken(std::string_view text, uint32_t& token) {
  // readIdNumber's reading, with the minus sign refused as no digit: ids
  // are read on hot paths.
  const char* p = text.data();
  const char* end = p + text.size();
  if (p < end && *p == '+') {
    p++;
  }
  const char* digits = p;
  uint64_t value;
  bool overflow;
  p = readDigits(p, end, value, overflow);
  if (p == digits) {
    return false;
  }
  if (p != end && skipZeroFraction(p, end) != end) {
    return false;
  }
  if (overflow || value > std::numeric_limits<uint32_t>::max()) {
    return false;
  }
  token = static_cast<uint32_t>(value);
  return true;
}

namespace {

std::string_view trimmed(std::string_view text) {
  const char* begin = skipSpace(text.data(), text.data() + text.size());
  const char* end = text.data() + text.size();
  while (end > begin &&
         text::isAsciiWhitespace(static_cast<unsigned char>(end[-1]))) {
    end--;
  }
  return std::string_view(begin, end - begin);
}

}  // namespace

bool readToken(std::string_view text, uint32_t& token) {
  return readPlainToken(trimmed(text), token);
}

bool isFraction(std::string_view text) {
  text = trimmed(text);
  const char* p = text.data();
  const char* end = p + text.size();
  if (p < end && (*p == '+' || *p == '-')) {
    p++;
  }
  bool digits = false;
  while (p < end && *p >= '0' && *p <= '9') {
    p++;
    digits = true;
  }
  if (p == end || *p != '.') {
    return false;
  }
  bool non_zero = false;
  for (p++; p < end && *p >= '0' && *p <= '9'; p++) {
    digits = true;
    non_zero = non_zero || *p != '0';
  }
  return digits && non_zero && p == end;
}

namespace {

template <typename T, typename Reader>
NumberCell readCell(std::string_view cell, T& value, Reader reader) {
  value = 0;
  if (cell.empty()) {
    return NumberCell::kMissing;
  }
  const char* pos = cell.data();
  const char* end = pos + cell.size();
  T number = reader(pos, end);
  if (pos == cell.data() || skipSpace(pos, end) != end) {
    return NumberCell::kRefused;
  }
  // Nearly every number lies in float's range: one comparison passes it. A
  // value that underflows has already been read as the nearest float.
  if (!(std::fabs(number) <= std::numeric_limits<float>::max())) {
    if (std::isnan(number)) {
      return NumberCell::kMissing;
    }
    if (std::isinf(static_cast<float>(number))) {
      return NumberCell::kRefused;
    }
  }
  value = number;
  return NumberCell::kNumber;
}

}  // namespace

NumberCell readNumberCell(std::string_view cell, float& value) {
  return readCell(cell, value, [](const char*& pos, const char* end) {
    return readFloat(pos, end);
  });
}

NumberCell readNumberCell(std::string_view cell, double& value) {
  return readCell(cell, value, [](const char*& pos, const char* end) {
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

namespace {

// invalidRow with a reason: "Invalid row '<field>' in column '<column>':
// <reason>"
std::string invalidRowBecause(std::string_view field, std::string_view column,
                              const std::string& reason) {
  std::string row = invalidRow(field, column).what();
  row.pop_back();  // its full stop
  return row + ": " + reason;
}

}  // namespace

std::invalid_argument invalidNumber(std::string_view cell,
                                    std::string_view column,
                                    std::string_view piece) {
  // A copy ends the text for the reader.
  const std::string text(trimmed(piece.empty() ? cell : piece));
  const char* pos = text.c_str();
  const char* end = pos + text.size();
  const float value = readFloat(pos, end);
  if (pos == text.c_str() || pos != end || !std::isinf(value)) {
    return invalidRow(cell, column);
  }
  const size_t letter = text[0] == '+' || text[0] == '-' ? 1 : 0;
  const bool infinity = text[letter] == 'i' || text[letter] == 'I';
  return std::invalid_argument(invalidRowBecause(
      cell, column,
      text + (infinity ? " is not a finite number."
                       : " is outside the range of a 32-bit float.")));
}

std::invalid_argument invalidToken(std::string_view field,
                                   std::string_view column,
                                   std::optional<size_t> dim,
                                   std::string_view piece) {
  const std::string_view value = trimmed(piece.empty() ? field : piece);
  if (isFraction(value)) {
    return std::invalid_argument(
        invalidRowBecause(field, column,
                          std::string(value) + " is not a whole number.") +
        tokenRange(dim));
  }
  return std::invalid_argument(invalidRow(field, column).what() +
                               tokenRange(dim));
}

std::invalid_argument tokenPastDim(std::string_view field,
                                   std::string_view column, uint32_t token,
                                   size_t dim, std::string_view bound) {
  if (bound.empty()) {
    return invalidToken(field, column, dim);
  }
  return std::invalid_argument(
      invalidRowBecause(field, column,
                        std::to_string(token) + " is not below " +
                            std::string(bound) + " (" + std::to_string(dim) +
                            ").") +
      tokenRange(dim));
}

}  // namespace velmora::dataset::numbers
