#pragma once

#include <velmora/utils/Random.h>

#include <cstdint>

namespace velmora::testing {

// A string of up to max_len characters drawn from an alphabet (a string of
// any character type), for comparing a fast scanner with its rules.
template <typename String>
String randomText(Mt19937& gen, const String& alphabet, uint32_t max_len) {
  String text;
  uint32_t len = uniformInt(gen, 0, max_len);
  for (uint32_t i = 0; i < len; i++) {
    text.push_back(
        alphabet[uniformBelow(gen, static_cast<uint32_t>(alphabet.size()))]);
  }
  return text;
}

}  // namespace velmora::testing
