#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/core/Tensor.h>
#include <velmora/core/train/Callback.h>
#include <velmora/core/train/DistributedComm.h>
#include <velmora/core/train/Metric.h>
#include <velmora/dataset/DataSource.h>

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace velmora::tovel {

class Model;

// Turns candidate sequences into next-token probabilities and trains the
// network behind them.
class GenerativeBackend {
 public:
  // One dense row of probabilities per sequence, in order. The tensor belongs
  // to the backend's network and is overwritten by its next forward pass.
  virtual TensorPtr nextTokenProbs(
      std::vector<uint32_t>& prompt,
      std::vector<std::vector<uint32_t>> candidate_sequences) = 0;

  virtual MetricHistory train(
      const dataset::DataSourcePtr& train_data, float learning_rate,
      uint32_t epochs, size_t batch_size,
      const std::vector<std::string>& train_metrics,
      const dataset::DataSourcePtr& val_data,
      const std::vector<std::string>& val_metrics,
      std::optional<size_t> max_in_memory_batches,
      const std::vector<callbacks::CallbackPtr>& callbacks,
      const DistributedCommPtr& comm) = 0;

  // The network itself, not a copy.
  virtual std::shared_ptr<Model> model() const = 0;

  // Token ids, read or generated, lie below it.
  virtual uint64_t vocabSize() const = 0;

  virtual ~GenerativeBackend() = default;
};

using GenerativeBackendPtr = std::shared_ptr<GenerativeBackend>;

class BeamSearchDecoder;

// A backend plus the rules that keep generated ids from repeating.
class GenerativeModel : public std::enable_shared_from_this<GenerativeModel> {
 public:
  GenerativeModel(GenerativeBackendPtr backend,
                  std::unordered_set<uint32_t> exempt_repeat_tokens,
                  std::unordered_set<uint32_t> gated_repeat_tokens,
                  float repeat_threshold);

  std::vector<uint32_t> generate(const std::vector<uint32_t>& input_tokens,
                                 std::vector<uint32_t> prompt,
                                 size_t max_predictions, size_t beam_width,
                                 std::optional<float> temperature);

  BeamSearchDecoder streamingGenerate(const std::vector<uint32_t>& input_tokens,
                                      std::vector<uint32_t> prompt,
                                      size_t prediction_chunk_size,
                                      size_t max_predictions, size_t beam_width,
                                      std::optional<float> temperature);

  // Restarts both sources, then trains the backend.
  MetricHistory train(const dataset::DataSourcePtr& train_data,
                      float learning_rate, uint32_t epochs, size_t batch_size,
                      const std::vector<std::string>& train_metrics,
                      const dataset::DataSourcePtr& val_data,
                      const std::vector<std::string>& val_metrics,
                      std::optional<size_t> max_in_memory_batches,
                      const std::vector<callbacks::CallbackPtr>& callbacks,
                      const DistributedCommPtr& comm);

  std::shared_ptr<Model> model() const;

  // The saved form: the backend, the two sets and the threshold. Saving
  // builds every byte before the file is replaced.
  void save(const std::string& path) const;
  static std::shared_ptr<GenerativeModel> load(const std::string& path);
  void saveStream(std::ostream& output) const;
  static std::shared_ptr<GenerativeModel> loadStream(std::istream& input);

  const GenerativeBackendPtr& backend() const { return _backend; }
  const std::unordered_set<uint32_t>& exemptRepeatTokens() const {
    return _exempt_repeat_tokens;
  }
  const std::unordered_set<uint32_t>& gatedRepeatTokens() const {
    return _gated_repeat_tokens;
  }
  float repeatThreshold() const { return _repeat_threshold; }

 private:
  GenerativeModel() = default;
  void checkInput(const std::vector<uint32_t>& input_tokens,
                  const std::vector<uint32_t>& prompt) const;

  GenerativeBackendPtr _backend;
  std::unordered_set<uint32_t> _exempt_repeat_tokens;
  std::unordered_set<uint32_t> _gated_repeat_tokens;
  float _repeat_threshold = 0.0f;
};

using GenerativeModelPtr = std::shared_ptr<GenerativeModel>;

// The state of one generation request, decoded chunk by chunk with beam
// search. Beams are kept from the worst score to the best.
class BeamSearchDecoder {
 public:
  BeamSearchDecoder(GenerativeModelPtr model, std::vector<uint32_t> prompt,
                    const std::vector<uint32_t>& input_tokens,
                    size_t prediction_chunk_size, size_t max_predictions,
                    size_t beam_width, std::optional<float> temperature);

  // Runs up to one chunk of steps and returns every id generated so far on
  // the best beam; none once nothing is left to run.
  std::optional<std::vector<uint32_t>> next();

  const std::vector<std::vector<uint32_t>>& candidateSequences() const {
    return _candidate_sequences;
  }
  const std::vector<double>& candidateScores() const {
    return _candidate_scores;
  }

 private:
  void step();
  // Zeroes the ids of the beam's window that may not repeat; the window ids
  // were checked against the row length before.
  void filterRepeats(const std::vector<uint32_t>& beam, float* row) const;

  GenerativeModelPtr _model;
  uint64_t _n_input_tokens;
  uint64_t _prediction_chunk_size;
  uint64_t _max_predictions;
  uint64_t _beam_width;
  std::optional<float> _temperature;
  std::vector<std::vector<uint32_t>> _candidate_sequences;
  std::vector<uint32_t> _prompt;
  std::vector<double> _candidate_scores;
};

}  // namespace velmora::tovel
