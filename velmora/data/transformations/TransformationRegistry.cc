// The one place a saved transformation is rebuilt from its "type" name. Each
// class with an archive form adds one line; classes without one (the
// cold-start and sparse-expansion augmentations) never appear here.
#include <velmora/data/transformations/AddMachMemorySamples.h>
#include <velmora/data/transformations/Binning.h>
#include <velmora/data/transformations/CategoricalTemporal.h>
#include <velmora/data/transformations/CountTokens.h>
#include <velmora/data/transformations/CrossColumnPairgrams.h>
#include <velmora/data/transformations/Date.h>
#include <velmora/data/transformations/DeduplicateTokens.h>
#include <velmora/data/transformations/DyadicInterval.h>
#include <velmora/data/transformations/FeatureHash.h>
#include <velmora/data/transformations/GraphTransformations.h>
#include <velmora/data/transformations/MachLabel.h>
#include <velmora/data/transformations/Pipeline.h>
#include <velmora/data/transformations/PositionEncoding.h>
#include <velmora/data/transformations/Recurrence.h>
#include <velmora/data/transformations/RegressionBinning.h>
#include <velmora/data/transformations/StringCast.h>
#include <velmora/data/transformations/StringConcat.h>
#include <velmora/data/transformations/StringHash.h>
#include <velmora/data/transformations/StringIDLookup.h>
#include <velmora/data/transformations/Tabular.h>
#include <velmora/data/transformations/TextCompat.h>
#include <velmora/data/transformations/TextTokenizer.h>
#include <velmora/data/transformations/Transformation.h>
#include <velmora/utils/QuotedText.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace velmora::data {

namespace {

using Factory = TransformationPtr (*)(const ar::Archive&);

// Gives every class the same function signature, so that constructors of unrelated types fit in
// one table of Factory pointers. T needs a public constructor taking a const ar::Archive&, because
// make_shared cannot reach a private one.
template <typename T>
TransformationPtr build(const ar::Archive& archive) {
  return std::make_shared<T>(archive);
}

// For classes whose archive holds nothing but the type name.
template <typename T>
TransformationPtr buildDefault(const ar::Archive& /*archive*/) {
  // Needs a public default constructor, so a class that hides its own, as TextTokenizer does,
  // cannot be listed this way. The archive goes unread: if such a class gains a setting it has to
  // move to build, or the setting would silently come back at its default.
  return std::make_shared<T>();
}

// Names are unique, so lookup order does not matter.
const std::pair<const char*, Factory> kRegistry[] = {
    {"binning", &build<BinningTransformation>},
    {"categorical_temporal", &build<CategoricalTemporal>},
    {"count_tokens", &build<CountTokens>},
    {"cross_column_pairgrams", &build<CrossColumnPairgrams>},
    {"date", &build<Date>},
    {"dedup_tokens", &build<DeduplicateTokens>},
    {"dyadic_interval", &build<DyadicInterval>},
    {"feature_hash", &build<FeatureHash>},
    {"graph_builder", &build<GraphBuilder>},
    {"nbr_ids", &build<NeighborIds>},
    {"nbr_features", &build<NeighborFeatures>},
    {"hashed_position", &build<HashPositionTransform>},
    {"encode_position", &build<OffsetPositionTransform>},
    {"mach_label", &build<MachLabel>},
    {"pipeline", &build<Pipeline>},
    {"recurrence", &build<Recurrence>},
    {"regression_binning", &build<RegressionBinning>},
    {CastToValue<uint32_t>::type().c_str(), &build<CastToValue<uint32_t>>},
    {CastToValue<float>::type().c_str(), &build<CastToValue<float>>},
    {CastToValue<int64_t>::type().c_str(), &build<CastToValue<int64_t>>},
    {CastToArray<uint32_t>::type().c_str(), &build<CastToArray<uint32_t>>},
    {CastToArray<float>::type().c_str(), &build<CastToArray<float>>},
    {"string_concat", &build<StringConcat>},
    {"string_hash", &build<StringHash>},
    {"string_id_lookup", &build<StringIDLookup>},
    {"tabular", &build<Tabular>},
    {"text_tokenizer", &build<TextTokenizer>},
    {"add_mach_memory_samples", &buildDefault<AddMachMemorySamples>},
    {"text_compat", &build<TextCompat>},
};

}  // namespace

// Works in two steps: the type name picks a factory, then that factory's constructor reads the
// remaining settings from the same archive. For "text_tokenizer" this calls build<TextTokenizer>,
// whose constructor reads input_column, dim and the others and then checks them. The name in the
// table must equal the one the class writes in toArchive, or its saved form cannot be read back.
TransformationPtr Transformation::fromArchive(const ar::Archive& archive) {
  const std::string type = archive.getAs<std::string>("type");
  for (const auto& [name, factory] : kRegistry) {
    // Compares characters, not pointers, since type is a std::string. The match is exact, so
    // "Text_Tokenizer" would not find "text_tokenizer".
    if (type == name) {
      return factory(archive);
    }
  }
  // An unknown name throws instead of giving a null pointer, so deserialize can return the result
  // as it is.
  throw std::runtime_error("Invalid transformation type " + quotedText(type) +
                           " in fromArchive.");
}

}  // namespace velmora::data
