#pragma once

#include <velmora/compression/CompressedVector.h>
#include <velmora/hashing/UniversalHash.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::compression {

// Folds every entry of a vector into S rows of signed hash buckets; a
// position's estimate is the mean over the rows of its signed bucket.
template <typename T>
class CountSketch final : public CompressedVector<T> {
 public:
  // Compresses n values into `numSketches` rows of n × density buckets
  // (rounded up to odd); row i hashes with bucketSeeds[i] and signSeeds[i].
  // Seed lists shorter than numSketches raise std::invalid_argument.
  CountSketch(const T* data, uint32_t n, uint32_t numSketches,
              const std::vector<uint32_t>& bucketSeeds,
              const std::vector<uint32_t>& signSeeds, float density);

  // Reads a byte form (scheme field included) of `length` bytes; a short or
  // inconsistent form raises std::invalid_argument.
  static CountSketch fromSerialized(const char* bytes, size_t length);

  T get(uint32_t index) const final;
  void set(uint32_t index, T value) final;
  void clear() final;
  void decompressInto(T* dense) const final;
  bool isAllReducible() const final { return true; }
  uint32_t uncompressedSize() const final { return _uncompressedSize; }
  uint32_t compressedSize() const final { return rowLength(); }
  void serialize(char* bytes) const final;
  uint32_t serializedSize() const final;

  // Appends the other sketch's rows with their hashes; decompressing the
  // result gives the mean over all rows. Rows must have the same length
  // (std::length_error otherwise, leaving this sketch unchanged).
  void extend(const CountSketch& other);

  uint32_t numSketches() const { return static_cast<uint32_t>(_rows.size()); }
  const std::vector<std::vector<T>>& rows() const { return _rows; }
  const std::vector<hashing::UniversalHash>& bucketHashes() const {
    return _bucketHashes;
  }
  const std::vector<hashing::UniversalHash>& signHashes() const {
    return _signHashes;
  }

 private:
  explicit CountSketch(uint32_t n) : _uncompressedSize(n) {}

  uint32_t rowLength() const {
    return _rows.empty() ? 0 : static_cast<uint32_t>(_rows[0].size());
  }

  // Calls f(position, bucket, sign bit) for the positions [begin, end) in
  // row j; the sign bit is the one to XOR into a value to multiply it by the
  // position's sign.
  template <typename F>
  void forRow(size_t j, uint32_t begin, uint32_t end, F&& f) const;

  std::vector<std::vector<T>> _rows;
  std::vector<hashing::UniversalHash> _bucketHashes;
  std::vector<hashing::UniversalHash> _signHashes;
  uint32_t _uncompressedSize;
};

}  // namespace velmora::compression
