/*
 * Draws random numbers from a Mersenne twister that refills its 624 words in one go, and turns raw
 * draws into bounded integers, floats and normal samples. Callers pass their generator in;
 * rejection makes the number of draws per call vary, so reordering calls changes later results. A
 * process-wide engine is seeded at load from freshBits, which also feeds the identifiers and never
 * touches that engine.
 */
#include <velmora/utils/Random.h>

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>

namespace velmora {

void Mt19937::seed_(uint32_t seed) {
  _state[0] = seed;
  for (uint32_t i = 1; i < 624; i++) {
    _state[i] = 1812433253u * (_state[i - 1] ^ (_state[i - 1] >> 30)) + i;
  }
  // Marks the block as used up, so the first draw after seeding twists before it reads.
  _index = 624;
}

void Mt19937::twist() {
  constexpr uint32_t kUpper = 0x80000000u;
  constexpr uint32_t kLower = 0x7fffffffu;
  for (uint32_t i = 0; i < 624; i++) {
    // The update is in place and must run upwards: from i = 227 on, (i + 397) % 624 reads words
    // this pass has already replaced.
    uint32_t y = (_state[i] & kUpper) | (_state[(i + 1) % 624] & kLower);
    uint32_t next = _state[(i + 397) % 624] ^ (y >> 1);
    if (y & 1u) {
      next ^= 0x9908b0dfu;
    }
    _state[i] = next;
  }
  _index = 0;
}

uint32_t Mt19937::operator()() {
  if (_index >= 624) {
    twist();
  }
  uint32_t y = _state[_index++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

uint32_t uniformBelow(Mt19937& gen, uint32_t bound) {
  if (bound <= 1) {
    return 0;
  }
  // Starting from bound - 1 keeps powers of two free of rejection: 8 gives mask 7. A bound of 10
  // smears 9 into 15, and draws 10 to 15 are retried.
  uint32_t mask = bound - 1;
  mask |= mask >> 1;
  mask |= mask >> 2;
  mask |= mask >> 4;
  mask |= mask >> 8;
  mask |= mask >> 16;
  while (true) {
    uint32_t draw = gen() & mask;
    if (draw < bound) {
      return draw;
    }
  }
}

uint32_t uniformInt(Mt19937& gen, uint32_t lo, uint32_t hi) {
  if (hi <= lo) {
    return lo;
  }
  // Taken in 64 bits because the full range, 0 to 0xFFFFFFFF, has a span of 2^32, which would wrap
  // to 0.
  uint64_t span = static_cast<uint64_t>(hi) - lo + 1;
  if (span > 0xFFFFFFFFull) {
    return gen();
  }
  return lo + uniformBelow(gen, static_cast<uint32_t>(span));
}

uint64_t standardUniformInt(Mt19937& gen, uint64_t lo, uint64_t hi) {
  constexpr uint64_t kDrawRange = 0xFFFFFFFFull;
  const uint64_t range = hi - lo;
  uint64_t value;
  if (range < kDrawRange) {
    const uint32_t bound = static_cast<uint32_t>(range + 1);
    uint64_t product = uint64_t{gen()} * bound;
    uint32_t low = static_cast<uint32_t>(product);
    if (low < bound) {
      // This is 2^32 mod bound, 4 for a bound of 6; rejecting low parts under it leaves each
      // result equally likely. It is below bound, so the outer test often spares the division.
      const uint32_t threshold = (0u - bound) % bound;
      while (low < threshold) {
        product = uint64_t{gen()} * bound;
        low = static_cast<uint32_t>(product);
      }
    }
    value = product >> 32;
  } else if (range == kDrawRange) {
    value = gen();
  } else {
    uint64_t high;
    do {
      high = (kDrawRange + 1) *
             standardUniformInt(gen, 0, range / (kDrawRange + 1));
      // The sum can wrap past 2^64, which value < high detects. The nested range is below 2^32, so
      // the recursion goes one level deep.
      value = high + gen();
    } while (value > range || value < high);
  }
  return lo + value;
}

float uniformFloat(Mt19937& gen) {
  // 24 bits fit a float exactly, so the largest result is 16777215 / 16777216, below 1.
  return static_cast<float>(gen() >> 8) * (1.0f / 16777216.0f);
}

float uniformFraction(Mt19937& gen) {
  return static_cast<float>(gen()) * (1.0f / 4294967296.0f);
}

float NormalSampler::operator()(Mt19937& gen) {
  // The saved value is kept unscaled and belongs to the sampler, so reseeding gen does not discard
  // it.
  if (_hasSaved) {
    _hasSaved = false;
    return _saved * _stddev + _mean;
  }
  // Marsaglia's polar method in single precision; each uniform in [-1, 1)
  // comes from one generator output.
  float u;
  float v;
  float s;
  do {
    u = static_cast<float>(gen()) * 4.656612873077393e-10f - 1.0f;
    v = static_cast<float>(gen()) * 4.656612873077393e-10f - 1.0f;
    s = u * u + v * v;
  } while (s > 1.0f || s == 0.0f);
  float f = std::sqrt(-2.0f * std::log(s) / s);
  _saved = v * f;
  _hasSaved = true;
  return u * f * _stddev + _mean;
}

void fillNormal(std::vector<float>& values, uint32_t seed, float mean,
                float stddev) {
  Mt19937 gen(seed);
  NormalSampler normal(mean, stddev);
  for (auto& v : values) {
    v = normal(gen);
  }
}

namespace {

// Built on first use, so load-time initialisers find it constructed.
Mt19937& globalEngine() {
  static Mt19937 engine;
  return engine;
}

std::string makeInstanceId() { return generateRandomHexId(16); }

}  // namespace

// Processes started together (parallel jobs) must not share an identifier
// nor a seed, so both come from freshBits.
static const std::string gInstanceId = makeInstanceId();

uint64_t freshBits(uint64_t salt) {
  uint64_t fresh = 0;
  if (::getrandom(&fresh, sizeof(fresh), GRND_NONBLOCK) !=
      static_cast<ssize_t>(sizeof(fresh))) {
    fresh = 0;  // the clock, the process id and the salt alone
  }
  uint64_t mixed =
      fresh ^ salt ^ (static_cast<uint64_t>(::getpid()) << 40) ^
      static_cast<uint64_t>(
          std::chrono::system_clock::now().time_since_epoch().count());
  // The finaliser of splitmix64, so that every input bit moves every output
  // bit.
  mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9ull;
  mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111ebull;
  return mixed ^ (mixed >> 31);
}

static const bool gSeeded = [] {
  const uint64_t bits = freshBits();
  globalEngine().seed(static_cast<uint32_t>(bits ^ (bits >> 32)));
  return true;
}();

uint32_t randomEngineDraw() { return globalEngine()(); }

void setSeed(uint32_t seed) { globalEngine().seed(seed); }

std::string generateRandomHexId(uint32_t numBytes) {
  // Fresh bits at every call, none kept: no device to open (a container or
  // chroot may have none), no state shared by threads or inherited by a fork.
  static std::atomic<uint64_t> calls{0};
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  out.reserve(2 * static_cast<size_t>(numBytes));
  uint64_t bits = 0;
  for (uint64_t i = 0; i < 2ull * numBytes; i++) {
    // One 64-bit value yields 16 digits, so 16 bytes take two freshBits calls, each with its own
    // count as salt.
    if (i % 16 == 0) {
      bits = freshBits(calls.fetch_add(1, std::memory_order_relaxed));
    }
    out.push_back(kDigits[bits & 0xF]);
    bits >>= 4;
  }
  return out;
}

const std::string& instanceId() { return gInstanceId; }

}  // namespace velmora
