#pragma once

#include <cstdint>
#include <string>

namespace velmora::automl {

// Column-level settings the model builder hands, by value, to its backends
// and featurizers.
struct TabularOptions {
  // Only copied and saved by the featurizers.
  uint32_t fixed_limit = 15;
  // Cross-column pairgrams of the tabular tokens.
  bool contextual_columns = false;
  // Period of temporal tracking.
  std::string time_granularity = "d";
  // Periods ahead the model predicts.
  uint32_t lookahead = 0;
  // Dimension of the model input: the range of the final feature hash.
  uint32_t input_dim = 100000;
  // Field delimiter of CSV sources.
  char delimiter = ',';
};

}  // namespace velmora::automl
