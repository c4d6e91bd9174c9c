// The trainer's operations over loaders that featurise data in chunks.

#include <velmora/core/train/Trainer.h>

#include <velmora/core/Model.h>
#include <velmora/core/train/DatasetConversion.h>
#include <velmora/utils/Check.h>
#include <velmora/utils/InterruptCheck.h>
#include <velmora/utils/SourceRewind.h>
#include <velmora/utils/ThreadTeam.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace velmora::tovel {

// Reads up to num_batches batches and splits the loader's flat list of datasets into the model's
// inputs and labels. When the loader has nothing to give, the result is nullopt rather than an
// error, and the caller decides what that means: loadAll turns it into an exception.
std::optional<LabeledDataset> Trainer::loadSome(const BatchLoaderPtr& loader,
                                                uint32_t batch_size,
                                                uint32_t num_batches,
                                                bool verbose) {
  parallel::TeamScope team;
  auto datasets = loader->loadSome(batch_size, num_batches, verbose);
  if (!datasets) {
    return std::nullopt;
  }
  auto input_dims = _model->inputDims();
  auto label_dims = _model->labelDims();
  // The count has to match exactly before the split below, which would otherwise run past the end
  // of a short list or take surplus datasets for labels.
  if (datasets->size() != input_dims.size() + label_dims.size()) {
    throw std::invalid_argument(
        "DatasetLoader generated " + std::to_string(datasets->size()) +
        " but the model was expecting " + std::to_string(input_dims.size()) +
        " inputs and " + std::to_string(label_dims.size()) + " labels.");
  }
  // Inputs come first in the list and labels after them, so position alone decides the role. With
  // 2 inputs and 1 label, datasets 0 and 1 become inputs and dataset 2 the label.
  auto split =
      datasets->begin() + static_cast<std::ptrdiff_t>(input_dims.size());
  TovelDatasetList inputs(datasets->begin(), split);
  TovelDatasetList labels(split, datasets->end());
  return LabeledDataset(convertDatasets(inputs, input_dims, /* copy= */ false),
                        convertDatasets(labels, label_dims, /* copy= */ false));
}

// Drains the loader in one request by asking for the largest batch count 32 bits can hold. It
// starts from wherever the loader stands, so a source that was read before has to be restarted
// first.
LabeledDataset Trainer::loadAll(const BatchLoaderPtr& loader,
                                uint32_t batch_size, bool verbose) {
  auto data = loadSome(loader, batch_size, std::numeric_limits<uint32_t>::max(),
                       verbose);
  if (!data) {
    throw std::runtime_error("Unable to load data from data source.");
  }
  // Moves the dataset out of the optional; returning *data plainly would copy it.
  return std::move(*data);
}

namespace {

// A loader of the older road seen as a loader of tensor batches of one size,
// so that both kinds train through one path.
class DatasetLoaderBatches final : public TensorLoader {
 public:
  DatasetLoaderBatches(Trainer& trainer, BatchLoaderPtr loader,
                       uint32_t batch_size, bool verbose)
      : _trainer(trainer),
        _loader(std::move(loader)),
        _batchSize(batch_size),
        _verbose(verbose) {}

  std::optional<LabeledDataset> next(size_t max_batches) final {
    // Clamped before narrowing, because a bare cast wraps: a request for 4294967296 batches would
    // become a request for 0.
    auto batches = static_cast<uint32_t>(
        std::min<size_t>(max_batches, std::numeric_limits<uint32_t>::max()));
    return _trainer.loadSome(_loader, _batchSize, batches, _verbose);
  }
  LabeledDataset all() final {
    return _trainer.loadAll(_loader, _batchSize, _verbose);
  }
  void restart() final { _loader->restart(); }

 private:
  // Held by reference, so this adapter must not outlive the trainer that made it.
  Trainer& _trainer;
  BatchLoaderPtr _loader;
  uint32_t _batchSize;
  bool _verbose;
};

}  // namespace

