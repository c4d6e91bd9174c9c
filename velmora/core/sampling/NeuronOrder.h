#pragma once

// Helpers shared by the neuron indexes.

#include <cstdint>
#include <cstring>
#include <vector>

namespace velmora {
class TovelVector;
}  // namespace velmora

namespace velmora::tovel {

// 0 .. dim - 1 shuffled over a generator seeded with one draw of the
// process-wide generator.
std::vector<uint32_t> shuffledNeuronIds(uint32_t dim);

// Throws when ids is not a permutation of 0 .. ids.size() - 1.
void checkIsPermutation(const std::vector<uint32_t>& ids, const char* what);

// Refuses a request the index cannot serve: more neurons than it can choose
// from, or an output without an id array to write them to.
void checkQueryOutput(const TovelVector& output, uint64_t available);

// The bit pattern of a float as an unsigned 32-bit value.
inline uint32_t floatBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

}  // namespace velmora::tovel
