#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/data/transformations/Transformation.h>

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::data {

// Features for next-token prediction: the windows of 1, 2, 4, ...,
// 2^(n_intervals - 1) tokens before a predicted token, each in a column of
// its own ("from_end_" + length), and optionally the same lengths from the
// start of the token's block ("from_start_" + length). Sequences are cut into
// blocks of 2^(n_intervals - 1) + 1 tokens that windows never reach across.
class DyadicInterval final : public Transformation {
 public:
  // n_intervals must lie in 1..31.
  DyadicInterval(std::string input_column,
                 std::optional<std::string> context_column,
                 std::optional<std::string> prompt_column,
                 std::string output_interval_prefix, std::string target_column,
                 uint64_t n_intervals, bool is_bidirectional);

  explicit DyadicInterval(const ar::Archive& archive);

  // One sample per predicted token of every row; the result holds only the
  // samples' columns.
  ColumnMap apply(ColumnMap columns, State& state) const final;
  void traceColumns(ColumnTrace& trace) const final;

  // The windows at the end of each row, for the token that follows it.
  ColumnMap inferenceFeaturization(ColumnMap columns) const;

  ar::ConstArchivePtr toArchive() const final;

  const std::string& inputColumn() const { return _input; }
  const std::optional<std::string>& contextColumn() const { return _context; }
  const std::optional<std::string>& promptColumn() const { return _prompt; }
  const std::string& targetColumn() const { return _target; }

  // The older binary form, for owners that hold a DyadicInterval itself.
  using Transformation::serialize;
  template <class Archive>
  void serialize(Archive& archive);

 private:
  DyadicInterval() = default;
  friend class cereal::access;

  std::string windowName(const char* side, uint64_t k) const;

  std::string _input;
  std::optional<std::string> _context;
  std::optional<std::string> _prompt;
  std::string _prefix;
  std::string _target;
  bool _isBidirectional = false;
  uint64_t _nIntervals = 0;
};

}  // namespace velmora::data
