#pragma once

#include <velmora/hashing/HashFunction.h>
#include <velmora/hashing/UniversalHash.h>
#include <vector>

namespace velmora::hashing {

// Classic MinHash over the set of a sparse input's indices: one tabulation
// hash per elementary hash, folded per table.
class MinHash final : public HashFunction {
 public:
  MinHash(uint32_t hashes_per_table, uint32_t num_tables, uint32_t range,
          uint32_t seed);

  void hashSingleSparse(const uint32_t* indices, const float* values,
                        uint32_t length, uint32_t* output) const final;
  // Always throws: only index sets can be hashed.
  void hashSingleDense(const float* values, uint32_t dim,
                       uint32_t* output) const final;

  std::unique_ptr<HashFunction> copyWithNewSeeds() const final;

  ar::ConstArchivePtr toArchive() const final;
  static std::shared_ptr<MinHash> fromArchive(const ar::Archive& archive);

  std::string getName() const final { return "Minhash"; }

  uint32_t getHashesPerTable() const { return _hashes_per_table; }
  const std::vector<UniversalHash>& hashFunctions() const {
    return _hash_functions;
  }

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  MinHash() = default;

  uint32_t _hashes_per_table = 0;
  uint32_t _num_hashes = 0;
  std::vector<UniversalHash> _hash_functions;

  friend class cereal::access;
};

}  // namespace velmora::hashing
