/*
 * Holds the checks behind the byte forms: reads stay inside the buffer, lengths fit 32 bits, and a
 * density becomes an element count without an undefined conversion.
 */
#include <velmora/compression/ByteForm.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace velmora::compression {

void ByteReader::require(uint64_t bytes) const {
  // The subtraction cannot underflow, because _offset never passes _length. With 10 bytes and
  // _offset 8, a 4-byte read compares 4 > 2 and reports a need of 12.
  if (bytes > _length - _offset) {
    throw std::invalid_argument(
        "Compressed vector is truncated: it needs at least " +
        std::to_string(_offset + bytes) + " bytes but has " +
        std::to_string(_length) + ".");
  }
}

uint32_t ByteReader::readUncompressedSize() {
  constexpr uint32_t kMaxSize = std::numeric_limits<int32_t>::max();
  uint32_t size = readU32();
  if (size > kMaxSize) {
    throw std::invalid_argument(
        "Compressed vector claims an uncompressed size of " +
        std::to_string(size) + " elements; at most " +
        std::to_string(kMaxSize) + " are allowed.");
  }
  return size;
}

void ByteReader::requireEnd() const {
  if (_offset != _length) {
    throw std::invalid_argument("Unexpected " +
                                std::to_string(_length - _offset) +
                                " bytes after the saved object.");
  }
}

uint32_t checkedByteSize(uint64_t bytes) {
  if (bytes > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("Compressed vector would take " +
                            std::to_string(bytes) +
                            " bytes; its byte form holds at most 4294967295.");
  }
  return static_cast<uint32_t>(bytes);
}

uint32_t scaledCount(uint32_t n, float density) {
  float product = static_cast<float>(n) * density;
  // Written as a negation so that NaN, which fails the comparison, also gives 0.
  if (!(product > 0.0f)) {
    return 0;
  }
  // 2^32 is exact as a float while 4294967295 is not; casting a product this large would be
  // undefined.
  if (product >= 4294967296.0f) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(product);
}

}  // namespace velmora::compression