// Wraps both loaders as tensor loaders and hands over to trainWithDataLoader, which holds the
// rules on chunking and on the order of reading.
metrics::HistoryMap Trainer::trainWithDatasetLoader(
    const BatchLoaderPtr& train_loader, uint32_t epochs, uint32_t batch_size,
    std::optional<uint32_t> max_in_memory_batches,
    const metrics::MetricMap& train_metrics, const BatchLoaderPtr& val_loader,
    const metrics::MetricMap& val_metrics, float learning_rate,
    std::optional<uint32_t> steps_per_validation,
    bool use_sparsity_in_validation,
    const std::vector<callbacks::CallbackPtr>& callbacks,
    bool autotune_rehash_rebuild, bool verbose,
    std::optional<uint32_t> logging_interval, const DistributedCommPtr& comm) {
  auto batches = [&](const BatchLoaderPtr& loader) -> TensorLoaderPtr {
    // An absent validation loader has to stay null. A wrapper around null would pass the null test
    // in trainWithDataLoader and then be dereferenced.
    if (!loader) {
      return nullptr;
    }
    // If one loader serves for both training and validation, the two wrappers still share its read
    // position, which is why the restarts in trainWithDataLoader matter.
    return std::make_shared<DatasetLoaderBatches>(*this, loader, batch_size,
                                                  verbose);
  };
  return trainWithDataLoader(
      batches(train_loader), epochs, max_in_memory_batches, train_metrics,
      batches(val_loader), val_metrics, learning_rate, steps_per_validation,
      use_sparsity_in_validation, callbacks, autotune_rehash_rebuild, verbose,
      logging_interval, comm);
}

// Holds the whole validation set in memory and does not restart the loader, so only what is left
// in it gets evaluated.
metrics::HistoryMap Trainer::validateWithDatasetLoader(
    const BatchLoaderPtr& loader, const metrics::MetricMap& val_metrics,
    bool use_sparsity_in_validation, bool verbose) {
  auto data = loadAll(loader, /* batch_size= */ 2048, verbose);
  return validate(data, val_metrics, use_sparsity_in_validation, verbose);
}

metrics::HistoryMap Trainer::trainWithDataLoader(
    const TensorLoaderPtr& train_loader, uint32_t epochs,
    std::optional<uint64_t> max_in_memory_batches,
    const metrics::MetricMap& train_metrics, const TensorLoaderPtr& val_loader,
    const metrics::MetricMap& val_metrics, float learning_rate,
    std::optional<uint32_t> steps_per_validation,
    bool use_sparsity_in_validation,
    const std::vector<callbacks::CallbackPtr>& callbacks,
    bool autotune_rehash_rebuild, bool verbose,
    std::optional<uint32_t> logging_interval, const DistributedCommPtr& comm) {
  // A chunk of no batches would train on nothing and index past the end.
  checkArgument(!max_in_memory_batches || *max_in_memory_batches != 0,
                "max_in_memory_batches must be at least 1.");
  // Featurising the data before the first batch checks for an interrupt as
  // training does between batches.
  InterruptScope interrupts(_interrupt_check);
  // Validation reads its source from the start, and training then does too,
  // so one source may serve both.
  std::optional<LabeledDataset> val_data;
  // With no limit the whole training set is loaded at once. Training data is read first, so the
  // validation source is restarted before its turn: a shared source would be at its end by then,
  // and loadAll throws when it gets nothing.
  if (!max_in_memory_batches) {
    auto train_data = train_loader->all();
    if (val_loader) {
      restartFor(kValidationPass, [&] { val_loader->restart(); });
      val_data = val_loader->all();
    }
    return train(train_data, epochs, train_metrics, val_data, val_metrics,
                 steps_per_validation, use_sparsity_in_validation,
                 learning_rate, callbacks, autotune_rehash_rebuild, verbose,
                 logging_interval, comm);
  }

  // When streaming the order is reversed, since training reads its chunks only later. Validation
  // data is loaded in full up front, then the training source is restarted so that a shared one
  // does not begin at its end. Without validation there is no restart here, and training begins
  // where the loader stands.
  if (val_loader) {
    val_data = val_loader->all();
    restartFor(kValidationPass, [&] { train_loader->restart(); });
  }
  size_t chunk_batches = *max_in_memory_batches;
  // The lambdas capture locals by reference, which is sound only while this call runs. A limit of
  // 10 with batches of 256 asks the loader for at most 2560 samples per chunk.
  return trainStreaming([&] { return train_loader->next(chunk_batches); },
                        [&] { train_loader->restart(); }, epochs, train_metrics,
                        val_data, val_metrics, learning_rate,
                        steps_per_validation, use_sparsity_in_validation,
                        callbacks, autotune_rehash_rebuild, verbose,
                        logging_interval, comm);
}

// Like validateWithDatasetLoader, but the loader already yields tensors, so there is no dataset
// split and no batch size to choose.
metrics::HistoryMap Trainer::validateWithDataLoader(
    const TensorLoaderPtr& loader, const metrics::MetricMap& val_metrics,
    bool use_sparsity_in_validation, bool verbose) {
  auto data = loader->all();
  return validate(data, val_metrics, use_sparsity_in_validation, verbose);
}

}  // namespace velmora::tovel
