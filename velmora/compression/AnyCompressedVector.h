#pragma once

#include <velmora/compression/CompressedVector.h>
#include <velmora/compression/CountSketch.h>
#include <velmora/compression/DragonVector.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace velmora::compression {

// A compressed vector of either scheme held as a value; the alternative
// index is the scheme identifier.
using AnyCompressedVector =
    std::variant<DragonVector<float>, CountSketch<float>>;

// "dragon" or "count_sketch" in any mix of case; anything else raises
// std::invalid_argument.
CompressionScheme parseCompressionScheme(const std::string& name);

// Compresses n floats with the named scheme. For a count sketch,
// `sampleSize` is the number of rows and row i hashes with seed + i; for a
// dragon vector it is the number of sampled magnitudes. Vectors of 2^32 or
// more elements are refused.
AnyCompressedVector compressVector(const float* data, uint64_t n,
                                   const std::string& scheme, float density,
                                   uint32_t seed, uint32_t sampleSize);

// Reads a byte form of either scheme, choosing by its first field.
AnyCompressedVector deserializeCompressedVector(const char* bytes,
                                                size_t length);

// Joins vectors of one scheme in order: the first extended by each of the
// others. Empty or mixed lists raise.
AnyCompressedVector concatenateCompressedVectors(
    std::vector<AnyCompressedVector> vectors);

inline const CompressedVector<float>& asCompressedVector(
    const AnyCompressedVector& vector) {
  return std::visit(
      [](const auto& v) -> const CompressedVector<float>& { return v; },
      vector);
}

}  // namespace velmora::compression
