#pragma once

#include <velmora/core/TovelVector.h>
#include <velmora/hashing/HashFunction.h>

#include <cstdint>
#include <vector>

namespace velmora::search {

// Every vector's hashes, vector i's at i * num_tables, dense vectors through
// the dense form and the rest through the sparse one; in parallel over the
// vectors, with a hashing error raised after the loop.
std::vector<uint32_t> hashVectors(const hashing::HashFunction& hash_function,
                                  const std::vector<TovelVector>& vectors);

}  // namespace velmora::search
