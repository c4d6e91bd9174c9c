#pragma once

#include <velmora/core/sampling/SamplingConfig.h>
#include <velmora/hashing/HashFunction.h>
#include <velmora/hashtable/HashTable.h>
#include <optional>

namespace cereal {
class access;
}  // namespace cereal

namespace velmora::tovel {

// A DWTA hash function over a sampled hash table, wrapped in an LshIndex.
class DWTASamplingConfig final : public SamplingConfig {
 public:
  DWTASamplingConfig(uint32_t num_tables, uint32_t hashes_per_table,
                     uint32_t range_pow, uint32_t binsize,
                     uint32_t reservoir_size,
                     std::optional<uint32_t> permutations)
      : _num_tables(num_tables),
        _hashes_per_table(hashes_per_table),
        _range_pow(range_pow),
        _binsize(binsize),
        _reservoir_size(reservoir_size),
        _permutations(permutations) {}

  // Draws, in this order, the seeds of the hash function, the hash table and
  // the index's neuron ordering.
  std::shared_ptr<NeuronIndex> getNeuronIndex(uint32_t dim,
                                              uint32_t input_dim) const final;

  std::shared_ptr<hashing::HashFunction> getHashFunction(
      uint32_t input_dim) const;
  std::shared_ptr<hashtable::HashTable<uint32_t>> getHashTable() const;

  // Parameters for a layer of dim neurons of which a share `sparsity` is
  // active; empty for sparsity 1.0.
  static std::shared_ptr<DWTASamplingConfig> autotune(
      uint32_t dim, float sparsity, bool experimental_autotune);
  static std::shared_ptr<DWTASamplingConfig> experimentalAutotune(
      uint32_t dim, float sparsity);

  uint32_t numTables() const { return _num_tables; }
  uint32_t hashesPerTable() const { return _hashes_per_table; }
  uint32_t rangePow() const { return _range_pow; }
  uint32_t binsize() const { return _binsize; }
  uint32_t reservoirSize() const { return _reservoir_size; }
  std::optional<uint32_t> permutations() const { return _permutations; }

  // The same fields in the binary and the portable binary archives.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  DWTASamplingConfig() = default;

  uint32_t _num_tables = 0;
  uint32_t _hashes_per_table = 0;
  uint32_t _range_pow = 0;
  uint32_t _binsize = 0;
  uint32_t _reservoir_size = 0;
  std::optional<uint32_t> _permutations;

  friend class cereal::access;
};

}  // namespace velmora::tovel
