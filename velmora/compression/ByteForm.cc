#include <velmora/compression/ByteForm.h>

#include <limits>
#include <stdexcept>
#include <string>

namespace velmora::compression {

void ByteReader::require(uint64_t bytes) const {
  if (bytes > _length - _offset) {
    throw std::invalid_argument(
        "Compressed vector is truncated: it needs at least " +
        std::to_string(_offset + bytes) + " bytes but has " +
        std::to_string(_length) + ".");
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
  if (!(product > 0.0f)) {
    return 0;
  }
  if (product >= 4294967296.0f) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(product);
}

}  // namespace velmora::compression
