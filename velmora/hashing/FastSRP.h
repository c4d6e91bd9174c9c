#pragma once

#include <velmora/hashing/HashFunction.h>
#include <vector>

namespace velmora::hashing {

// Signed random projection: every bit is the sign of a sparse random +-1
// projection of the input (eight slots per bit).
class FastSRP final : public HashFunction {
 public:
  // The range becomes min(2^hashes_per_table, range).
  FastSRP(uint32_t input_dim, uint32_t hashes_per_table, uint32_t num_tables,
          uint32_t range, uint32_t seed);

  void hashSingleSparse(const uint32_t* indices, const float* values,
                        uint32_t length, uint32_t* output) const final;
  void hashSingleDense(const float* values, uint32_t dim,
                       uint32_t* output) const final;

  std::unique_ptr<HashFunction> copyWithNewSeeds() const final;

  std::string getName() const final { return "FastSRP"; }

  uint32_t getHashesPerTable() const { return _hashes_per_table; }
  uint32_t getInputDim() const { return _input_dim; }
  uint32_t getPermutations() const { return _permutations; }

  // The same fields in the binary and the portable binary archives.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  FastSRP() = default;

  // What load checks of a stored function: the scalar fields against each
  // other, then the slot maps and signs against them.
  void checkStoredFields() const;
  void checkStoredSlots() const;

  template <bool DENSE>
  void hashInto(const uint32_t* indices, const float* values, uint32_t length,
                uint32_t* output) const;

  uint32_t _hashes_per_table = 0;
  uint32_t _num_hashes = 0;
  uint32_t _log_num_hashes = 0;
  uint32_t _input_dim = 0;
  uint32_t _binsize = 8;
  uint32_t _permutations = 0;
  uint32_t _rand_double_hash_seed = 0;
  std::vector<uint32_t> _bin_map;
  std::vector<uint32_t> _positions;
  std::vector<int8_t> _signs;

  friend class cereal::access;
};

}  // namespace velmora::hashing
