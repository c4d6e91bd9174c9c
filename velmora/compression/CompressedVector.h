#pragma once

#include <cstdint>
#include <vector>

namespace velmora::compression {

// A lossy, compact encoding of a dense vector of a fixed length. Compressed
// vectors leave the library only as their byte form: `serializedSize` bytes
// that `serialize` fills, beginning with the scheme identifier.
template <typename T>
class CompressedVector {
 public:
  // Estimate of the value at a position.
  virtual T get(uint32_t index) const = 0;
  virtual void set(uint32_t index, T value) = 0;
  // Drops all content; the uncompressed size becomes 0.
  virtual void clear() = 0;
  // Dense vector of the uncompressed size.
  virtual std::vector<T> decompress() const {
    std::vector<T> dense(uncompressedSize());
    decompressInto(dense.data());
    return dense;
  }
  // Writes the uncompressedSize() values of decompress() into `dense`.
  virtual void decompressInto(T* dense) const = 0;
  virtual bool isAllReducible() const = 0;
  virtual uint32_t uncompressedSize() const = 0;
  virtual uint32_t compressedSize() const = 0;
  virtual ~CompressedVector() = default;
  // Writes exactly `serializedSize()` bytes.
  virtual void serialize(char* bytes) const = 0;
  virtual uint32_t serializedSize() const = 0;
};

// The first field of every byte form.
enum class CompressionScheme : uint32_t { Dragon = 0, CountSketch = 1 };

}  // namespace velmora::compression
