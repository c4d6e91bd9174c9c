#pragma once

// Cold-start documents as two-column labelled sources for the block road.

#include <velmora/automl/TabularDatasetFactory.h>
#include <velmora/data/transformations/VariableLengthColdStart.h>
#include <velmora/dataset/DataSource.h>

#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace velmora::automl::cold_start {

struct ColdStartMetaData {
  std::optional<char> label_delimiter;
  std::string label_column_name;

  void save(const std::string& path) const;
  void save(std::ostream& output) const;
  static std::shared_ptr<ColdStartMetaData> load(const std::string& path);
  static std::shared_ptr<ColdStartMetaData> load(std::istream& input);
};

using ColdStartMetaDataPtr = std::shared_ptr<ColdStartMetaData>;

// Refuses a model whose inputs are not exactly one text column.
void verifySingleTextInputColumn(const TabularDatasetFactoryPtr& factory);

// Every document becomes rows of sampled phrases, in shuffled order.
dataset::DataSourcePtr preprocessColdStartTrainSource(
    const dataset::DataSourcePtr& source,
    const std::vector<std::string>& strong_columns,
    const std::vector<std::string>& weak_columns,
    const TabularDatasetFactoryPtr& factory,
    const ColdStartMetaDataPtr& metadata,
    const std::optional<data::VariableLengthConfig>& variable_length =
        std::nullopt);

// Every document becomes one row of its weak then strong texts.
dataset::DataSourcePtr concatenatedDocumentsSource(
    const dataset::DataSourcePtr& source,
    const std::vector<std::string>& strong_columns,
    const std::vector<std::string>& weak_columns,
    const TabularDatasetFactoryPtr& factory,
    const ColdStartMetaDataPtr& metadata);

}  // namespace velmora::automl::cold_start
