#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/data/ToTensor.h>
#include <velmora/data/loader/Loader.h>
#include <velmora/data/transformations/DyadicInterval.h>
#include <velmora/generative/GenerativeModel.h>

#include <cstdint>
#include <memory>

namespace velmora::tovel {

// A network with one output over the vocabulary, fed by dyadic intervals of
// the newer data road and trained from JSON lines in bounded chunks.
class DyadicModel final : public GenerativeBackend {
 public:
  // The network must have exactly one output; its dimension is the
  // vocabulary size.
  DyadicModel(std::shared_ptr<Model> model,
              const data::DyadicInterval& interval_transform,
              data::OutputColumnsList input_columns);

  TensorPtr nextTokenProbs(
      std::vector<uint32_t>& prompt,
      std::vector<std::vector<uint32_t>> candidate_sequences) final;

  // Each chunk of at most max_in_memory_batches batches is one trainer
  // epoch; validation data is loaded whole once.
  MetricHistory train(const dataset::DataSourcePtr& train_data,
                      float learning_rate, uint32_t epochs, size_t batch_size,
                      const std::vector<std::string>& train_metrics,
                      const dataset::DataSourcePtr& val_data,
                      const std::vector<std::string>& val_metrics,
                      std::optional<size_t> max_in_memory_batches,
                      const std::vector<callbacks::CallbackPtr>& callbacks,
                      const DistributedCommPtr& comm) final;

  std::shared_ptr<Model> model() const final { return _model; }

  data::LoaderPtr pipelineLoader(const dataset::DataSourcePtr& data,
                                 size_t batch_size, bool shuffle) const;

  const data::DyadicInterval& intervalTransform() const {
    return *_interval_transform;
  }
  const data::OutputColumnsList& inputColumns() const { return _input_columns; }
  uint64_t vocabSize() const final { return _vocab_size; }

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  DyadicModel() = default;

  std::shared_ptr<Model> _model;
  std::shared_ptr<data::DyadicInterval> _interval_transform;
  data::OutputColumnsList _input_columns;
  uint64_t _vocab_size = 0;
};

}  // namespace velmora::tovel
