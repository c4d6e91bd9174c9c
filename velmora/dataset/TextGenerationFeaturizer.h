#pragma once

#include <velmora/core/LabeledDataset.h>
#include <velmora/dataset/Featurizer.h>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::dataset {

// Three encodings of the tokens before a predicted position: the latest
// tokens as a set, the same with all ordered pairs, and a fixed-size window
// of the latest tokens with an optional position feature.
class ContextWindowEncoder {
 public:
  ContextWindowEncoder() = default;
  ContextWindowEncoder(uint32_t long_window_len, uint32_t pair_window_len,
                       uint32_t recent_window_len, uint32_t vocab_size,
                       bool include_position)
      : _long_window_len(long_window_len),
        _pair_window_len(pair_window_len),
        _recent_window_len(recent_window_len),
        _vocab_size(vocab_size),
        _include_position(include_position) {}

  // Each covers tokens[from, to).
  TovelVector longWindow(const std::vector<uint32_t>& tokens, size_t from,
                         size_t to) const;
  TovelVector pairWindow(const std::vector<uint32_t>& tokens, size_t from,
                         size_t to) const;
  TovelVector recentWindow(const std::vector<uint32_t>& tokens, size_t from,
                           size_t to) const;

  uint32_t longWindowLen() const { return _long_window_len; }
  uint32_t vocabSize() const { return _vocab_size; }

  // Refuses settings whose ids would not fit the network: the long and
  // recent windows hold 1 to `dim` ids of their inputs, the pair window 1 to
  // the long window's length of tokens whose ids and pair ids fit its input,
  // token ids (every id the network predicts, below `output_dim`) lie below
  // the vocabulary size, and pair and position ids, which start at the
  // vocabulary size, lie below their inputs' dims.
  void checkFits(uint32_t long_dim, uint32_t pair_dim, uint32_t recent_dim,
                 uint32_t output_dim) const;

  template <class Archive>
  void serialize(Archive& archive) {
    archive(_long_window_len, _pair_window_len, _recent_window_len, _vocab_size,
            _include_position);
  }

 private:
  uint32_t _long_window_len = 0;
  uint32_t _pair_window_len = 0;
  uint32_t _recent_window_len = 0;
  uint32_t _vocab_size = 0;
  bool _include_position = false;
};

// Next-token samples from JSON lines with "target", "context" and "prompt"
// strings of token ids. Five outputs: prompt, long, pair and recent windows,
// label.
class TextGenerationFeaturizer final : public Featurizer {
 public:
  TextGenerationFeaturizer() = default;
  TextGenerationFeaturizer(ContextWindowEncoder encoder, bool chunked)
      : _encoder(encoder), _chunked(chunked) {}

  std::vector<TovelBatch> featurize(const LineBatch& lines) override;
  bool expectsHeader() const override { return false; }
  void processHeader(const std::string& header) override { (void)header; }
  uint32_t getNumDatasets() override { return 5; }
  std::vector<uint32_t> getDimensions() override;

  // The samples of one line, each its five vectors in output order.
  std::vector<std::vector<TovelVector>> featurizeLine(
      const std::string& line) const;

  // Model inputs for one forward pass over candidate sequences: prompt (when
  // the model has four or more inputs), long, pair and recent windows.
  tovel::TensorList featurizeInferenceBatch(
      const std::vector<uint32_t>& prompt,
      const std::vector<std::vector<uint32_t>>& sequences,
      const std::vector<uint32_t>& dims) const;

  // The encoder's checks against a network of three or four inputs whose
  // last three take the long, pair and recent windows.
  void checkFits(const std::vector<uint32_t>& input_dims,
                 uint32_t output_dim) const;

  // Token ids lie below it.
  uint32_t vocabSize() const { return _encoder.vocabSize(); }

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  std::vector<uint32_t> tokenField(const nlohmann::json& object,
                                   const std::string& name) const;

  ContextWindowEncoder _encoder;
  bool _chunked = false;
};

}  // namespace velmora::dataset
