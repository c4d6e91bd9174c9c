/*
 * Builds the chain that encodes a row's columns and hashes them into one sparse vector of indices
 * and values. Each column type gets its own encoder and output column, collected as a
 * ColumnTransformations in which running order and hashing order both matter. inputTransformations
 * adds the temporal steps and closes the chain with a FeatureHash over the collected columns,
 * while nonTemporalTransformations stops before both. A lone text column without temporal
 * relationships skips the collecting and is tokenized straight into the final vector.
 */
#include <velmora/automl/InputTransformations.h>

#include <velmora/automl/ColumnOptions.h>
#include <velmora/automl/ReservedColumns.h>
#include <velmora/automl/TemporalTransformations.h>
#include <velmora/data/transformations/Date.h>
#include <velmora/data/transformations/FeatureHash.h>
#include <velmora/data/transformations/Pipeline.h>
#include <velmora/data/transformations/PositionEncoding.h>
#include <velmora/data/transformations/StringHash.h>
#include <velmora/data/transformations/Tabular.h>
#include <velmora/data/transformations/TextTokenizer.h>

#include <stdexcept>

namespace velmora::automl {

namespace {

// Runs before the target is erased from the types, because erasing a missing key does nothing and
// a misspelt target would otherwise go unnoticed.
void checkTargetPresent(const ColumnDataTypes& types,
                        const std::string& target_column) {
  if (!types.count(target_column)) {
    throw std::invalid_argument(
        "Target column was not specified in data_types.");
  }
}

ColumnTransformations single(data::TransformationPtr transformation,
                             std::string output_column) {
  return {{std::move(transformation)}, {std::move(output_column)}};
}

}  // namespace

// Keeps the order of both lists and puts the other's entries after those already here. The lists
// may differ in length: a sequence column brings two transformations but only one output column.
void ColumnTransformations::append(ColumnTransformations other) {
  for (auto& t : other.transformations) transformations.push_back(std::move(t));
  for (auto& c : other.output_columns) output_columns.push_back(std::move(c));
}

std::pair<data::TransformationPtr, data::OutputColumnsList>
inputTransformations(const ColumnDataTypes& types,
                     const std::string& target_column,
                     const TemporalRelationships& relationships,
                     const TabularOptions& options,
                     bool should_update_history) {
  checkTargetPresent(types, target_column);
  checkNoReservedColumnNames(types);

  // Works on a reduced copy, since the temporal step further down still needs the full types. The
  // target goes as well, or the model would be fed its own label.
  ColumnDataTypes input_types = removeTrackedColumns(types, relationships);
  input_types.erase(target_column);

  data::OutputColumnsList outputs = {
      data::OutputColumns(kFeaturizedIndices, kFeaturizedValues)};

  // The count is taken after the target and tracked columns are gone. A table of one text column
  // and a target therefore has size 1 and takes this path, where the tokenizer itself writes the
  // final indices and values in options.input_dim, so no feature hash follows.
  if (input_types.size() == 1 && relationships.empty()) {
    const auto& [name, type] = *input_types.begin();
    if (auto text = asText(type)) {
      auto tokenizer = std::make_shared<data::TextTokenizer>(
          name, kFeaturizedIndices, kFeaturizedValues, text->tokenizer,
          text->encoder, text->lowercase, options.input_dim);
      return {tokenizer, outputs};
    }
  }

  ColumnTransformations columns = columnTransformations(input_types, options);
  columns.append(temporalTransformations(types, target_column, relationships,
                                         options, should_update_history));
  // Has to come last, because it reads the output columns of the steps before it. This is also
  // where ids are folded into options.input_dim.
  columns.transformations.push_back(std::make_shared<data::FeatureHash>(
      columns.output_columns, kFeaturizedIndices, kFeaturizedValues,
      options.input_dim));
  return {data::Pipeline::make(std::move(columns.transformations)), outputs};
}

// Takes the types by value so that erasing the target leaves the caller's copy alone. The result
// has no closing FeatureHash, so its output columns are still separate and unreduced.
ColumnTransformations nonTemporalTransformations(
    ColumnDataTypes types, const std::string& target_column,
    const TabularOptions& options) {
  checkTargetPresent(types, target_column);
  checkNoReservedColumnNames(types);
  types.erase(target_column);
  return columnTransformations(types, options);
}

// Text, multi-category, sequence and date columns are appended as they are met. Numerical and
// single-category columns are gathered first and share one Tabular step, whose output column ends
// up last in hashing order. A column of no handled type adds nothing, so the result can be empty.
ColumnTransformations columnTransformations(const ColumnDataTypes& input_types,
                                            const TabularOptions& options) {
  ColumnTransformations result;
  std::vector<data::NumericalColumn> numerical;
  std::vector<data::CategoricalColumn> categorical;

  for (const auto& [name, type] : input_types) {
    if (auto text = asText(type)) {
      result.append(textTransformation(name, *text, kUnreducedDim));
    } else if (auto category = asCategorical(type)) {
      // The delimiter decides the encoding: with one, a cell holds several categories and is
      // split; without one, the whole cell is a single category for the Tabular step.
      if (category->delimiter) {
        result.append(multiCategoryTransformation(name, *category));
      } else {
        categorical.emplace_back(name);
      }
    } else if (auto number = asNumerical(type)) {
      numerical.emplace_back(name, static_cast<float>(number->range.first),
                             static_cast<float>(number->range.second),
                             getNumericalGranularity(*number));
    } else if (auto sequence = asSequence(type)) {
      result.append(sequenceTransformation(name, *sequence));
    } else if (asDate(type)) {
      result.append(dateTransformation(name));
    }
    // Neighbour and node-id columns feed the graph featurizer only.
  }

  // Skipped when neither kind was found, so that kTabularColumns is not listed for hashing without
  // a step that writes it.
  if (!numerical.empty() || !categorical.empty()) {
    result.append(single(std::make_shared<data::Tabular>(
                             std::move(numerical), std::move(categorical),
                             kTabularColumns, options.contextual_columns),
                         kTabularColumns));
  }
  return result;
}

ColumnTransformations textTransformation(const std::string& column,
                                         const TextDataType& type,
                                         uint64_t dim) {
  std::string output = tokenizedColumnName(column);
  return single(std::make_shared<data::TextTokenizer>(
                    column, output, std::nullopt, type.tokenizer, type.encoder,
                    type.lowercase, dim),
                output);
}

// Treats the cell as text whose tokens are the categories, encoded one at a time and with their
// case kept. The type must have a delimiter, as value() throws on an empty optional.
ColumnTransformations multiCategoryTransformation(
    const std::string& column, const CategoricalDataType& type) {
  std::string output = categoricalColumnName(column);
  return single(std::make_shared<data::TextTokenizer>(
                    column, output, std::nullopt,
                    std::make_shared<dataset::NaiveSplitTokenizer>(
                        type.delimiter.value()),
                    std::make_shared<dataset::NGramEncoder>(1),
                    /*lowercase=*/false, kUnreducedDim),
                output);
}

ColumnTransformations sequenceTransformation(const std::string& column,
                                             const SequenceDataType& type) {
  std::string output = sequenceColumnName(column);
  ColumnTransformations result;
  // The hash writes back under the column's own name, and the position step then reads the hashes
  // from there, so the two cannot be swapped. Later steps find hashes in this column, not the
  // strings; only the position output is listed for the feature hash.
  result.transformations.push_back(std::make_shared<data::StringHash>(
      column, column, kUnreducedDim, type.delimiter, 42));
  result.transformations.push_back(
      std::make_shared<data::HashPositionTransform>(column, output,
                                                    kUnreducedDim));
  result.output_columns.push_back(output);
  return result;
}

ColumnTransformations dateTransformation(const std::string& column) {
  std::string output = dateColumnName(column);
  // Cells are read as four-digit year, month and day, joined by dashes.
  return single(std::make_shared<data::Date>(column, output, "%Y-%m-%d"),
                output);
}

// Erases the columns named in the configs, not the keys they are filed under. A column named in
// several configs is harmless, since erasing an absent key does nothing.
ColumnDataTypes removeTrackedColumns(
    ColumnDataTypes types, const TemporalRelationships& relationships) {
  for (const auto& [key, configs] : relationships) {
    for (const auto& config : configs) types.erase(config.column_name);
  }
  return types;
}

}  // namespace velmora::automl
