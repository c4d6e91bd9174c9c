/*
 * Holds the settings of a string join, taken from arguments or an archive and then only read by
 * the const methods.
 */
#pragma once

#include <velmora/data/transformations/Transformation.h>

#include <string>
#include <vector>

namespace velmora::data {

// Joins several string columns row by row, with a separator between
// consecutive values.
class StringConcat final : public Transformation {
 public:
  StringConcat(std::vector<std::string> input_columns,
               std::string output_column, std::string separator)
      : _inputs(std::move(input_columns)),
        _output(std::move(output_column)),
        _separator(std::move(separator)) {}

  // Expects the keys that toArchive writes.
  explicit StringConcat(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;
  void traceColumns(ColumnTrace& trace) const final;

  ar::ConstArchivePtr toArchive() const final;

 private:
  // Order counts: values are joined in this sequence.
  std::vector<std::string> _inputs;
  std::string _output;
  std::string _separator;
};

}  // namespace velmora::data
