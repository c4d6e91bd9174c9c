/*
 * Stands in for a real network behind the GenerativeBackend interface, so that tests choose the
 * probabilities and see what was asked for. A test fills the public fields first, then runs code
 * that calls nextTokenProbs or train, and finally reads the recorded calls. Nothing is learned:
 * train stores its arguments and returns a fixed history.
 */
#pragma once

#include <velmora/core/Tensor.h>
#include <velmora/core/train/MetricList.h>
#include <velmora/generative/GenerativeModel.h>

#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <vector>

namespace velmora::testing {

// Preset dense rows: the row of a sequence is looked up in `rows`, else made
// by `rule`, else `default_row`. Records every call.
class ScriptedBackend final : public tovel::GenerativeBackend {
 public:
  using Row = std::vector<float>;

  // Fields stand in the order of train()'s parameters, because train() fills them by position.
  // Swapping two of the same type, such as train_metrics and val_metrics, would still compile and
  // record them wrongly.
  struct TrainCall {
    dataset::DataSourcePtr train_data;
    float learning_rate;
    uint32_t epochs;
    size_t batch_size;
    std::vector<std::string> train_metrics;
    dataset::DataSourcePtr val_data;
    std::vector<std::string> val_metrics;
    std::optional<size_t> max_in_memory_batches;
    std::vector<tovel::callbacks::CallbackPtr> callbacks;
    tovel::DistributedCommPtr comm;
  };

  tovel::TensorPtr nextTokenProbs(
      std::vector<uint32_t>& prompt,
      std::vector<std::vector<uint32_t>> sequences) override {
    calls.push_back(sequences);
    prompts.push_back(prompt);
    // The call is recorded before this check, so the count starts at 1 and a failing call is
    // recorded too: a value of 2 lets the first call pass and fails the second.
    if (throw_at_call && calls.size() == *throw_at_call) {
      throw std::runtime_error("scripted failure");
    }
    std::vector<Row> out;
    for (const auto& sequence : sequences) {
      auto found = rows.find(sequence);
      out.push_back(found != rows.end() ? found->second
                    : rule              ? rule(sequence)
                                        : default_row);
    }
    // The width comes from the first row, so the other rows must have the same width: the copy
    // below writes each row whole, without a bounds check. An empty batch throws from at(0).
    auto tensor = tovel::Tensor::dense(out.size(), out.at(0).size());
    for (size_t i = 0; i < out.size(); i++) {
      std::copy(out[i].begin(), out[i].end(),
                tensor->getVector(i).activations);
    }
    return tensor;
  }

  tovel::MetricHistory train(const dataset::DataSourcePtr& train_data,
                      float learning_rate, uint32_t epochs, size_t batch_size,
                      const std::vector<std::string>& train_metrics,
                      const dataset::DataSourcePtr& val_data,
                      const std::vector<std::string>& val_metrics,
                      std::optional<size_t> max_in_memory_batches,
                      const std::vector<tovel::callbacks::CallbackPtr>& callbacks,
                      const tovel::DistributedCommPtr& comm) override {
    train_calls.push_back({train_data, learning_rate, epochs, batch_size,
                           train_metrics, val_data, val_metrics,
                           max_in_memory_batches, callbacks, comm});
    return std::make_shared<tovel::metrics::HistoryMap>(
        tovel::metrics::HistoryMap{{"train_loss", {1.0f}}});
  }

  // There is no network, so code under test must not dereference this.
  std::shared_ptr<tovel::Model> model() const override { return nullptr; }
  uint64_t vocabSize() const override { return vocab_size; }

  // Any id passes unless a test sets one.
  uint64_t vocab_size = std::numeric_limits<uint64_t>::max();

  std::map<std::vector<uint32_t>, Row> rows;
  std::function<Row(const std::vector<uint32_t>&)> rule;
  Row default_row;
  std::optional<size_t> throw_at_call;

  // Indexed by call, then sequence, then token; prompts[i] belongs to calls[i].
  std::vector<std::vector<std::vector<uint32_t>>> calls;
  std::vector<std::vector<uint32_t>> prompts;
  std::vector<TrainCall> train_calls;
};

}  // namespace velmora::testing
