#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/core/LabeledDataset.h>
#include <velmora/dataset/TextGenerationFeaturizer.h>
#include <velmora/generative/GenerativeModel.h>

#include <memory>

namespace velmora::tovel {

// A network of three inputs (long, pair and recent windows) or four (a prompt
// first), fed by the text-generation featurizer of the older data road.
class ContextualModel final : public GenerativeBackend {
 public:
  ContextualModel(std::shared_ptr<Model> model,
                  std::shared_ptr<dataset::TextGenerationFeaturizer> featurizer);

  TensorPtr nextTokenProbs(
      std::vector<uint32_t>& prompt,
      std::vector<std::vector<uint32_t>> candidate_sequences) final;

  // Everything is featurised and held in memory before training starts;
  // streaming in chunks is refused.
  MetricHistory train(const dataset::DataSourcePtr& train_data,
                      float learning_rate, uint32_t epochs, size_t batch_size,
                      const std::vector<std::string>& train_metrics,
                      const dataset::DataSourcePtr& val_data,
                      const std::vector<std::string>& val_metrics,
                      std::optional<size_t> max_in_memory_batches,
                      const std::vector<callbacks::CallbackPtr>& callbacks,
                      const DistributedCommPtr& comm) final;

  std::shared_ptr<Model> model() const final { return _model; }
  uint64_t vocabSize() const final;

  // The network's inputs and labels for every batch of the source.
  LabeledDataset featurize(const dataset::DataSourcePtr& data,
                           size_t batch_size, bool shuffle) const;

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  ContextualModel() = default;

  std::shared_ptr<Model> _model;
  std::shared_ptr<dataset::TextGenerationFeaturizer> _featurizer;
};

}  // namespace velmora::tovel
