#pragma once

// Internal column names begin and end with two underscores; no user column
// may, so an internal column never overwrites or reads as a user's.

#include <velmora/automl/DataTypes.h>

#include <cstdint>
#include <string>

namespace velmora::automl {

inline const std::string kTabularColumns = "__tabular_columns__";
inline const std::string kTimestampColumn = "__timestamp__";
inline const std::string kFeaturizedIndices = "__featurized_input_indices__";
inline const std::string kFeaturizedValues = "__featurized_input_values__";
inline const std::string kLabelColumn = "__labels__";
inline const std::string kMachLabels = "__mach_labels__";
inline const std::string kMachDocIds = "__mach_doc_ids__";
inline const std::string kGraphNeighborFeatures = "__graph_nbr_features__";
inline const std::string kGraphNeighborIds = "__graph_nbr_ids__";
inline const std::string kSequentialTarget = "__sequential_target__";
inline const std::string kSpladeTokens = "__splade_tokens__";

bool isReservedColumnName(const std::string& name);

// Throws for the first reserved name in ascending order.
void checkNoReservedColumnNames(const ColumnDataTypes& types);

std::string internalColumnName(const std::string& column,
                               const std::string& suffix);
std::string tokenizedColumnName(const std::string& column);
std::string categoricalColumnName(const std::string& column);
std::string sequenceColumnName(const std::string& column);
std::string dateColumnName(const std::string& column);
std::string itemIdsColumnName(const std::string& column);

std::string categoricalTemporalColumnName(uint32_t counter);

}  // namespace velmora::automl
