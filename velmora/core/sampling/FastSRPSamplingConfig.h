#pragma once

#include <velmora/core/sampling/SamplingConfig.h>
#include <velmora/hashing/HashFunction.h>
#include <velmora/hashtable/HashTable.h>

namespace cereal {
class access;
}  // namespace cereal

namespace velmora::tovel {

// A signed-random-projection hash function over a sampled hash table of
// 2^hashes_per_table buckets per table, wrapped in an LshIndex.
class FastSRPSamplingConfig final : public SamplingConfig {
 public:
  FastSRPSamplingConfig(uint32_t num_tables, uint32_t hashes_per_table,
                        uint32_t reservoir_size)
      : _num_tables(num_tables),
        _hashes_per_table(hashes_per_table),
        _reservoir_size(reservoir_size) {}

  std::shared_ptr<NeuronIndex> getNeuronIndex(uint32_t dim,
                                              uint32_t input_dim) const final;

  std::shared_ptr<hashing::HashFunction> getHashFunction(
      uint32_t input_dim) const;
  std::shared_ptr<hashtable::HashTable<uint32_t>> getHashTable() const;

  uint32_t numTables() const { return _num_tables; }
  uint32_t hashesPerTable() const { return _hashes_per_table; }
  uint32_t reservoirSize() const { return _reservoir_size; }

  // The same fields in the binary and the portable binary archives.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  FastSRPSamplingConfig() = default;

  uint32_t _num_tables = 0;
  uint32_t _hashes_per_table = 0;
  uint32_t _reservoir_size = 0;

  friend class cereal::access;
};

}  // namespace velmora::tovel
