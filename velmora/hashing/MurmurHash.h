#pragma once

#include <cstdint>

namespace velmora::hashing {

// MurmurHash3, x86 32-bit variant: blocks read little-endian, the usual tail
// and final mix.
uint32_t MurmurHash(const char* key, uint32_t length, uint32_t seed);

// MurmurHash of one key under `count` seeds into `out`: each block is read
// and mixed once for all of them.
void MurmurHashSeeds(const char* key, uint32_t length, const uint32_t* seeds,
                     uint32_t count, uint32_t* out);

}  // namespace velmora::hashing
