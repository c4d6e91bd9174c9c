/*
 * Derives locality-sensitive hashing settings from a layer's size and sparsity, and builds the
 * index that uses them. The autotune functions choose the numbers; getNeuronIndex later combines a
 * hash function and a table built from the same table count and range, which must agree. Saving
 * and loading carry the settings alone, not the hash seed.
 */
#include <velmora/core/sampling/DWTASamplingConfig.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/core/sampling/LshIndex.h>
#include <velmora/hashing/DWTAHashFunction.h>
#include <velmora/hashtable/SampledHashTable.h>
#include <velmora/utils/Random.h>
#include <velmora/utils/FloatText.h>
#include <algorithm>
#include <cereal/types/base_class.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cmath>
#include <stdexcept>
#include <string>

namespace velmora::tovel {

namespace {

void checkSparsity(float sparsity) {
  // Every rule divides by or scales with the sparsity; NaN, 0 or a share
  // above 1 would leave the tables empty or the arithmetic undefined.
  if (!(sparsity > 0.0f && sparsity <= 1.0f)) {
    throw std::invalid_argument("Sparsity must be in (0, 1], got " +
                                floatText(sparsity) + ".");
  }
}

}  // namespace

std::shared_ptr<hashing::HashFunction> DWTASamplingConfig::getHashFunction(
    uint32_t input_dim) const {
  // The seed is drawn on every call, so repeated calls advance the random engine and it is not
  // kept in the config.
  uint32_t seed = randomEngineDraw();
  return std::make_shared<hashing::DWTAHashFunction>(
      input_dim, _hashes_per_table, _num_tables, _range_pow, _binsize,
      _permutations, seed);
}

std::shared_ptr<hashtable::HashTable<uint32_t>>
DWTASamplingConfig::getHashTable() const {
  return makeSampledHashTable(_num_tables, _reservoir_size, _range_pow,
                              "range_pow");
}

std::shared_ptr<NeuronIndex> DWTASamplingConfig::getNeuronIndex(
    uint32_t dim, uint32_t input_dim) const {
  auto hash_fn = getHashFunction(input_dim);
  // The cast is unchecked: getHashTable must keep returning a SampledHashTable.
  auto hash_table =
      std::static_pointer_cast<hashtable::SampledHashTable>(getHashTable());
  return LshIndex::make(dim, std::move(hash_fn), std::move(hash_table));
}

std::shared_ptr<DWTASamplingConfig> DWTASamplingConfig::autotune(
    uint32_t dim, float sparsity, bool experimental_autotune) {
  // Full sparsity needs no sampling, so callers must handle a null config.
  if (sparsity == 1.0f) {
    return nullptr;
  }
  if (experimental_autotune) {
    return experimentalAutotune(dim, sparsity);
  }
  checkSparsity(sparsity);

  // For sparsity 0.05 and dim 10000, log2(2560) / 3 rounds to 4 hashes, giving range_pow 12,
  // round(204.8) = 205 tables and reservoirs of 4 * 2 = 8.
  float k = std::round(std::log2(128.0f / sparsity) * 0.33333334f);
  // The cap is tested before the cast because a tiny sparsity can make k infinite; it also holds
  // the shift below to 24 bits.
  uint32_t hashes_per_table =
      k >= 8.0f ? 8u : std::max(static_cast<uint32_t>(k), 2u);
  uint32_t range_pow = 3 * hashes_per_table;
  float tables = std::round(static_cast<float>(1u << range_pow) * sparsity);
  // At least one table, or no query would see any bucket.
  uint32_t num_tables = std::max(static_cast<uint32_t>(tables), 1u);
  uint32_t reservoir_size = 4 * std::max(1u, dim >> range_pow);
  return std::make_shared<DWTASamplingConfig>(
      num_tables, hashes_per_table, range_pow, 8, reservoir_size, std::nullopt);
}

std::shared_ptr<DWTASamplingConfig> DWTASamplingConfig::experimentalAutotune(
    uint32_t dim, float sparsity) {
  // With dim 10000 and sparsity 0.05, t is 12, r is floor(log2(833)) = 9, binsize 512, tables 500
  // / 12 = 41 and the reservoir 48.
  checkSparsity(sparsity);
  double d = static_cast<double>(dim);
  double t_real = 2.0 * d * std::log(d) / (d + 5000.0);
  // The negated test also catches the NaN that dim 0 produces, and keeps t from being a zero
  // divisor.
  if (!(t_real >= 1.0)) {
    t_real = 1.0;
  }
  uint32_t t = static_cast<uint32_t>(t_real);
  double r_real = std::floor(std::log2(static_cast<double>(dim / t)));
  if (!(r_real >= 1.0)) {
    r_real = 1.0;
  }
  uint32_t r = static_cast<uint32_t>(r_real);
  uint32_t binsize = static_cast<uint32_t>(std::exp2(static_cast<double>(r)));
  float active = std::trunc(static_cast<float>(dim) * sparsity);
  uint32_t tables = static_cast<uint32_t>(active / static_cast<float>(t));
  // At least one table, or no query would see any bucket.
  uint32_t num_tables = std::max(tables, 1u);
  return std::make_shared<DWTASamplingConfig>(num_tables, 1, r, binsize, 4 * t,
                                              2u);
}

template <class Archive>
void DWTASamplingConfig::save(Archive& archive) const {
  archive(cereal::base_class<SamplingConfig>(this), _num_tables,
          _hashes_per_table, _range_pow, _binsize, _reservoir_size);
  bool absent = !_permutations.has_value();
  archive(absent);
  if (!absent) {
    archive(*_permutations);
  }
}

template <class Archive>
void DWTASamplingConfig::load(Archive& archive) {
  archive(cereal::base_class<SamplingConfig>(this), _num_tables,
          _hashes_per_table, _range_pow, _binsize, _reservoir_size);
  // Read as a byte, matching the saved bool, so any nonzero value counts as absent and no value
  // follows it.
  uint8_t absent = 1;
  archive(absent);
  if (absent != 0) {
    _permutations.reset();
  } else {
    uint32_t value = 0;
    archive(value);
    _permutations = value;
  }
}

}  // namespace velmora::tovel

// Archives of polymorphic pointers store this name, so changing it makes existing ones unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::tovel::DWTASamplingConfig,
                               "velmora::tovel::DWTASamplingConfig")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::tovel::SamplingConfig,
                                     velmora::tovel::DWTASamplingConfig)

VELMORA_INSTANTIATE_ARCHIVE_FORMS(velmora::tovel::DWTASamplingConfig)
