#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

// The standard 32-bit Mersenne twister. Its raw outputs are portable; the
// draws below are defined on top of them so that results do not depend on the
// standard library's distributions.
class Mt19937 {
 public:
  explicit Mt19937(uint32_t seed = 5489u) { seed_(seed); }

  void seed(uint32_t seed) { seed_(seed); }
  uint32_t operator()();

  using result_type = uint32_t;
  static constexpr uint32_t min() { return 0; }
  static constexpr uint32_t max() { return 0xFFFFFFFFu; }

 private:
  void seed_(uint32_t seed);
  void twist();

  uint32_t _state[624];
  uint32_t _index;
};

// Uniform integer in [0, bound) by masking to the smallest enclosing power of
// two and rejecting draws that fall outside.
uint32_t uniformBelow(Mt19937& gen, uint32_t bound);

// Uniform integer in [lo, hi], both inclusive.
uint32_t uniformInt(Mt19937& gen, uint32_t lo, uint32_t hi);

// Uniform float in [0, 1) from the top 24 bits of one draw.
float uniformFloat(Mt19937& gen);

// A whole draw rounded to float and scaled by 2^-32; may round up to 1.
float uniformFraction(Mt19937& gen);

// Fisher-Yates from the front: position i swaps with i + j, j drawn from
// [0, n - 1 - i].
template <typename T>
void shuffle(std::vector<T>& items, Mt19937& gen) {
  size_t n = items.size();
  for (size_t i = 0; i + 1 < n; i++) {
    size_t j = uniformInt(gen, 0, static_cast<uint32_t>(n - 1 - i));
    if (j != 0) {
      std::swap(items[i], items[i + j]);
    }
  }
}

// Uniform integer in [lo, hi] drawn as the C++ standard library's
// std::uniform_int_distribution draws it from a 32-bit Mersenne twister
// (GNU libstdc++): a span below 2^32 by Lemire's multiply-and-reject, a span
// of exactly 2^32 by one raw draw, a wider one from a nested draw of its high
// part plus one raw draw.
uint64_t standardUniformInt(Mt19937& gen, uint64_t lo, uint64_t hi);

// std::shuffle as GNU libstdc++ does it with a 32-bit generator: up to 65535
// items, position 1 first when the count is even, then two positions from
// each draw; more items, one draw per position from the second on.
template <typename T>
void standardShuffle(std::vector<T>& items, Mt19937& gen) {
  const uint64_t n = items.size();
  auto swap = [&](uint64_t a, uint64_t b) {
    if (a != b) std::swap(items[a], items[b]);
  };
  if (n == 0) {
    return;
  }
  if (0xFFFFFFFFull / n >= n) {
    uint64_t i = 1;
    if (n % 2 == 0) {
      swap(i, standardUniformInt(gen, 0, 1));
      i++;
    }
    while (i != n) {
      const uint64_t range = i + 1;
      const uint64_t pair = standardUniformInt(gen, 0, range * (range + 1) - 1);
      swap(i++, pair / (range + 1));
      swap(i++, pair % (range + 1));
    }
    return;
  }
  for (uint64_t i = 1; i < n; i++) {
    swap(i, standardUniformInt(gen, 0, i));
  }
}

// Normal samples by the polar (Marsaglia) method; keeps the second value of
// each accepted pair for the next call.
class NormalSampler {
 public:
  NormalSampler(float mean, float stddev) : _mean(mean), _stddev(stddev) {}
  float operator()(Mt19937& gen);

 private:
  float _mean;
  float _stddev;
  bool _hasSaved = false;
  float _saved = 0.0f;
};

// Fills values in memory order with normal samples from a generator seeded
// once with `seed`.
void fillNormal(std::vector<float>& values, uint32_t seed, float mean,
                float stddev);

// The next output of the process-wide generator, which each process seeds
// at load with a seed of its own (from freshBits) until setSeed.
uint32_t randomEngineDraw();

// Reseeds the process-wide generator.
void setSeed(uint32_t seed);

// 2*numBytes upper-case hex characters made of freshBits, so that no other
// call, thread or process makes the same; never affected by setSeed.
std::string generateRandomHexId(uint32_t numBytes);

// 64 bits that no other call, thread, process or forked child shares: the
// kernel's random source, mixed with the clock in nanoseconds, the process
// id (read at each call, so a fork differs from its parent) and `salt` (a
// count of the caller's calls, say), in case the source gives little.
// Never affected by setSeed.
uint64_t freshBits(uint64_t salt = 0);

// The identifier of this process, made once at load.
const std::string& instanceId();

}  // namespace velmora
