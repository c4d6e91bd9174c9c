#pragma once

#include <velmora/core/LabeledDataset.h>
#include <velmora/core/train/BatchLoader.h>
#include <velmora/core/train/Callback.h>
#include <velmora/core/train/DistributedComm.h>
#include <velmora/core/train/Metric.h>
#include <velmora/core/train/MetricList.h>
#include <velmora/core/train/TensorLoader.h>
#include <velmora/core/train/TrainState.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::tovel {

class Model;
using ModelPtr = std::shared_ptr<Model>;

// Runs epochs of training steps over in-memory batches: gradients of
// `gradient_update_interval` batches accumulate per parameter update, with
// callbacks, training and validation metrics, periodic validation, an
// optional hash-table freeze, distributed hooks, log lines and progress bars.
// Owns the history of everything it trained and validated. Runs on the
// calling thread; the parallelism lies inside the model and the metrics.
class Trainer {
 public:
  using InterruptCheck = std::optional<std::function<void()>>;

  // Refuses an update interval of 0, which would never update.
  explicit Trainer(
      ModelPtr model,
      std::optional<uint32_t> freeze_hash_tables_epoch = std::nullopt,
      uint32_t gradient_update_interval = 1,
      InterruptCheck interrupt_check = std::nullopt);

  // Trains `epochs` more epochs of the model; returns a copy of the whole
  // history, including earlier calls. A logging interval of 0 logs no
  // intermediate lines.
  metrics::HistoryMap train(
      const LabeledDataset& train_data, uint32_t epochs,
      const metrics::MetricMap& train_metrics,
      const std::optional<LabeledDataset>& val_data,
      const metrics::MetricMap& val_metrics,
      std::optional<uint32_t> steps_per_validation,
      bool use_sparsity_in_validation, float learning_rate,
      const std::vector<callbacks::CallbackPtr>& callbacks = {},
      bool autotune_rehash_rebuild = false, bool verbose = true,
      std::optional<uint32_t> logging_interval = std::nullopt,
      const DistributedCommPtr& comm = nullptr);

  // The same with metrics by name, prefixed "train_" and "val_".
  metrics::HistoryMap trainWithMetricNames(
      const LabeledDataset& train_data, uint32_t epochs,
      const std::vector<std::string>& train_metrics,
      const std::optional<LabeledDataset>& val_data,
      const std::vector<std::string>& val_metrics,
      std::optional<uint32_t> steps_per_validation,
      bool use_sparsity_in_validation, float learning_rate,
      const std::vector<callbacks::CallbackPtr>& callbacks = {},
      bool autotune_rehash_rebuild = false, bool verbose = true,
      std::optional<uint32_t> logging_interval = std::nullopt,
      const DistributedCommPtr& comm = nullptr);

  // One validation pass; returns a copy of the whole history.
  metrics::HistoryMap validate(const LabeledDataset& val_data,
                               const metrics::MetricMap& val_metrics,
                               bool use_sparsity_in_validation,
                               bool verbose = true);

  metrics::HistoryMap validateWithMetricNames(
      const LabeledDataset& val_data,
      const std::vector<std::string>& metric_names,
      bool use_sparsity_in_validation, bool verbose = true);

  // Trains from a loader of the older featurisation road. Without
  // max_in_memory_batches everything is loaded and trained with train();
  // with it, each epoch streams chunks of at most that many batches, each
  // chunk an epoch pass of its own. Validation data is loaded whole.
  metrics::HistoryMap trainWithDatasetLoader(
      const BatchLoaderPtr& train_loader, uint32_t epochs, uint32_t batch_size,
      std::optional<uint32_t> max_in_memory_batches,
      const metrics::MetricMap& train_metrics, const BatchLoaderPtr& val_loader,
      const metrics::MetricMap& val_metrics, float learning_rate,
      std::optional<uint32_t> steps_per_validation,
      bool use_sparsity_in_validation,
      const std::vector<callbacks::CallbackPtr>& callbacks = {},
      bool autotune_rehash_rebuild = false, bool verbose = true,
      std::optional<uint32_t> logging_interval = std::nullopt,
      const DistributedCommPtr& comm = nullptr);

