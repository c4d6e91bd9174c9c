#include <velmora/compression/CountSketch.h>

#include <velmora/compression/ByteForm.h>
#include <velmora/utils/FloatText.h>

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>
#include <stdexcept>

namespace velmora::compression {

namespace {

// A position's sign is +1 when its hash is odd and -1 when even; the sign
// bit that multiplies a float by it.
uint32_t signBitOf(uint64_t hash) {
  return static_cast<uint32_t>((hash & 1) ^ 1) << 31;
}

// value × sign as a sign-bit flip: exact, like the product, and without a
// branch on a sign that is random by design.
float withSignBit(float value, uint32_t signBit) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  bits ^= signBit;
  std::memcpy(&value, &bits, 4);
  return value;
}

}  // namespace

template <typename T>
CountSketch<T>::CountSketch(const T* data, uint32_t n, uint32_t numSketches,
                            const std::vector<uint32_t>& bucketSeeds,
                            const std::vector<uint32_t>& signSeeds,
                            float density)
    : _uncompressedSize(n) {
  if (bucketSeeds.size() < numSketches || signSeeds.size() < numSketches) {
    throw std::invalid_argument(fmt::format(
        "A count sketch of {} rows needs as many bucket and sign seeds; got "
        "{} and {}.",
        numSketches, bucketSeeds.size(), signSeeds.size()));
  }
  // Without rows every estimate would be the mean over none; without a
  // positive density the buckets would not depend on it.
  if (numSketches == 0) {
    throw std::invalid_argument(
        "Count sketch compression needs a sample_population_size of at least "
        "1.");
  }
  if (!(density > 0.0f && std::isfinite(density))) {
    throw std::invalid_argument(fmt::format(
        "Count sketch compression needs a finite compression_density above 0; "
        "got {}.",
        floatText(density)));
  }
  uint32_t length = scaledCount(n, density) | 1u;
  checkedByteSize(20 + static_cast<uint64_t>(numSketches) *
                           (12 + 4 * static_cast<uint64_t>(length)));

  _rows.assign(numSketches, std::vector<T>(length, 0));
  _bucketHashes.reserve(numSketches);
  _signHashes.reserve(numSketches);
  for (uint32_t i = 0; i < numSketches; i++) {
    _bucketHashes.emplace_back(bucketSeeds[i]);
    _signHashes.emplace_back(signSeeds[i]);
  }

  // Each row is summed by one thread in position order, so every bucket
  // gets the same sum whatever the thread count, without atomic adds.
#pragma omp parallel for schedule(static)
  for (int64_t j = 0; j < static_cast<int64_t>(numSketches); j++) {
    T* row = _rows[j].data();
    forRow(j, 0, n, [&](uint32_t p, uint64_t bucket, uint32_t signBit) {
      row[bucket] += withSignBit(data[p], signBit);
    });
    // Finite values summing past the float range stay at its edge: an
    // infinite bucket read with the other sign beside an infinite one of
    // another row would make the estimate NaN.
    for (uint32_t b = 0; b < length; b++) {
      row[b] = std::clamp(row[b], std::numeric_limits<T>::lowest(),
                          std::numeric_limits<T>::max());
    }
  }
}

template <typename T>
CountSketch<T> CountSketch<T>::fromSerialized(const char* bytes,
                                              size_t length) {
  ByteReader reader(bytes, length);
  reader.readU32();  // the scheme, chosen by the caller
  CountSketch sketch(reader.readUncompressedSize());
  uint32_t numSketches = reader.readU32();

  auto bucketSeeds = reader.readCounted<uint32_t>();
  auto signSeeds = reader.readCounted<uint32_t>();
  if (bucketSeeds.size() != numSketches || signSeeds.size() != numSketches) {
    throw std::invalid_argument(fmt::format(
        "Count sketch bytes hold {} rows but {} bucket seeds and {} sign "
        "seeds.",
        numSketches, bucketSeeds.size(), signSeeds.size()));
  }

  // Every row holds at least its length field, so the seed counts above
  // bound the rows by the buffer's size.
  sketch._rows.resize(numSketches);
  for (uint32_t i = 0; i < numSketches; i++) {
    auto& row = sketch._rows[i];
    row = reader.readCounted<T>();
    if (row.empty()) {
      throw std::invalid_argument("Count sketch bytes hold a row of length 0.");
    }
    if (row.size() != sketch._rows[0].size()) {
      throw std::invalid_argument(fmt::format(
          "Count sketch bytes hold rows of different lengths ({} and {}).",
          sketch._rows[0].size(), row.size()));
    }
  }
  reader.requireEnd();

  sketch._bucketHashes.reserve(numSketches);
  sketch._signHashes.reserve(numSketches);
  for (uint32_t i = 0; i < numSketches; i++) {
    sketch._bucketHashes.emplace_back(bucketSeeds[i]);
    sketch._signHashes.emplace_back(signSeeds[i]);
  }
  return sketch;
}

