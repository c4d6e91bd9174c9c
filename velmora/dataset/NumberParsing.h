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

// std::stof's reading: readFloat, but false without a number or when the
// value is out of float's range (overflow, or underflow to a subnormal or
// zero), as strtof reports with ERANGE.
bool readFloatStrict(const char*& pos, const char* end, float& value);

inline float readFloat(const std::string& text) {
  const char* pos = text.c_str();
  return readFloat(pos, pos + text.size());
}

// An id, label or token: decimal digits of a value below 2^32 and nothing
// else. A sign, a fraction, an exponent, white space, other text or a value
// past 32 bits make it false; nothing wraps.
bool readPlainToken(std::string_view text, uint32_t& token);

// readPlainToken of a field, with white space around the digits allowed.
bool readToken(std::string_view text, uint32_t& token);

// A whole field holding a decimal: readFloatStrict, with only white space
// after the number. The text must be zero-terminated at or after its end.
bool readWholeFloat(std::string_view text, float& value);

// A numerical feature cell of the blocks: empty is 0 (a missing value), else
// one number as readFloat takes it (out of range gives infinity or 0, which
// the blocks treat as they treat those values), with only white space after
// it. False tells the caller to refuse the cell with invalidRow.
bool readFeatureFloat(const std::string& cell, float& value);
bool readFeatureDouble(const std::string& cell, double& value);

// The refusal of a field that does not read as its column's type:
// "Invalid row '<field>' in column '<column>'."
std::invalid_argument invalidRow(std::string_view field,
                                 std::string_view column);

// invalidRow of a column of ids, labels or tokens, saying what they are, as
// the user may not know: "... The column takes whole numbers from 0 to
// <dim - 1>." (4294967295 without a dim).
std::invalid_argument invalidToken(std::string_view field,
                                   std::string_view column,
                                   std::optional<size_t> dim = std::nullopt);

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
