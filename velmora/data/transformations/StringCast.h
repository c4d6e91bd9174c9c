#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/data/transformations/Transformation.h>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

namespace velmora::data {

// Turns a string column into a typed column of one value per row: tokens
// (uint32_t), decimals (float) or timestamps (int64_t, seconds of a date
// parsed under a strptime-style format).
template <typename T>
class CastToValue final : public Transformation {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, float> ||
                std::is_same_v<T, int64_t>);

 public:
  // Tokens: dim bounds the ids of the output column. dim_name is the name
  // the user set it by (n_target_classes), for the refusal of a token past
  // it; empty where the user set none.
  template <typename U = T,
            std::enable_if_t<std::is_same_v<U, uint32_t>, int> = 0>
  CastToValue(std::string input_column, std::string output_column,
              std::optional<size_t> dim, std::string dim_name = "")
      : _input(std::move(input_column)),
        _output(std::move(output_column)),
        _dim(dim),
        _dim_name(std::move(dim_name)) {}

  template <typename U = T, std::enable_if_t<std::is_same_v<U, float>, int> = 0>
  CastToValue(std::string input_column, std::string output_column)
      : _input(std::move(input_column)), _output(std::move(output_column)) {}

  template <typename U = T,
            std::enable_if_t<std::is_same_v<U, int64_t>, int> = 0>
  CastToValue(std::string input_column, std::string output_column,
              std::string format)
      : _input(std::move(input_column)),
        _output(std::move(output_column)),
        _format(std::move(format)) {}

  explicit CastToValue(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;
  void traceColumns(ColumnTrace& trace) const final;

  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;

  ar::ConstArchivePtr toArchive() const final;

  static const std::string& type();

  // The older binary form's fields; the byte form above stays reachable.
  using Transformation::serialize;
  template <class Archive>
  void serialize(Archive& archive);

 private:
  CastToValue() = default;
  friend class cereal::access;

  std::string _input;
  std::string _output;
  // Read by token casts only; the others carry a saved one through.
  std::optional<size_t> _dim;
  std::string _dim_name;
  std::string _format;  // timestamps only
};

// Splits each row of a string column on a delimiter and turns the pieces
// into a row of tokens (uint32_t) or decimals (float).
template <typename T>
class CastToArray final : public Transformation {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, float>);

 public:
  // dim bounds token ids, or fixes the number of decimals in every row;
  // dim_name as for CastToValue.
  CastToArray(std::string input_column, std::string output_column,
              char delimiter, std::optional<size_t> dim,
              std::string dim_name = "")
      : _input(std::move(input_column)),
        _output(std::move(output_column)),
        _delimiter(delimiter),
        _dim(dim),
        _dim_name(std::move(dim_name)) {}

  explicit CastToArray(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;
  void traceColumns(ColumnTrace& trace) const final;

  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;

  ar::ConstArchivePtr toArchive() const final;

  static const std::string& type();

  // The older binary form's fields; the byte form above stays reachable.
  using Transformation::serialize;
  template <class Archive>
  void serialize(Archive& archive);

 private:
  CastToArray() = default;
  friend class cereal::access;

  std::string _input;
  std::string _output;
  char _delimiter = ',';
  std::optional<size_t> _dim;
  std::string _dim_name;
};

}  // namespace velmora::data
