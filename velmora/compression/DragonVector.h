#pragma once

#include <velmora/compression/CompressedVector.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::compression {

// Keeps the entries of a vector whose magnitude lies above a threshold
// estimated from a random sample, each as a (position, value) pair in a slot
// chosen by hashing the position. The slot count is a fixed fraction of the
// input length, so the compressed size is known before the data are seen.
template <typename T>
class DragonVector final : public CompressedVector<T> {
 public:
  // Compresses n values. Requires n >= 1, sampleSize >= 1 and a density
  // between 1/sampleSize and 1 (std::invalid_argument otherwise).
  DragonVector(const T* data, uint32_t n, uint32_t seed, uint32_t sampleSize,
               float density);

  // Reads a byte form (scheme field included) of `length` bytes; a short or
  // inconsistent form raises std::invalid_argument.
  static DragonVector fromSerialized(const char* bytes, size_t length);

  // The magnitude at rank sampleSize - k of sampleSize sampled magnitudes,
  // k = sampleSize × density: the k-th largest.
  static T estimateThreshold(const T* data, uint32_t n, uint32_t seed,
                             uint32_t sampleSize, float density);

  T get(uint32_t index) const final;
  void set(uint32_t index, T value) final;
  void clear() final;
  void decompressInto(T* dense) const final;
  bool isAllReducible() const final { return false; }
  uint32_t uncompressedSize() const final { return _uncompressedSize; }
  uint32_t compressedSize() const final {
    return static_cast<uint32_t>(_indices.size());
  }
  void serialize(char* bytes) const final;
  uint32_t serializedSize() const final;

  // Appends the other vector's slots; decompressing the result sums what
  // both hold. Size and seed stay this vector's.
  void extend(const DragonVector& other);

  const std::vector<uint32_t>& indices() const { return _indices; }
  const std::vector<T>& values() const { return _values; }
  uint32_t seed() const { return _seed; }

 private:
  DragonVector(uint32_t n, uint32_t seed) : _uncompressedSize(n), _seed(seed) {}

  std::vector<uint32_t> _indices;
  std::vector<T> _values;
  uint32_t _minSlots = 10;
  uint32_t _uncompressedSize;
  uint32_t _seed;
};

}  // namespace velmora::compression
