#pragma once

#include <cstdint>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>

// The C library's decimal readers, bounded by an end pointer and independent
// of the process locale (Python code may change LC_NUMERIC).
namespace velmora::dataset::numbers {

// strtoul in base 10: skips leading white space, takes one optional sign and
// decimal digits; saturates at 2^64 - 1 and negates modulo 2^64 after a
// minus. Without digits, returns 0 and leaves pos where it was. Never reads
// at or past end.
uint64_t readUnsigned(const char*& pos, const char* end);

// strtol in base 10, with the same bounds.
int64_t readSigned(const char*& pos, const char* end);

// strtof in the "C" locale; pos moves past what was read, and stays without a
// number. The text must be zero-terminated at or after end (a std::string's
// data is), so that the rare forms left to strtof stop inside it.
float readFloat(const char*& pos, const char* end);

inline float readFloat(const std::string& text) {
  const char* pos = text.c_str();
  return readFloat(pos, pos + text.size());
}

// An id, label or token: decimal digits of a value below 2^32, after one
// optional plus sign and before an optional point and zeros, as dataframe
// tools write a whole number held as a float ("+5", "5.0", "5.00"). A minus
// sign, a fraction that is not zero, an exponent, white space, other text or
// a value past 32 bits make it false; nothing wraps.
bool readPlainToken(std::string_view text, uint32_t& token);

// readPlainToken of a field, with white space around the number allowed.
bool readToken(std::string_view text, uint32_t& token);

// The number of an id at pos where more text may follow, as readPlainToken
// takes it: one optional sign, decimal digits and a fraction of zeros. pos
// moves past it; false (pos unmoved) without a digit. negative tells of a
// minus sign, which no id takes; overflow of digits past 2^64 - 1.
bool readIdNumber(const char*& pos, const char* end, uint64_t& value,
                  bool& negative, bool& overflow);

// Whether the text, white space aside, is a decimal with a fraction that is
// not zero ("5.5", "-0.25"): why it is no id.
bool isFraction(std::string_view text);

// What a cell of a numerical column holds.
enum class NumberCell { kNumber, kMissing, kRefused };

// A cell of a numerical column, read alike by every reader of one: one
// decimal number as strtof takes it, with white space around it allowed. A
// value too small for a float reads as the nearest one (a subnormal or 0).
// An empty cell and a NaN (how dataframe tools write a missing value) are
// missing, and value is 0; infinity, a value past float's range and other
// text are refused. The text must be zero-terminated at or after its end.
NumberCell readNumberCell(std::string_view cell, float& value);

// readNumberCell with a double's precision; the range refused is still
// float's, so that every numerical column takes the same values.
NumberCell readNumberCell(std::string_view cell, double& value);

// The refusal of a field that does not read as its column's type:
// "Invalid row '<field>' in column '<column>'."
std::invalid_argument invalidRow(std::string_view field,
                                 std::string_view column);

// The refusal of a numerical cell that readNumberCell refuses: invalidRow,
// with the reason where the cell is a number out of range: "...: inf is not
// a finite number." or "...: 1e40 is outside the range of a 32-bit float."
// piece is the part of the cell refused where it holds several numbers;
// empty, the cell itself.
std::invalid_argument invalidNumber(std::string_view cell,
                                    std::string_view column,
                                    std::string_view piece = {});

// invalidRow of a column of ids, labels or tokens, saying what they are, as
// the user may not know: "... The column takes whole numbers from 0 to
// <dim - 1>." (4294967295 without a dim). A fraction is named as no whole
// number: "Invalid row '5.5' in column 'label': 5.5 is not a whole number.
// The column takes ...". piece is the part of the field refused where the
// field holds several ids; empty, the field itself.
std::invalid_argument invalidToken(std::string_view field,
                                   std::string_view column,
                                   std::optional<size_t> dim = std::nullopt,
                                   std::string_view piece = {});

// What a column of ids, labels or tokens below dim takes: "whole numbers
// from 0 to <dim - 1>", for refusals of values given other than in a file.
std::string tokenRangeText(uint64_t dim);

// The refusal of a field holding a token at or past its column's dim. Where
// the dim is a size the user set, bound names it: "Invalid row '<field>' in
// column '<column>': <token> is not below <bound> (<dim>). The column takes
// ..."; otherwise invalidToken's words.
std::invalid_argument tokenPastDim(std::string_view field,
                                   std::string_view column, uint32_t token,
                                   size_t dim, std::string_view bound);

// strtod in the "C" locale, with the bounds and termination of readFloat.
double readDouble(const char*& pos, const char* end);

inline double readDouble(const std::string& text) {
  const char* pos = text.c_str();
  return readDouble(pos, pos + text.size());
}

}  // namespace velmora::dataset::numbers
