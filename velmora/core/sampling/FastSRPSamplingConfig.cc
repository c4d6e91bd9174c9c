/*
 * Turns three stored numbers into an LSH index built on signed random projections. getNeuronIndex
 * makes the hash function, then the table, and hands both to LshIndex. The two must agree on the
 * number of tables and on the hash range, so both are built from the same fields.
 */
#include <velmora/core/sampling/FastSRPSamplingConfig.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/core/sampling/LshIndex.h>
#include <velmora/hashing/FastSRP.h>
#include <velmora/hashtable/SampledHashTable.h>
#include <velmora/utils/Random.h>
#include <cereal/types/base_class.hpp>
#include <cereal/types/polymorphic.hpp>
#include <stdexcept>
#include <string>

namespace velmora::tovel {

std::shared_ptr<hashing::HashFunction> FastSRPSamplingConfig::getHashFunction(
    uint32_t input_dim) const {
  uint32_t seed = randomEngineDraw();
  // The full 32-bit range keeps the function's range at 2^hashes_per_table.
  return std::make_shared<hashing::FastSRP>(input_dim, _hashes_per_table,
                                            _num_tables, 0xFFFFFFFFu, seed);
}

std::shared_ptr<hashtable::HashTable<uint32_t>>
FastSRPSamplingConfig::getHashTable() const {
  // The hashes per table serve as the power of two for the bucket count: 10 hashes give 1024
  // buckets, and 31 or more are refused.
  return makeSampledHashTable(_num_tables, _reservoir_size, _hashes_per_table,
                              "hashes_per_table");
}

std::shared_ptr<NeuronIndex> FastSRPSamplingConfig::getNeuronIndex(
    uint32_t dim, uint32_t input_dim) const {
  // Each step draws a seed from the shared generator, so reordering them would change the index
  // that a given generator state yields.
  auto hash_fn = getHashFunction(input_dim);
  auto hash_table =
      std::static_pointer_cast<hashtable::SampledHashTable>(getHashTable());
  return LshIndex::make(dim, std::move(hash_fn), std::move(hash_table));
}

template <class Archive>
void FastSRPSamplingConfig::save(Archive& archive) const {
  archive(cereal::base_class<SamplingConfig>(this), _num_tables,
          _hashes_per_table, _reservoir_size);
}

template <class Archive>
void FastSRPSamplingConfig::load(Archive& archive) {
  // Fields must be read in the order save writes them.
  archive(cereal::base_class<SamplingConfig>(this), _num_tables,
          _hashes_per_table, _reservoir_size);
}

}  // namespace velmora::tovel

CEREAL_REGISTER_TYPE_WITH_NAME(velmora::tovel::FastSRPSamplingConfig,
                               "velmora::tovel::FastSRPSamplingConfig")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::tovel::SamplingConfig,
                                     velmora::tovel::FastSRPSamplingConfig)

VELMORA_INSTANTIATE_ARCHIVE_FORMS(velmora::tovel::FastSRPSamplingConfig)
