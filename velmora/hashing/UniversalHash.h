#pragma once

#include <velmora/archive/Archive.h>
#include <cstdint>

namespace velmora::hashing {

// Seeded tabulation hash of 64-bit keys: one table of 256 entries per key
// byte, XORed together. Stored inline, so copies are 16 KiB.
class UniversalHash {
 public:
  explicit UniversalHash(uint32_t seed);
  explicit UniversalHash(const ar::Archive& archive);

  uint64_t gethash(uint64_t key) const {
    uint64_t h = 0;
    for (uint32_t i = 0; i < 8; i++) {
      h ^= _table[i][(key >> (8 * i)) & 0xFF];
    }
    return h;
  }

  uint32_t seed() const { return _seed; }

  ar::ConstArchivePtr toArchive() const;

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

  // Bytes of the serialised form: the seed and the eight tables.
  static constexpr uint64_t kSerializedBytes = 4 + 8 * 256 * 8;

  UniversalHash() = default;  // for loading only

 private:
  uint32_t _seed = 0;
  uint64_t _table[8][256] = {};
};

}  // namespace velmora::hashing
