/*
 * Turns a user's tracking requests into exact per-column configurations and derives the time
 * settings that go with them. Each configuration is tagged with a kind, and the two views hand out
 * the fields of that kind or throw. Bare column names are expanded by looking up their type, while
 * ready configurations pass through as they are. The time lag builds on the granularity code, so
 * an unknown granularity surfaces there as well.
 */
#include <velmora/automl/TemporalRelationships.h>
#include <velmora/dataset/blocks/UserCountHistoryBlock.h>

#include <velmora/text/StringManipulation.h>

#include <algorithm>
#include <stdexcept>

namespace velmora::automl {

TemporalConfig TemporalConfig::categorical(std::string column_name,
                                           uint32_t track_last_n,
                                           bool column_known_during_inference,
                                           bool use_metadata) {
  // history_length keeps its default of 0 here, as track_last_n does in a numerical configuration;
  // the kind tag tells readers which one counts.
  TemporalConfig config;
  config.kind = Kind::Categorical;
  config.column_name = std::move(column_name);
  config.track_last_n = track_last_n;
  config.column_known_during_inference = column_known_during_inference;
  config.use_metadata = use_metadata;
  return config;
}

TemporalConfig TemporalConfig::numerical(std::string column_name,
                                         uint32_t history_length,
                                         bool column_known_during_inference) {
  TemporalConfig config;
  config.kind = Kind::Numerical;
  config.column_name = std::move(column_name);
  config.history_length = history_length;
  config.column_known_during_inference = column_known_during_inference;
  return config;
}

CategoricalTemporalView TemporalConfig::asCategorical() const {
  // Checked before the fields are read, since the struct holds both kinds' fields and a wrong-kind
  // read would quietly yield defaults.
  if (kind != Kind::Categorical) {
    throw std::invalid_argument(
        "[TemporalConfig] Tried to cast non-categorical config as a "
        "categorical config.");
  }
  return {track_last_n, column_known_during_inference, use_metadata};
}

NumericalTemporalView TemporalConfig::asNumerical() const {
  if (kind != Kind::Numerical) {
    throw std::invalid_argument(
        "[TemporalConfig] Tried to cast non-numerical config as a numerical "
        "config.");
  }
  return {history_length, column_known_during_inference};
}

// A key gets an entry only when a configuration is pushed for it, so a key with an empty list is
// absent from the result. Order within a key follows the user's list.
TemporalRelationships makeTemporalRelationships(
    const ColumnDataTypes& types, const UserTemporalRelationships& user,
    uint32_t lookahead) {
  TemporalRelationships result;
  for (const auto& [key, elements] : user) {
    for (const auto& element : elements) {
      if (const auto* config = std::get_if<TemporalConfig>(&element)) {
        // Copied without looking the column up in types; only bare names are checked here.
        result[key].push_back(*config);
        continue;
      }
      const auto& name = std::get<std::string>(element);
      auto found = types.find(name);
      if (found == types.end()) {
        throw std::invalid_argument("The tracked column '" + name +
                                    "' is not found in data_types.");
      }
      if (asNumerical(found->second)) {
        // The window is four times the lookahead, with a lookahead of 0 counted as 1: 0 gives 4, 3
        // gives 12.
        result[key].push_back(TemporalConfig::numerical(
            name, 4 * std::max<uint32_t>(lookahead, 1)));
      } else if (asCategorical(found->second)) {
        // One bare categorical name becomes five configurations over windows of different lengths,
        // and just the window of 5 uses metadata.
        for (uint32_t n : {1, 2, 5, 10, 25}) {
          result[key].push_back(TemporalConfig::categorical(
              name, n, /*column_known_during_inference=*/false,
              /*use_metadata=*/n == 5));
        }
      } else {
        throw std::invalid_argument(
            name +
            " is neither numerical nor categorical. Only numerical and "
            "categorical columns can be tracked temporally.");
      }
    }
  }
  return result;
}

uint32_t timeGranularity(const TabularOptions& options) {
  // Case is ignored, so "Weekly" and "W" both give 1. The error below quotes the option as the
  // user wrote it.
  std::string lowered = text::lowerAscii(options.time_granularity);
  if (lowered == "d" || lowered == "daily") {
    return 0;
  }
  if (lowered == "w" || lowered == "weekly") {
    return 1;
  }
  if (lowered == "b" || lowered == "biweekly") {
    return 2;
  }
  if (lowered == "m" || lowered == "monthly") {
    return 3;
  }
  throw std::invalid_argument(
      options.time_granularity +
      " is not a valid granularity option. The options are 'daily' / 'd', "
      "'weekly' / 'w', 'biweekly' / 'b', and 'monthly' / 'm',");
}

int64_t temporalTimeLag(const TabularOptions& options) {
  // The cast comes first so that the product is formed in 64 bits. A lookahead of 0 gives a lag of
  // 0, but the granularity must still be valid.
  return static_cast<int64_t>(options.lookahead) *
         dataset::QuantityHistoryTracker::periodSeconds(
             timeGranularity(options));
}

std::string timestampColumn(const ColumnDataTypes& types) {
  // Points at the key inside types, which stays unchanged here, and doubles as the mark that a
  // date column was already seen.
  const std::string* date_column = nullptr;
  for (const auto& [name, type] : types) {
    if (asDate(type)) {
      if (date_column) {
        throw std::invalid_argument("There can only be one timestamp column.");
      }
      date_column = &name;
    }
  }
  if (!date_column) {
    throw std::invalid_argument(
        "There has to be a timestamp column in order to use temporal tracking "
        "relationships.");
  }
  return *date_column;
}

}  // namespace velmora::automl
