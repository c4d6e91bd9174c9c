#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/data/transformations/Transformation.h>

#include <cstdint>
#include <string>

namespace velmora::data {

// Makes each token's id depend on its position in the row by hashing the
// (position, token) pair into hash_range ids.
class HashPositionTransform final : public Transformation {
 public:
  // hash_range must not be 0.
  HashPositionTransform(std::string input_column, std::string output_column,
                        uint64_t hash_range);

  explicit HashPositionTransform(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;
  void traceColumns(ColumnTrace& trace) const final;

  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;

  ar::ConstArchivePtr toArchive() const final;

  using Transformation::serialize;
  template <class Archive>
  void serialize(Archive& archive);

 private:
  HashPositionTransform() = default;
  friend class cereal::access;

  std::string _input;
  std::string _output;
  uint64_t _hashRange = 0;
};

// Gives every position its own copy of the input vocabulary: the id of
// token t at position p is t + min(p, max_tokens - 1) × input dim.
class OffsetPositionTransform final : public Transformation {
 public:
  OffsetPositionTransform(std::string input_column, std::string output_column,
                          uint64_t max_tokens)
      : _input(std::move(input_column)),
        _output(std::move(output_column)),
        _maxTokens(max_tokens) {}

  explicit OffsetPositionTransform(const ar::Archive& archive);

  // Fails before any row when input dim × max_tokens passes 2^32, where ids
  // of different positions would share values.
  ColumnMap apply(ColumnMap columns, State& state) const final;
  void traceColumns(ColumnTrace& trace) const final;

  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;

  ar::ConstArchivePtr toArchive() const final;

  using Transformation::serialize;
  template <class Archive>
  void serialize(Archive& archive);

 private:
  OffsetPositionTransform() = default;
  friend class cereal::access;

  std::string _input;
  std::string _output;
  uint64_t _maxTokens = 0;
};

}  // namespace velmora::data
