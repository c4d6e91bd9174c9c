#pragma once

#include <velmora/automl/DataTypes.h>
#include <velmora/automl/TabularOptions.h>

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::automl::ovex {

class OptionMap;

// The kinds of model the column-types form of the front object can build.
enum class BackendKind {
  Classifier,
  Mach,
  MachV1,
  Regression,
  Recurrent,
  Graph,
};

// The column-level record for a backend: "contextual_columns", and the
// feature hash range from "input_dim", which "fhr" overrides when present.
TabularOptions tabularOptions(const OptionMap& options,
                              std::string time_granularity, uint32_t lookahead,
                              char delimiter);

// The backend for a target column, after checking the target, the graph
// columns and the class count.
BackendKind chooseBackend(const ColumnDataTypes& data_types,
                          const std::string& target,
                          const std::optional<uint32_t>& n_target_classes,
                          const OptionMap& options);

// Refuses any file format but "svm" (in any letter case).
void checkSvmFileFormat(const std::string& file_format);

}  // namespace velmora::automl::ovex
