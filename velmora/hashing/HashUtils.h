#pragma once

// Small pieces shared by the hash functions and the neuron indexes.

#include <cstdint>

namespace velmora::hashing {

inline constexpr uint32_t kEmptyBin = 0xFFFFFFFFu;

// Replaces every empty bin by the value of a donor bin found by a fixed probe
// sequence; a bin without any donor gets 0.
void densifyHashes(uint32_t* bins, uint32_t num_bins);

// value XOR (salt + 0x9e3779b9 + (value << 6) + (value >> 2)).
inline uint32_t combineHashes(uint32_t value, uint32_t salt) {
  return value ^ (salt + 0x9e3779b9u + (value << 6) + (value >> 2));
}

// Folds hashes_per_table elementary hashes per table with combineHashes and
// reduces each table value by range (left whole when range is 0).
void foldHashesPerTable(const uint32_t* hashes, uint32_t hashes_per_table,
                        uint32_t num_tables, uint32_t range, uint32_t* output);

// Integer mix that turns one hash into a well spread start position.
inline uint32_t mixStart(uint32_t h) {
  h ^= h >> 16;
  h *= 0x45D9F3Bu;
  h ^= h >> 16;
  h *= 0x45D9F3Bu;
  h ^= h >> 16;
  return h;
}

}  // namespace velmora::hashing
