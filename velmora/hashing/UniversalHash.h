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

  // Written out: the eight loads are independent, and the loop form was not
  // unrolled at -O2.
  uint64_t gethash(uint64_t key) const {
    return _table[0][key & 0xFF] ^ _table[1][(key >> 8) & 0xFF] ^
           _table[2][(key >> 16) & 0xFF] ^ _table[3][(key >> 24) & 0xFF] ^
           _table[4][(key >> 32) & 0xFF] ^ _table[5][(key >> 40) & 0xFF] ^
           _table[6][(key >> 48) & 0xFF] ^ _table[7][key >> 56];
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
