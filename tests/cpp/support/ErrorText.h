#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace velmora::testing {

// The message of what f throws, or "<no exception>".
template <typename F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

// count x width in decimal, worked digit by digit, so products past 64 bits
// come out whole.
inline std::string decimalProduct(uint64_t count, uint64_t width) {
  std::string digits = std::to_string(count);
  uint64_t carry = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    const uint64_t digit = static_cast<uint64_t>(*it - '0') * width + carry;
    *it = static_cast<char>('0' + digit % 10);
    carry = digit / 10;
  }
  return (carry != 0 ? std::to_string(carry) : "") + digits;
}

// The archives' refusal of a stored count of elements that take at least
// `width` bytes each, with `remaining` bytes left: it names the bytes the
// count needs.
inline std::string countRefusal(uint64_t count, uint64_t width,
                                uint64_t remaining) {
  return "Failed to read " + decimalProduct(count, width) +
         " bytes from input stream! Read " + std::to_string(remaining);
}

}  // namespace velmora::testing
