#pragma once

#include <velmora/data/transformations/Transformation.h>

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::data {

// Hashes each string (or, with a delimiter, each item of it) to a token:
// MurmurHash3 under the seed, reduced modulo output_range when that is set
// and not 0.
class StringHash final : public Transformation {
 public:
  StringHash(std::string input_column, std::string output_column,
             std::optional<uint32_t> output_range = std::nullopt,
             std::optional<char> delimiter = std::nullopt, uint32_t seed = 42);
  explicit StringHash(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;
  void traceColumns(ColumnTrace& trace) const final;
  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;
  ar::ConstArchivePtr toArchive() const final;

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  StringHash() = default;

  uint32_t token(const std::string& text) const;

  std::string _input_column;
  std::string _output_column;
  std::optional<uint32_t> _output_range;
  std::optional<char> _delimiter;
  uint32_t _seed = 42;
};

}  // namespace velmora::data
