#pragma once

// The one transformation that turns a row table into the model's input
// vector, chosen column by column from the table description.

#include <velmora/automl/DataTypes.h>
#include <velmora/automl/TabularOptions.h>
#include <velmora/automl/TemporalRelationships.h>
#include <velmora/data/ToTensor.h>
#include <velmora/data/transformations/Transformation.h>

#include <string>
#include <utility>
#include <vector>

namespace velmora::automl {

// Transformations in running order and the columns they leave for the
// final feature hash, in hashing order.
struct ColumnTransformations {
  std::vector<data::TransformationPtr> transformations;
  std::vector<std::string> output_columns;

  void append(ColumnTransformations other);
};

// Per-column encoders keep full 32-bit ids; only the final feature hash
// folds them into the input dimension.
constexpr uint32_t kUnreducedDim = 4294967295u;

std::pair<data::TransformationPtr, data::OutputColumnsList>
inputTransformations(const ColumnDataTypes& types,
                     const std::string& target_column,
                     const TemporalRelationships& relationships,
                     const TabularOptions& options,
                     bool should_update_history);

ColumnTransformations nonTemporalTransformations(
    ColumnDataTypes types, const std::string& target_column,
    const TabularOptions& options);

ColumnTransformations columnTransformations(const ColumnDataTypes& input_types,
                                            const TabularOptions& options);

ColumnTransformations textTransformation(const std::string& column,
                                         const TextDataType& type,
                                         uint64_t dim);
ColumnTransformations multiCategoryTransformation(
    const std::string& column, const CategoricalDataType& type);
ColumnTransformations sequenceTransformation(const std::string& column,
                                             const SequenceDataType& type);
ColumnTransformations dateTransformation(const std::string& column);

ColumnDataTypes removeTrackedColumns(
    ColumnDataTypes types, const TemporalRelationships& relationships);

}  // namespace velmora::automl
