/*
 * Creates a flash index from a JSON description. flashIndexFromJson resolves the numbers and the
 * hash name against the user parameters, makeHashFunction turns them into a seeded hash function,
 * and the index is built on top of it.
 */
#include <velmora/automl/ovex/FlashIndexConfig.h>

#include <velmora/automl/ovex/JsonParams.h>
#include <velmora/core/ops/ActivationFunction.h>
#include <velmora/hashing/DensifiedMinHash.h>
#include <velmora/hashing/MinHash.h>
#include <velmora/utils/Exceptions.h>
#include <velmora/utils/Random.h>

#include <nlohmann/json.hpp>

namespace velmora::automl::ovex {

std::unique_ptr<search::FlashIndex> flashIndexFromJson(
    const nlohmann::json& config, const OptionMap& params) {
  uint32_t num_tables = getIntegerParam(config, "num_tables", params);
  uint32_t hashes_per_table =
      getIntegerParam(config, "hashes_per_table", params);
  uint32_t range = getIntegerParam(config, "range", params);
  std::string hash_fn = getStringParam(config, "hash_fn", params);

  auto hash_function =
      makeHashFunction(hash_fn, num_tables, hashes_per_table, range);

  // Absence selects the constructor without a size. A key that is present but malformed throws
  // instead of being treated as absent.
  if (config.contains("reservoir_size")) {
    uint32_t reservoir_size = getIntegerParam(config, "reservoir_size", params);
    return std::make_unique<search::FlashIndex>(hash_function, reservoir_size);
  }
  return std::make_unique<search::FlashIndex>(hash_function);
}

std::shared_ptr<hashing::HashFunction> makeHashFunction(
    const std::string& name, uint32_t num_tables, uint32_t hashes_per_table,
    uint32_t range) {
  std::string lowered = tovel::lowerAscii(name);
  if (lowered == "minhash") {
    // The constructor takes hashes per table before the table count, the reverse of this
    // function's own parameters. All are uint32_t, so swapping them would still compile. The seed
    // is a fresh draw, so repeated calls advance the shared generator.
    return std::make_shared<hashing::MinHash>(hashes_per_table, num_tables,
                                              range, randomEngineDraw());
  }
  if (lowered == "densifiedminhash") {
    return std::make_shared<hashing::DensifiedMinHash>(
        hashes_per_table, num_tables, range, randomEngineDraw());
  }
  throw exceptions::NotImplemented(
      "Unsupported Hash Function. Supported Hash Functions: DensifiedMinHash, "
      "MinHash.");
}

}  // namespace velmora::automl::ovex
