/*
 * Makes seeded normal test data and converts compressed vectors to and from raw bytes and 32-bit
 * fields, so that tests can check or hand-write the serialized layout. Fields use the machine's
 * own byte order.
 */
#pragma once

#include <velmora/compression/CompressedVector.h>
#include <velmora/utils/Random.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace velmora::compression::testing {

inline std::vector<float> normalData(uint32_t n, uint32_t seed) {
  std::vector<float> data(n);
  fillNormal(data, seed, 0.0f, 1.0f);
  return data;
}

// The buffer is sized by serializedSize(), so that figure must cover everything serialize()
// writes.
inline std::vector<char> bytesOf(const CompressedVector<float>& vector) {
  std::vector<char> bytes(vector.serializedSize());
  vector.serialize(bytes.data());
  return bytes;
}

// The byte form as its 4-byte fields.
inline std::vector<uint32_t> fieldsOf(const std::vector<char>& bytes) {
  // Division rounds down, so up to three trailing bytes are dropped.
  std::vector<uint32_t> fields(bytes.size() / 4);
  std::memcpy(fields.data(), bytes.data(), fields.size() * 4);
  return fields;
}

inline std::vector<char> bytesFromFields(const std::vector<uint32_t>& fields) {
  std::vector<char> bytes(fields.size() * 4);
  std::memcpy(bytes.data(), fields.data(), bytes.size());
  return bytes;
}

inline uint32_t bitsOf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

}  // namespace velmora::compression::testing
