#include <velmora/compression/DragonVector.h>

#include <velmora/compression/ByteForm.h>
#include <velmora/hashing/UniversalHash.h>
#include <velmora/utils/Random.h>
#include <velmora/utils/FloatText.h>

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace velmora::compression {

namespace {

uint32_t floatBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

float bitsToFloat(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

uint32_t slotOf(const hashing::UniversalHash& hash, uint32_t index,
                size_t slots) {
  return static_cast<uint32_t>(hash.gethash(index) % slots);
}

// The number of sampled magnitudes above the threshold, within the sample.
uint32_t checkedKeptSamples(uint32_t n, uint32_t sampleSize, float density) {
  if (n == 0) {
    throw std::invalid_argument(
        "Cannot compress an empty vector with dragon compression.");
  }
  if (sampleSize == 0) {
    throw std::invalid_argument(
        "Dragon compression needs a sample_population_size of at least 1.");
  }
  // A density given as 1/S may round just below it in single precision, so
  // the bound is the float nearest to 1/S.
  float lowest = static_cast<float>(1.0 / sampleSize);
  if (!(density >= lowest && density <= 1.0f)) {
    throw std::invalid_argument(fmt::format(
        "Dragon compression needs a compression_density between "
        "1/sample_population_size and 1; got {} with sample_population_size "
        "{}.",
        floatText(density), sampleSize));
  }
  return std::clamp<uint32_t>(scaledCount(sampleSize, density), 1, sampleSize);
}

}  // namespace

template <typename T>
T DragonVector<T>::estimateThreshold(const T* data, uint32_t n, uint32_t seed,
                                     uint32_t sampleSize, float density) {
  static_assert(sizeof(T) == 4, "dragon slots pack a 4-byte value");
  uint32_t kept = checkedKeptSamples(n, sampleSize, density);
  // Magnitudes are non-negative, so their bit patterns order like the
  // floats, with NaN above infinity: a total order for the selection.
  std::vector<uint32_t> sample;
  if (sampleSize > n) {
    // More draws than entries: the whole vector is the better sample, and
    // its cost follows the vector, not the count asked for.
    kept = std::clamp<uint32_t>(scaledCount(n, density), 1, n);
    sample.resize(n);
    for (uint32_t i = 0; i < n; i++) {
      sample[i] = floatBits(std::fabs(data[i]));
    }
  } else {
    Mt19937 gen(seed);
    sample.resize(sampleSize);
    for (auto& value : sample) {
      value = floatBits(std::fabs(data[uniformBelow(gen, n)]));
    }
  }
  sampleSize = static_cast<uint32_t>(sample.size());
  auto rank = sample.begin() + (sampleSize - kept);
  std::nth_element(sample.begin(), rank, sample.end());
  return bitsToFloat(*rank);
}

template <typename T>
DragonVector<T>::DragonVector(const T* data, uint32_t n, uint32_t seed,
                              uint32_t sampleSize, float density)
    : _uncompressedSize(n), _seed(seed) {
  T threshold = estimateThreshold(data, n, seed, sampleSize, density);
  uint32_t slots = std::max(scaledCount(n, density), std::min(n, _minSlots));
  checkedByteSize(20 + 8 * static_cast<uint64_t>(slots));

  hashing::UniversalHash hash(seed);
  // A slot holds (position << 32 | value bits) and keeps the highest
  // position placed in it, as sequential placement would, whatever the
  // thread count. An empty slot is 0: position 0 with value 0.0.
  std::vector<uint64_t> packed(slots, 0);
#pragma omp parallel for schedule(static)
  for (int64_t i = 0; i < static_cast<int64_t>(n); i++) {
    T value = data[i];
    if (std::fabs(value) > threshold) {
      uint64_t& slot = packed[slotOf(hash, i, slots)];
      uint64_t entry = (static_cast<uint64_t>(i) << 32) | floatBits(value);
      uint64_t current = __atomic_load_n(&slot, __ATOMIC_RELAXED);
      while (entry > current &&
             !__atomic_compare_exchange_n(&slot, &current, entry, true,
                                          __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
      }
    }
  }

  _indices.resize(slots);
  _values.resize(slots);
  for (uint32_t j = 0; j < slots; j++) {
    _indices[j] = static_cast<uint32_t>(packed[j] >> 32);
    _values[j] = bitsToFloat(static_cast<uint32_t>(packed[j]));
  }
}

template <typename T>
DragonVector<T> DragonVector<T>::fromSerialized(const char* bytes,
                                                size_t length) {
  ByteReader reader(bytes, length);
  reader.readU32();  // the scheme, chosen by the caller
  uint32_t n = reader.readUncompressedSize();
  DragonVector vector(n, reader.readU32());
  vector._indices = reader.readCounted<uint32_t>();
  vector._values = reader.readCounted<T>();
  reader.requireEnd();

  if (vector._indices.size() != vector._values.size()) {
    throw std::invalid_argument(
        fmt::format("Dragon vector bytes hold {} indices but {} values.",
                    vector._indices.size(), vector._values.size()));
  }
  for (uint32_t index : vector._indices) {
    if (index >= n) {
      throw std::invalid_argument(fmt::format(
          "Dragon vector bytes hold position {}, at or past its uncompressed "
          "size {}.",
          index, n));
    }
  }
  return vector;
}

template <typename T>
T DragonVector<T>::get(uint32_t index) const {
  if (_indices.empty()) {
    return 0;
  }
  uint32_t slot = slotOf(hashing::UniversalHash(_seed), index, _indices.size());
  // A conditional rather than a product with 0, so that an infinite value in
  // the slot does not turn another position's estimate into NaN.
  return _indices[slot] == index ? _values[slot] : 0;
}

template <typename T>
void DragonVector<T>::set(uint32_t index, T value) {
  if (_indices.empty()) {
    throw std::logic_error(
        "Cannot set a value in a dragon vector that has no slots.");
  }
  uint32_t slot = slotOf(hashing::UniversalHash(_seed), index, _indices.size());
  _indices[slot] = index;
  _values[slot] = value;
}

template <typename T>
void DragonVector<T>::clear() {
  _indices = {};
  _values = {};
  _uncompressedSize = 0;
}

template <typename T>
void DragonVector<T>::decompressInto(T* dense) const {
  int64_t n = _uncompressedSize;
#pragma omp parallel for schedule(static)
  for (int64_t i = 0; i < n; i++) {
    dense[i] = 0;
  }
  for (size_t j = 0; j < _indices.size(); j++) {
    // Only a concatenation of vectors of different sizes holds positions
    // past the end; they have no place in this vector.
    if (_indices[j] < _uncompressedSize) {
      dense[_indices[j]] += _values[j];
    }
  }
}

template <typename T>
uint32_t DragonVector<T>::serializedSize() const {
  return checkedByteSize(20 + 4 * static_cast<uint64_t>(_indices.size()) +
                         4 * static_cast<uint64_t>(_values.size()));
}

template <typename T>
void DragonVector<T>::serialize(char* bytes) const {
  ByteWriter writer(bytes);
  writer.writeU32(static_cast<uint32_t>(CompressionScheme::Dragon));
  writer.writeU32(_uncompressedSize);
  writer.writeU32(_seed);
  writer.writeCounted(_indices);
  writer.writeCounted(_values);
}

template <typename T>
void DragonVector<T>::extend(const DragonVector& other) {
  if (&other == this) {  // inserting a vector's own elements is undefined
    DragonVector copy = other;
    extend(copy);
    return;
  }
  checkedByteSize(20 + 8 * (static_cast<uint64_t>(_indices.size()) +
                            other._indices.size()));
  _indices.insert(_indices.end(), other._indices.begin(), other._indices.end());
  _values.insert(_values.end(), other._values.begin(), other._values.end());
}

template class DragonVector<float>;

}  // namespace velmora::compression
