#pragma once

#include <velmora/core/Model.h>
#include <velmora/data/transformations/Transformation.h>
#include <velmora/dataset/tokenizers/WordpieceTokenizer.h>

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

namespace velmora::data {

using WordpieceTokenizerPtr = std::shared_ptr<dataset::WordpieceTokenizer>;

// A trained token-expansion model with its vocabulary and settings, loaded
// from two paths. Only the paths and settings are saved; loading reads the
// model and the vocabulary again.
struct SpladeConfig {
  SpladeConfig(const std::string& model_checkpoint,
               const std::string& tokenizer_vocab,
               std::optional<uint64_t> n_augmented_tokens,
               std::optional<float> augmentation_frac, bool filter_tokens,
               uint64_t batch_size, bool lowercase = true,
               std::optional<uint32_t> strong_sample_override = 7);

  void save(std::ostream& output) const;
  static std::shared_ptr<SpladeConfig> load(std::istream& input);
  // The names the pickling helper calls.
  void saveStream(std::ostream& output) const { save(output); }
  static std::shared_ptr<SpladeConfig> loadStream(std::istream& input) {
    return load(input);
  }

  tovel::ModelPtr model;
  WordpieceTokenizerPtr tokenizer;
  std::optional<uint64_t> n_augmented_tokens;
  std::optional<float> augmentation_frac;
  bool filter_tokens;
  uint64_t batch_size;
  // Read by the MACH users of a configuration, not by the augmentation.
  std::optional<uint32_t> strong_sample_override;
  std::string model_checkpoint;
  std::string tokenizer_vocab;
  bool lowercase;
};

using SpladeConfigPtr = std::shared_ptr<SpladeConfig>;

// Writes, per text, the vocabulary tokens a model predicts for it, from the
// least to the most probable, separated by spaces. Has no saved form.
class SpladeAugmentation final : public Transformation {
 public:
  SpladeAugmentation(std::string input_column, std::string output_column,
                     tovel::ModelPtr model, WordpieceTokenizerPtr tokenizer,
                     std::optional<uint64_t> n_augmented_tokens,
                     std::optional<float> augmentation_frac, bool filter_tokens,
                     uint64_t batch_size);

  SpladeAugmentation(std::string input_column, std::string output_column,
                     const SpladeConfig& config);

  ColumnMap apply(ColumnMap columns, State& state) const final;
  void traceColumns(ColumnTrace& trace) const final;

  ar::ConstArchivePtr toArchive() const final;

 private:
  std::string expansion(const TovelVector& scores, size_t num_tokens) const;

  std::string _inputColumn;
  std::string _outputColumn;
  tovel::ModelPtr _model;
  WordpieceTokenizerPtr _tokenizer;
  std::optional<uint64_t> _nAugmentedTokens;
  std::optional<float> _augmentationFrac;
  bool _filterTokens;
  uint64_t _batchSize;
};

}  // namespace velmora::data
