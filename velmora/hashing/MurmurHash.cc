#include <velmora/hashing/MurmurHash.h>

namespace velmora::hashing {

namespace {

inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

inline uint32_t fmix32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

inline uint32_t blockAt(const uint8_t* p) {
  // Byte by byte so the result does not depend on the host's byte order.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

inline uint32_t mixBlock(uint32_t k1) {
  k1 *= 0xcc9e2d51u;
  k1 = rotl32(k1, 15);
  return k1 * 0x1b873593u;
}

inline uint32_t mixInto(uint32_t h1, uint32_t k1) {
  return rotl32(h1 ^ k1, 13) * 5 + 0xe6546b64u;
}

// The tail's mixed block, 0 when there is no tail.
inline uint32_t mixedTail(const uint8_t* tail, uint32_t length) {
  uint32_t k1 = 0;
  switch (length & 3u) {
    case 3:
      k1 ^= static_cast<uint32_t>(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      k1 ^= static_cast<uint32_t>(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      k1 ^= tail[0];
      return mixBlock(k1);
  }
  return 0;
}

}  // namespace

void MurmurHashSeeds(const char* key, uint32_t length, const uint32_t* seeds,
                     uint32_t count, uint32_t* out) {
  const auto* data = reinterpret_cast<const uint8_t*>(key);
  const uint32_t nblocks = length / 4;
  const uint32_t tail = mixedTail(data + 4 * nblocks, length);
  // Seeds a group at a time, the group's states side by side so the
  // compiler can mix them in vector registers.
  constexpr uint32_t kGroup = 8;
  for (uint32_t first = 0; first < count; first += kGroup) {
    const uint32_t lanes = count - first < kGroup ? count - first : kGroup;
    uint32_t h[kGroup] = {};
    for (uint32_t l = 0; l < lanes; l++) {
      h[l] = seeds[first + l];
    }
    for (uint32_t i = 0; i < nblocks; i++) {
      const uint32_t k1 = mixBlock(blockAt(data + 4 * i));
      for (uint32_t l = 0; l < kGroup; l++) {
        h[l] = mixInto(h[l], k1);
      }
    }
    for (uint32_t l = 0; l < lanes; l++) {
      out[first + l] = fmix32((h[l] ^ tail) ^ length);
    }
  }
}

uint32_t MurmurHash(const char* key, uint32_t length, uint32_t seed) {
  const auto* data = reinterpret_cast<const uint8_t*>(key);
  const uint32_t nblocks = length / 4;
  uint32_t h1 = seed;
  for (uint32_t i = 0; i < nblocks; i++) {
    h1 = mixInto(h1, mixBlock(blockAt(data + 4 * i)));
  }
  h1 ^= mixedTail(data + 4 * nblocks, length);
  h1 ^= length;
  return fmix32(h1);
}

}  // namespace velmora::hashing
