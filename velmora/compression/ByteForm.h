#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velmora::compression {

// Byte forms are little-endian 4-byte fields with no gaps; on a
// little-endian host a field is its in-memory bytes.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "compressed byte forms assume a little-endian host");

// Reads the fields of a byte form in order and never past its end: every
// read first checks the bytes that remain, so a short or corrupt buffer
// raises std::invalid_argument instead of being read beyond.
class ByteReader {
 public:
  ByteReader(const char* bytes, size_t length)
      : _bytes(bytes), _length(length) {}

  uint32_t readU32() {
    uint32_t value;
    readArray(&value, 1);
    return value;
  }

  // The uncompressed size: independent of the byte count, so bounded on its
  // own to what a caller may be asked to allocate.
  uint32_t readUncompressedSize();

  // Nothing may follow a complete byte form.
  void requireEnd() const;

  // A count of 4-byte fields that must all follow in the buffer; checked
  // before anything is allocated for them.
  uint32_t readCount() {
    uint32_t count = readU32();
    require(static_cast<uint64_t>(count) * 4);
    return count;
  }

  // A count followed by that many fields.
  template <typename T>
  std::vector<T> readCounted() {
    std::vector<T> values(readCount());
    readArray(values.data(), values.size());
    return values;
  }

  template <typename T>
  void readArray(T* out, uint32_t count) {
    static_assert(sizeof(T) == 4, "byte-form fields are 4 bytes wide");
    uint64_t bytes = static_cast<uint64_t>(count) * 4;
    require(bytes);
    if (bytes != 0) {
      std::memcpy(out, _bytes + _offset, bytes);
    }
    _offset += bytes;
  }

 private:
  void require(uint64_t bytes) const;

  const char* _bytes;
  size_t _length;
  size_t _offset = 0;
};

// Writes fields in order into a buffer the caller sized with the vector's
// serializedSize.
class ByteWriter {
 public:
  explicit ByteWriter(char* bytes) : _bytes(bytes) {}

  void writeU32(uint32_t value) { writeArray(&value, 1); }

  // A count followed by that many fields.
  template <typename T>
  void writeCounted(const std::vector<T>& values) {
    writeU32(static_cast<uint32_t>(values.size()));
    writeArray(values.data(), values.size());
  }

  template <typename T>
  void writeArray(const T* values, size_t count) {
    static_assert(sizeof(T) == 4, "byte-form fields are 4 bytes wide");
    if (count != 0) {
      std::memcpy(_bytes + _offset, values, count * 4);
    }
    _offset += count * 4;
  }

 private:
  char* _bytes;
  size_t _offset = 0;
};

// Length of a byte form; refuses forms whose length does not fit the u32
// size fields (std::length_error).
uint32_t checkedByteSize(uint64_t bytes);

// n × density in single precision, truncated toward zero; a negative or NaN
// product gives 0 and one beyond the u32 range saturates.
uint32_t scaledCount(uint32_t n, float density);

}  // namespace velmora::compression