template <typename T>
template <typename F>
void CountSketch<T>::forRow(size_t j, uint32_t begin, uint32_t end,
                            F&& f) const {
  const auto& bucketHash = _bucketHashes[j];
  const auto& signHash = _signHashes[j];
  // Rows built from one seed take bucket and sign from one hash value.
  bool oneHash = bucketHash.seed() == signHash.seed();
  uint64_t length = rowLength();
  // The buckets of a block are hashed first and visited after, so that the
  // scattered row accesses of a block overlap in memory instead of each
  // waiting behind its own hash.
  constexpr uint32_t kBlock = 512;
  uint32_t buckets[kBlock];
  uint32_t signBits[kBlock];
  for (uint64_t start = begin; start < end; start += kBlock) {
    auto count = static_cast<uint32_t>(std::min<uint64_t>(kBlock, end - start));
    for (uint32_t i = 0; i < count; i++) {
      uint64_t hash = bucketHash.gethash(start + i);
      buckets[i] = static_cast<uint32_t>(hash % length);
      signBits[i] = signBitOf(oneHash ? hash : signHash.gethash(start + i));
    }
    for (uint32_t i = 0; i < count; i++) {
      f(static_cast<uint32_t>(start + i), buckets[i], signBits[i]);
    }
  }
}

template <typename T>
T CountSketch<T>::get(uint32_t index) const {
  T sum = 0;
  for (size_t j = 0; j < _rows.size(); j++) {
    forRow(j, index, index + 1, [&](uint32_t, uint64_t bucket, uint32_t sign) {
      sum += withSignBit(_rows[j][bucket], sign);
    });
  }
  // A sketch read without rows holds nothing of the vector: it estimates 0.
  return _rows.empty() ? T{0} : sum / static_cast<T>(_rows.size());
}

template <typename T>
void CountSketch<T>::set(uint32_t index, T value) {
  for (size_t j = 0; j < _rows.size(); j++) {
    forRow(j, index, index + 1, [&](uint32_t, uint64_t bucket, uint32_t sign) {
      _rows[j][bucket] += withSignBit(value, sign);
    });
  }
}

template <typename T>
void CountSketch<T>::clear() {
  _rows = {};
  _bucketHashes = {};
  _signHashes = {};
  _uncompressedSize = 0;
}

template <typename T>
void CountSketch<T>::decompressInto(T* dense) const {
  // Blocks of positions walk the rows one after another, so one row's hash
  // tables stay in cache and the bucket reads of a block overlap; each
  // position still sums its rows in row order.
  constexpr uint32_t kBlock = 2048;
  uint32_t n = _uncompressedSize;
  int64_t blocks = (static_cast<int64_t>(n) + kBlock - 1) / kBlock;
  T count = static_cast<T>(_rows.size());
#pragma omp parallel for schedule(static)
  for (int64_t b = 0; b < blocks; b++) {
    uint32_t begin = b * kBlock;
    uint32_t end = std::min<uint64_t>(n, begin + uint64_t{kBlock});
    std::fill(dense + begin, dense + end, T{0});
    for (size_t j = 0; j < _rows.size(); j++) {
      const T* row = _rows[j].data();
      forRow(j, begin, end, [&](uint32_t p, uint64_t bucket, uint32_t sign) {
        dense[p] += withSignBit(row[bucket], sign);
      });
    }
    // A sketch read without rows holds nothing of the vector: it estimates 0.
    if (count > 0) {
      for (uint32_t p = begin; p < end; p++) {
        dense[p] /= count;
      }
    }
  }
}

template <typename T>
uint32_t CountSketch<T>::serializedSize() const {
  return checkedByteSize(20 +
                         static_cast<uint64_t>(_rows.size()) *
                             (12 + 4 * static_cast<uint64_t>(rowLength())));
}

template <typename T>
void CountSketch<T>::serialize(char* bytes) const {
  ByteWriter writer(bytes);
  auto numSketches = static_cast<uint32_t>(_rows.size());
  writer.writeU32(static_cast<uint32_t>(CompressionScheme::CountSketch));
  writer.writeU32(_uncompressedSize);
  writer.writeU32(numSketches);
  writer.writeU32(numSketches);
  for (const auto& hash : _bucketHashes) {
    writer.writeU32(hash.seed());
  }
  writer.writeU32(numSketches);
  for (const auto& hash : _signHashes) {
    writer.writeU32(hash.seed());
  }
  for (const auto& row : _rows) {
    writer.writeCounted(row);
  }
}

template <typename T>
void CountSketch<T>::extend(const CountSketch& other) {
  if (&other == this) {  // inserting a vector's own elements is undefined
    CountSketch copy = other;
    extend(copy);
    return;
  }
  if (rowLength() != other.rowLength()) {
    throw std::length_error(
        "Cannot extend a count sketch with another count sketch of different "
        "size.");
  }
  checkedByteSize(20 +
                  (static_cast<uint64_t>(_rows.size()) + other._rows.size()) *
                      (12 + 4 * static_cast<uint64_t>(rowLength())));
  _rows.insert(_rows.end(), other._rows.begin(), other._rows.end());
  _bucketHashes.insert(_bucketHashes.end(), other._bucketHashes.begin(),
                       other._bucketHashes.end());
  _signHashes.insert(_signHashes.end(), other._signHashes.begin(),
                     other._signHashes.end());
}

template class CountSketch<float>;

}  // namespace velmora::compression
