#pragma once

#include <velmora/automl/ovex/OptionMap.h>
#include <velmora/hashing/HashFunction.h>
#include <velmora/search/FlashIndex.h>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace velmora::automl::ovex {

// A flash index from "num_tables", "hashes_per_table", "range", "hash_fn"
// and an optional "reservoir_size"; each a literal or a user parameter.
std::unique_ptr<search::FlashIndex> flashIndexFromJson(
    const nlohmann::json& config, const OptionMap& params);

// "MinHash" or "DensifiedMinHash" in any case, seeded from the process-wide
// generator.
std::shared_ptr<hashing::HashFunction> makeHashFunction(
    const std::string& name, uint32_t num_tables, uint32_t hashes_per_table,
    uint32_t range);

}  // namespace velmora::automl::ovex
