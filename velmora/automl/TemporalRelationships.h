#pragma once

// Which columns to follow over time for each value of a tracking-key column.

#include <velmora/automl/DataTypes.h>
#include <velmora/automl/TabularOptions.h>

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace velmora::automl {

struct CategoricalTemporalView {
  uint32_t track_last_n;
  bool column_known_during_inference;
  bool use_metadata;
};

struct NumericalTemporalView {
  uint32_t history_length;
  bool column_known_during_inference;
};

// How one column is tracked per tracking key.
struct TemporalConfig {
  enum class Kind : uint32_t { Categorical = 0, Numerical = 1 };

  static TemporalConfig categorical(std::string column_name,
                                    uint32_t track_last_n,
                                    bool column_known_during_inference = false,
                                    bool use_metadata = false);
  static TemporalConfig numerical(std::string column_name,
                                  uint32_t history_length,
                                  bool column_known_during_inference = false);

  CategoricalTemporalView asCategorical() const;
  NumericalTemporalView asNumerical() const;

  bool isCategorical() const { return kind == Kind::Categorical; }

  Kind kind = Kind::Categorical;
  std::string column_name;
  uint32_t track_last_n = 0;
  uint32_t history_length = 0;
  bool column_known_during_inference = false;
  bool use_metadata = false;
};

// A bare column name, configured automatically, or an exact configuration.
using UserTemporalElement = std::variant<std::string, TemporalConfig>;
using UserTemporalRelationships =
    std::map<std::string, std::vector<UserTemporalElement>>;

using TemporalRelationships =
    std::map<std::string, std::vector<TemporalConfig>>;

TemporalRelationships makeTemporalRelationships(
    const ColumnDataTypes& types, const UserTemporalRelationships& user,
    uint32_t lookahead);

// Seconds between a row and the history it may see. 64-bit: a long lookahead
// of a long period exceeds 32 bits.
int64_t temporalTimeLag(const TabularOptions& options);

// The period of temporal tracking: 0 daily, 1 weekly, 2 biweekly, 3 monthly.
uint32_t timeGranularity(const TabularOptions& options);

// The one date column; refuses none and two.
std::string timestampColumn(const ColumnDataTypes& types);

}  // namespace velmora::automl
