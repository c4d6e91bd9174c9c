#pragma once

// The history steps of temporally tracked columns: a timestamp cast, then per
// categorical configuration a hash of the tracked column and its history.

#include <velmora/automl/InputTransformations.h>

namespace velmora::automl {

ColumnTransformations temporalTransformations(
    const ColumnDataTypes& types, const std::string& target_column,
    const TemporalRelationships& relationships, const TabularOptions& options,
    bool should_update_history);

ColumnTransformations timestampTransformation(const ColumnDataTypes& types);

void checkTrackingKey(const std::string& key, const ColumnDataTypes& types,
                      const std::string& target_column);

void checkTrackedColumn(const TemporalConfig& config,
                        const ColumnDataTypes& types);

}  // namespace velmora::automl
