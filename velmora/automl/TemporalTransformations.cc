/*
 * Builds the ordered steps that feed per-key histories of tracked columns into the model input. A
 * timestamp cast comes first, because each history step reads its column; then every configuration
 * is checked, its column hashed where values may be read, and a history step added. The names of
 * the history outputs are returned alongside the steps. Whether histories are updated is the
 * caller's choice and also decides how the target column is treated.
 */
#include <velmora/automl/TemporalTransformations.h>

#include <velmora/automl/ReservedColumns.h>
#include <velmora/data/transformations/CategoricalTemporal.h>
#include <velmora/data/transformations/StringCast.h>
#include <velmora/data/transformations/StringHash.h>

#include <stdexcept>

namespace velmora::automl {

ColumnTransformations temporalTransformations(
    const ColumnDataTypes& types, const std::string& target_column,
    const TemporalRelationships& relationships, const TabularOptions& options,
    bool should_update_history) {
  // Returns before the timestamp lookup, which throws without a date column, so a table with no
  // tracking needs none.
  if (relationships.empty()) return {};

  ColumnTransformations result = timestampTransformation(types);
  // The timestamp is read by the histories, never hashed into the input.
  result.output_columns.clear();

  // Runs on across all keys rather than restarting per key, so each history gets its own number.
  // The map's sorted order makes the numbering repeatable for equal relationships.
  uint32_t counter = 0;
  for (const auto& [key, configs] : relationships) {
    checkTrackingKey(key, types, target_column);
    for (const auto& config : configs) {
      // Must precede asCategorical(), so that a numerical configuration is refused with the
      // message about supported tracking, and before types.at() and the use of tracked below.
      checkTrackedColumn(config, types);
      auto view = config.asCategorical();
      bool is_target = config.column_name == target_column;
      // A tracked target is never included from the current row, even if its configuration says it
      // is known, as that would put the label into its own input.
      bool include_current_row =
          view.column_known_during_inference && !is_target;
      std::string item_column = itemIdsColumnName(config.column_name);

      // The target's values are unknown when predicting.
      if (!is_target || should_update_history) {
        auto tracked = asCategorical(types.at(config.column_name));
        result.transformations.push_back(std::make_shared<data::StringHash>(
            config.column_name, item_column, std::nullopt, tracked->delimiter,
            42));
      }

      int64_t time_lag = temporalTimeLag(options);
      std::string output = categoricalTemporalColumnName(counter);
      result.transformations.push_back(
          std::make_shared<data::CategoricalTemporal>(
              key, item_column, kTimestampColumn, output, output,
              view.track_last_n, should_update_history, include_current_row,
              time_lag));
      result.output_columns.push_back(output);
      counter++;
    }
  }
  return result;
}

ColumnTransformations timestampTransformation(const ColumnDataTypes& types) {
  std::string date_column = timestampColumn(types);
  ColumnTransformations result;
  // Dates are parsed as year-month-day, such as 2024-03-09, into a 64-bit value under the reserved
  // timestamp name.
  result.transformations.push_back(
      std::make_shared<data::CastToValue<int64_t>>(
          date_column, kTimestampColumn, "%Y-%m-%d"));
  result.output_columns.push_back(kTimestampColumn);
  return result;
}

void checkTrackingKey(const std::string& key, const ColumnDataTypes& types,
                      const std::string& target_column) {
  auto found = types.find(key);
  if (found == types.end()) {
    throw std::invalid_argument("Tracking key column '" + key +
                                "' is not specified in data_types.");
  }
  if (!asCategorical(found->second)) {
    throw std::invalid_argument("Tracking key column must be categorical.");
  }
  // Reached only for a known categorical key, so a missing or wrongly typed label column gets the
  // earlier messages.
  if (key == target_column) {
    throw std::invalid_argument(
        "Tracking key column cannot be the label column.");
  }
}

void checkTrackedColumn(const TemporalConfig& config,
                        const ColumnDataTypes& types) {
  // Bare numerical names expand to numerical configurations, so they are refused here too.
  if (!config.isCategorical()) {
    throw std::invalid_argument(
        "Only categorical temporal tracking is supported.");
  }
  auto found = types.find(config.column_name);
  if (found == types.end()) {
    throw std::invalid_argument("Tracked column '" + config.column_name +
                                "' is not specified in data_types.");
  }
  if (!asCategorical(found->second)) {
    throw std::invalid_argument("Expected the tracked column '" +
                                config.column_name + "' to be categorical.");
  }
}

}  // namespace velmora::automl
