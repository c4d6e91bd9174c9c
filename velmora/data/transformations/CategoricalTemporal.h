#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/data/transformations/Transformation.h>

#include <cstdint>
#include <string>

namespace velmora::data {

// For each row, the items its tracking key interacted with most recently
// (optionally the row's own first), from histories kept in the state under
// tracker_key; rows may add their items to the histories. Rows run in
// order on the calling thread, each seeing what the rows before it left.
class CategoricalTemporal final : public Transformation {
 public:
  CategoricalTemporal(std::string user_column, std::string item_column,
                      std::string timestamp_column, std::string output_column,
                      std::string tracker_key, size_t track_last_n,
                      bool should_update_history, bool include_current_row,
                      int64_t time_lag)
      : _userColumn(std::move(user_column)),
        _itemColumn(std::move(item_column)),
        _timestampColumn(std::move(timestamp_column)),
        _outputColumn(std::move(output_column)),
        _trackerKey(std::move(tracker_key)),
        _trackLastN(track_last_n),
        _shouldUpdateHistory(should_update_history),
        _includeCurrentRow(include_current_row),
        _timeLag(time_lag) {}

  explicit CategoricalTemporal(const ar::Archive& archive);

  // A decreasing timestamp within a key fails before any history changes.
  ColumnMap apply(ColumnMap columns, State& state) const final;
  void traceColumns(ColumnTrace& trace) const final;

  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;

  ar::ConstArchivePtr toArchive() const final;

  // The older binary form's fields; the byte form above stays reachable.
  using Transformation::serialize;
  template <class Archive>
  void serialize(Archive& archive);

 private:
  CategoricalTemporal() = default;
  friend class cereal::access;

  std::string _userColumn;
  std::string _itemColumn;
  std::string _timestampColumn;
  std::string _outputColumn;
  std::string _trackerKey;
  size_t _trackLastN = 0;
  bool _shouldUpdateHistory = false;
  bool _includeCurrentRow = false;
  int64_t _timeLag = 0;
};

}  // namespace velmora::data