  // Loads everything at batch size 2048 and validates on it.
  metrics::HistoryMap validateWithDatasetLoader(
      const BatchLoaderPtr& loader, const metrics::MetricMap& val_metrics,
      bool use_sparsity_in_validation, bool verbose = true);

  // The same for a loader of tensor batches, whose own batch size holds.
  metrics::HistoryMap trainWithDataLoader(
      const TensorLoaderPtr& train_loader, uint32_t epochs,
      std::optional<uint64_t> max_in_memory_batches,
      const metrics::MetricMap& train_metrics,
      const TensorLoaderPtr& val_loader, const metrics::MetricMap& val_metrics,
      float learning_rate, std::optional<uint32_t> steps_per_validation,
      bool use_sparsity_in_validation,
      const std::vector<callbacks::CallbackPtr>& callbacks = {},
      bool autotune_rehash_rebuild = false, bool verbose = true,
      std::optional<uint32_t> logging_interval = std::nullopt,
      const DistributedCommPtr& comm = nullptr);

  // Loads everything the loader has left and validates on it.
  metrics::HistoryMap validateWithDataLoader(
      const TensorLoaderPtr& loader, const metrics::MetricMap& val_metrics,
      bool use_sparsity_in_validation, bool verbose = true);

  // Up to num_batches batches from the loader, split into the model's inputs
  // and labels; none when the loader has nothing left.
  std::optional<LabeledDataset> loadSome(const BatchLoaderPtr& loader,
                                         uint32_t batch_size,
                                         uint32_t num_batches, bool verbose);
  LabeledDataset loadAll(const BatchLoaderPtr& loader, uint32_t batch_size,
                         bool verbose);

  // The chunk loop of streaming training, for any loader: next_chunk yields
  // the next chunk of the epoch or none, restart starts the data again.
  metrics::HistoryMap trainStreaming(
      const std::function<std::optional<LabeledDataset>()>& next_chunk,
      const std::function<void()>& restart, uint32_t epochs,
      const metrics::MetricMap& train_metrics,
      const std::optional<LabeledDataset>& val_data,
      const metrics::MetricMap& val_metrics, float learning_rate,
      std::optional<uint32_t> steps_per_validation,
      bool use_sparsity_in_validation,
      const std::vector<callbacks::CallbackPtr>& callbacks,
      bool autotune_rehash_rebuild, bool verbose,
      std::optional<uint32_t> logging_interval, const DistributedCommPtr& comm);

  // One pass over the data; also the pass of every chunk read from a loader.
  // Appends the training metrics' values to the history but does not reset
  // them.
  void trainEpoch(const LabeledDataset& data, const TrainStatePtr& train_state,
                  metrics::MetricList& train_metrics,
                  callbacks::CallbackList& callbacks,
                  const std::optional<LabeledDataset>& val_data,
                  const metrics::MetricMap& val_metrics,
                  std::optional<uint32_t> steps_per_validation,
                  bool use_sparsity_in_validation, bool autotune_rehash_rebuild,
                  std::optional<uint32_t> logging_interval, bool verbose,
                  const DistributedCommPtr& comm);

  // Tunes the hash-table rebuild schedule of every sparse layer of the model
  // to this many batches of this size.
  void autotuneRehashRebuild(uint32_t num_batches, uint32_t batch_size);

  const ModelPtr& model() const { return _model; }
  metrics::HistoryMap history() const { return *_history; }

 private:
  void freezeHashTables();
  // The train state's epoch, the hash-table freeze due at this epoch, then
  // onEpochBegin.
  void beginEpoch(callbacks::CallbackList& callbacks, TrainState& train_state);

  // Validation inside training: always verbose, result dropped.
  void validateDuringTraining(const LabeledDataset& val_data,
                              const metrics::MetricMap& val_metrics,
                              bool use_sparsity_in_validation,
                              TrainState& train_state);

  void checkInterrupt() const;

  ModelPtr _model;
  MetricHistory _history;
  std::optional<uint32_t> _freeze_hash_tables_epoch;
  uint32_t _gradient_update_interval;
  InterruptCheck _interrupt_check;
};

}  // namespace velmora::tovel
