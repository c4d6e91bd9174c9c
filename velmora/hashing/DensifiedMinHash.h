#pragma once

#include <velmora/hashing/HashFunction.h>

namespace velmora::hashing {

// One-permutation MinHash with densification over the set of a sparse
// input's indices; values are ignored.
class DensifiedMinHash final : public HashFunction {
 public:
  DensifiedMinHash(uint32_t hashes_per_table, uint32_t num_tables,
                   uint32_t range, uint32_t seed);

  void hashSingleSparse(const uint32_t* indices, const float* values,
                        uint32_t length, uint32_t* output) const final;
  // Always throws: only index sets can be hashed.
  void hashSingleDense(const float* values, uint32_t dim,
                       uint32_t* output) const final;

  std::unique_ptr<HashFunction> copyWithNewSeeds() const final;

  std::string getName() const final { return "DensifiedMinhash"; }

  uint32_t getHashesPerTable() const { return _hashes_per_table; }
  uint32_t getSeed() const { return _seed; }

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  DensifiedMinHash() = default;

  uint32_t _hashes_per_table = 0;
  uint32_t _num_hashes = 0;
  uint32_t _binsize = 0;
  uint32_t _seed = 0;

  friend class cereal::access;
};

}  // namespace velmora::hashing
