#pragma once

#include <cstdint>

namespace velmora::hashing {

// MurmurHash3, x86 32-bit variant: blocks read little-endian, the usual tail
// and final mix.
uint32_t MurmurHash(const char* key, uint32_t length, uint32_t seed);

}  // namespace velmora::hashing
