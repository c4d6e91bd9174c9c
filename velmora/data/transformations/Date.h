#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/data/transformations/Transformation.h>

#include <cstdint>
#include <string>

namespace velmora::data {

// Turns date strings into four calendar tokens in one space of 77 ids: day
// of the week (0-6, 0 for Thursdays), 7 + month (0-11), 19 + week of the
// month (0-4) and 24 + week of the year (0-52).
class Date final : public Transformation {
 public:
  static constexpr uint32_t kDim = 77;

  Date(std::string input_column, std::string output_column, std::string format)
      : _input(std::move(input_column)),
        _output(std::move(output_column)),
        _format(std::move(format)) {}

  explicit Date(const ar::Archive& archive);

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
  Date() = default;
  friend class cereal::access;

  std::string _input;
  std::string _output;
  std::string _format;
};

}  // namespace velmora::data
