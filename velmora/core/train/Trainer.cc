/*
 * Drives training and validation of a model over batches held in memory. train and trainStreaming
 * share one shape: set up the run's state, metrics and callbacks, then for each epoch run
 * beginEpoch, the passes of trainEpoch, onEpochEnd, and a closing validation if batches ran since
 * the last one. trainEpoch does the batch work: gradients, the update when its interval is full,
 * and validation and log lines along the way. Callbacks share the train state, through which they
 * change the rate or ask for a stop. Training and validation results collect in one history, which
 * train and validate return as a copy.
 */
#include <velmora/core/train/Trainer.h>

#include <velmora/core/Model.h>
#include <velmora/core/train/ProgressBar.h>
#include <velmora/logging/Logger.h>
#include <velmora/utils/ParameterCheck.h>
#include <velmora/utils/SourceRewind.h>
#include <velmora/utils/ThreadTeam.h>

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmora::tovel {

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds; seconds keep that resolution.
int64_t millisecondsSince(Clock::time_point start) {
  auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start)
          .count();
  // Integer division drops the fraction: 1,999,999 ns gives 1 ms.
  return nanos / 1000000;
}

double secondsSince(Clock::time_point start) {
  return static_cast<double>(millisecondsSince(start)) * 0.001;
}

// Run before a pass starts, since a missing label batch would otherwise surface only when at()
// throws, after earlier batches had already trained, and surplus label batches would go unnoticed.
void checkBatchCounts(const LabeledDataset& data) {
  if (data.first.size() != data.second.size()) {
    throw std::invalid_argument(
        "Data and labels must have same number of batches.");
  }
}

// The batch size of batch i: the samples of its first input tensor.
uint32_t batchSizeOf(const LabeledDataset& data, size_t i) {
  // Both at() calls throw std::out_of_range, for a missing batch as well as for a batch without
  // input tensors.
  return static_cast<uint32_t>(data.first.at(i).at(0)->batchSize());
}

void logStep(const char* step, const Model& model, uint32_t batch,
             int64_t milliseconds) {
  logging::info(fmt::format(
      "func {} | epoch {} | train_steps {} | train_batches {} | time {} ms",
      step, model.epochs(), model.trainSteps(), batch, milliseconds));
}

// Peers average their gradients, so rows that only a peer touched carry
// gradients too: while a communicator takes part, every op updates densely,
// and the ops that updated sparsely do so again afterwards.
class DenseUpdatesWhileDistributed {
 public:
  DenseUpdatesWhileDistributed(const Model& model, bool distributed) {
    if (!distributed) {
      return;
    }
    for (const auto& op : model.ops()) {
      // Ops that are already dense are not recorded, so the destructor leaves them dense instead
      // of turning sparse updates on for them.
      if (!op->sparseParameterUpdatesDisabled()) {
        op->disableSparseParameterUpdates();
        _switched.push_back(op);
      }
    }
  }
  // Runs on every way out of the training call, an exception or an early stop included, so the ops
  // get their sparse updates back.
  ~DenseUpdatesWhileDistributed() {
    for (const auto& op : _switched) {
      op->enableSparseParameterUpdates();
    }
  }
  // A copy would hold the same list and switch the ops back to sparse when it died, while the
  // original's training might still be running.
  DenseUpdatesWhileDistributed(const DenseUpdatesWhileDistributed&) = delete;
  DenseUpdatesWhileDistributed& operator=(const DenseUpdatesWhileDistributed&) =
      delete;

 private:
  std::vector<OpPtr> _switched;
};

}  // namespace

Trainer::Trainer(ModelPtr model,
                 std::optional<uint32_t> freeze_hash_tables_epoch,
                 uint32_t gradient_update_interval,
                 InterruptCheck interrupt_check)
    : _model(std::move(model)),
      _history(std::make_shared<metrics::HistoryMap>()),
      _freeze_hash_tables_epoch(freeze_hash_tables_epoch),
      _gradient_update_interval(gradient_update_interval),
      _interrupt_check(std::move(interrupt_check)) {
  // trainEpoch takes the batch number modulo this interval, so 0 would also be a division by zero
  // there.
  if (_gradient_update_interval == 0) {
    throw std::invalid_argument("gradient_update_interval must be at least 1.");
  }
}

metrics::HistoryMap Trainer::train(
    const LabeledDataset& train_data, uint32_t epochs,
    const metrics::MetricMap& train_metrics,
    const std::optional<LabeledDataset>& val_data,
    const metrics::MetricMap& val_metrics,
    std::optional<uint32_t> steps_per_validation,
    bool use_sparsity_in_validation, float learning_rate,
    const std::vector<callbacks::CallbackPtr>& callbacks,
    bool autotune_rehash_rebuild, bool verbose,
    std::optional<uint32_t> logging_interval, const DistributedCommPtr& comm) {
  DenseUpdatesWhileDistributed dense_updates(*_model, comm != nullptr);
  auto train_state = TrainState::make(learning_rate);
  // Set before onTrainBegin so that a callback reading the train state there sees the model's
  // current epoch rather than 0. beginEpoch sets it again for each epoch.
  train_state->beginEpoch(_model->epochs());
  metrics::MetricList metric_list(train_metrics);
  callbacks::CallbackList callback_list(callbacks, _model, train_state,
                                        _history);

  callback_list.onTrainBegin();

  // Counted here, not from the model's epoch count: a callback that trains
  // the same model again moves that count, and must not cut this call short.
  for (uint32_t epoch = 0; epoch < epochs; epoch++) {
    beginEpoch(callback_list, *train_state);
    auto start = Clock::now();
    trainEpoch(train_data, train_state, metric_list, callback_list, val_data,
               val_metrics, steps_per_validation, use_sparsity_in_validation,
               autotune_rehash_rebuild, logging_interval, verbose, comm);
    (*_history)["epoch_times"].push_back(
        static_cast<float>(secondsSince(start)));

    // trainEpoch leaves the metrics' totals in place, so they are cleared here before the next
    // epoch adds to them.
    metric_list.reset();

    // A nonzero count means that batches have trained since the last validation. With 10 batches
    // and a validation every 4 steps, validations follow batches 4 and 8, and the remaining 2
    // bring one more here; with every 5 steps the count is already 0 and this is skipped. It comes
    // before onEpochEnd, so callbacks that read a validation metric find this epoch's value.
    if (val_data && train_state->steps_since_validation != 0) {
      validateDuringTraining(*val_data, val_metrics, use_sparsity_in_validation,
                             *train_state);
    }

    callback_list.onEpochEnd();

    if (train_state->isTrainingStopped()) {
      _model->incrementEpochs();
      return *_history;
    }
    _model->incrementEpochs();
  }

  callback_list.onTrainEnd();
  return *_history;
}

// Differs from train in that an epoch is made of several trainEpoch passes. The first epoch reads
// the source from where it stands, as restart is called only between epochs.
metrics::HistoryMap Trainer::trainStreaming(
    const std::function<std::optional<LabeledDataset>()>& next_chunk,
    const std::function<void()>& restart, uint32_t epochs,
    const metrics::MetricMap& train_metrics,
    const std::optional<LabeledDataset>& val_data,
    const metrics::MetricMap& val_metrics, float learning_rate,
    std::optional<uint32_t> steps_per_validation,
    bool use_sparsity_in_validation,
    const std::vector<callbacks::CallbackPtr>& callbacks,
    bool autotune_rehash_rebuild, bool verbose,
    std::optional<uint32_t> logging_interval, const DistributedCommPtr& comm) {
  DenseUpdatesWhileDistributed dense_updates(*_model, comm != nullptr);
  auto train_state = TrainState::make(learning_rate);
  train_state->beginEpoch(_model->epochs());
  metrics::MetricList metric_list(train_metrics);
  callbacks::CallbackList callback_list(callbacks, _model, train_state,
                                        _history);

  callback_list.onTrainBegin();

  // Counted here, not from the model's epoch count: a callback that trains
  // the same model again moves that count, and must not cut this call short.
  for (uint32_t epoch = 0; epoch < epochs; epoch++) {
    beginEpoch(callback_list, *train_state);
    auto start = Clock::now();

    // Every chunk is a pass of its own; only one chunk is held at a time.
    while (auto chunk = next_chunk()) {
      // The metrics are not reset between chunks, so each chunk's history entry covers the epoch
      // so far. The update interval counts from the start of each chunk, and a chunk with fewer
      // batches than that interval makes trainEpoch throw.
      trainEpoch(*chunk, train_state, metric_list, callback_list, val_data,
                 val_metrics, steps_per_validation, use_sparsity_in_validation,
                 autotune_rehash_rebuild, logging_interval, verbose, comm);
    }
    (*_history)["epoch_times"].push_back(
        static_cast<float>(secondsSince(start)));

    metric_list.reset();
    callback_list.onEpochEnd();

    if (val_data && train_state->steps_since_validation != 0) {
      validateDuringTraining(*val_data, val_metrics, use_sparsity_in_validation,
                             *train_state);
    }

    if (train_state->isTrainingStopped()) {
      return *_history;
    }
    _model->incrementEpochs();
    // Only a further epoch reads the source again: one pass over a pipe
    // trains.
    if (epoch + 1 < epochs) {
      restartFor(kFurtherEpochPass, restart);
    }
  }

  callback_list.onTrainEnd();
  return *_history;
}

metrics::HistoryMap Trainer::trainWithMetricNames(
    const LabeledDataset& train_data, uint32_t epochs,
    const std::vector<std::string>& train_metrics,
    const std::optional<LabeledDataset>& val_data,
    const std::vector<std::string>& val_metrics,
    std::optional<uint32_t> steps_per_validation,
    bool use_sparsity_in_validation, float learning_rate,
    const std::vector<callbacks::CallbackPtr>& callbacks,
    bool autotune_rehash_rebuild, bool verbose,
    std::optional<uint32_t> logging_interval, const DistributedCommPtr& comm) {
  // The two prefixes keep training and validation values of the same metric apart in the shared
  // history.
  auto train_map = metrics::fromMetricNames(_model, train_metrics, "train_");
  auto val_map = metrics::fromMetricNames(_model, val_metrics, "val_");
  return train(train_data, epochs, train_map, val_data, val_map,
               steps_per_validation, use_sparsity_in_validation, learning_rate,
               callbacks, autotune_rehash_rebuild, verbose, logging_interval,
               comm);
}

void Trainer::trainEpoch(const LabeledDataset& data,
                         const TrainStatePtr& train_state,
                         metrics::MetricList& train_metrics,
                         callbacks::CallbackList& callbacks,
                         const std::optional<LabeledDataset>& val_data,
                         const metrics::MetricMap& val_metrics,
                         std::optional<uint32_t> steps_per_validation,
                         bool use_sparsity_in_validation,
                         bool autotune_rehash_rebuild,
                         std::optional<uint32_t> logging_interval, bool verbose,
                         const DistributedCommPtr& comm) {
  checkBatchCounts(data);
  if (val_data) {
    checkBatchCounts(*val_data);
  }

  uint64_t local_batches = data.first.size();
  if (autotune_rehash_rebuild) {
    // Uses the local batch count, before peers agree on a smaller one, and takes the first batch's
    // size for all. With no batches at all, batchSizeOf throws here, ahead of the interval check.
    autotuneRehashRebuild(static_cast<uint32_t>(local_batches),
                          batchSizeOf(data, 0));
  }

  uint32_t num_batches = static_cast<uint32_t>(local_batches);
  if (comm) {
    // Peers with less data lower the count for this pass: with 10 local batches and an agreed 8,
    // the last two are not trained.
    uint64_t agreed = comm->min_num_batches(local_batches);
    // The peers' answer decides how far this pass reads; one beyond the local
    // data would read missing batches after training the others. Too few
    // batches, none included, meet the update interval's check below.
    if (agreed > local_batches) {
      throw std::invalid_argument(fmt::format(
          "min_num_batches returned {}, but it must be between 1 and the "
          "number of batches ({}).",
          agreed, local_batches));
    }
    num_batches = static_cast<uint32_t>(agreed);
  }

  // With an interval of 8 and 5 batches, i + 1 never reaches a multiple of 8 and no update would
  // happen. As the interval is at least 1, this also refuses a pass with no batches.
  if (_gradient_update_interval > num_batches) {
    throw std::runtime_error(fmt::format(
        "Error: gradient_update_interval ({}) exceeds num_batches ({}). Model "
        "parameters will not be updated under this condition.",
        _gradient_update_interval, num_batches));
  }

  auto bar = ProgressBar::makeOptional(verbose, "train", num_batches);

  auto pass_start = Clock::now();
  // What a failed batch and those before it since the last update left is
  // not applied by a later update: the model stays as that update left it.
  try {
    for (uint32_t i = 0; i < num_batches; i++) {
      // One team for the whole step: its regions then share one thread pool.
      parallel::TeamScope team;
      // Comes before the callbacks so that they, and any refusal of a learning rate, see the
      // number of this batch.
      train_state->beginBatch();
      callbacks.onBatchBegin();

      auto step_start = Clock::now();
      _model->trainOnBatch(data.first.at(i), data.second.at(i));
      logStep("train_on_batch", *_model, i, millisecondsSince(step_start));

      // With an interval of 4 and 10 batches, updates follow i = 3 and i = 7.
      if ((i + 1) % _gradient_update_interval == 0) {
        // Gradients are exchanged before beforeUpdate and the update itself, so both work with
        // what the peers agreed on.
        if (comm) {
          comm->communicate(_model);
        }
        callbacks.beforeUpdate();
        // Checked after beforeUpdate because a callback may just have changed the rate. This also
        // covers the starting rate, which TrainState stores unchecked.
        checkRunningLearningRate(train_state->learningRate(),
                                 train_state->epoch(), train_state->batch());

        auto update_start = Clock::now();
        _model->updateParameters(train_state->learningRate());
        logStep("update_parameter", *_model, i,
                millisecondsSince(update_start));

        train_metrics.recordBatch(batchSizeOf(data, i));
      }

      callbacks.onBatchEnd();

      if (bar) {
        bar->increment();
      }

      // The count runs on across the chunks of an epoch: with chunks of 3 batches and a validation
      // every 4 steps, the first one follows the first batch of the second chunk. Since it is at
      // least 1 when compared, a setting of 0 never matches and leaves only the closing
      // validation.
      train_state->steps_since_validation++;
      if (val_data && steps_per_validation &&
          train_state->steps_since_validation == *steps_per_validation) {
        validateDuringTraining(*val_data, val_metrics,
                               use_sparsity_in_validation, *train_state);
      }

      // The test for 0 must stay ahead of the modulo, which would divide by zero.
      if (logging_interval && *logging_interval != 0 &&
          _model->trainSteps() % *logging_interval == 0) {
        logging::info(fmt::format("train | epoch {} | train_steps {} | {}",
                                  _model->epochs(), _model->trainSteps(),
                                  train_metrics.summary()));
      }

      // Looked at after validation and logging, so a stop asked for in onBatchEnd still lets this
      // batch's validation and log line happen.
      if (train_state->isTrainingStopped()) {
        return;
      }

      // The check can end training only by throwing, which leads through the handler below.
      checkInterrupt();
    }
  } catch (...) {
    // Reached for errors from callbacks, the communicator, validation and the interrupt check as
    // well as from the model. The error then goes on to the caller unchanged.
    _model->discardGradients();
    throw;
  }

  std::optional<metrics::MetricValues> agreed_values;
  if (comm && train_metrics.hasMetrics()) {
    // Asked for before the history is touched, so a failing broadcast adds no entries for this
    // pass. The local values are appended first, and the agreed ones then replace those last
    // entries.
    agreed_values = comm->broadcast_metrics(train_metrics.values());
  }
  train_metrics.updateHistory(*_history);
  if (agreed_values) {
    train_metrics.replaceLastValues(*_history, *agreed_values);
  }

  std::string line = fmt::format(
      "train | epoch {} | train_steps {} | {} | train_batches {} | time "
      "{:.3f}s",
      _model->epochs(), _model->trainSteps(), train_metrics.summary(),
      num_batches, secondsSince(pass_start));
  logging::info(line);
  if (bar) {
    bar->close(line);
  }
}

metrics::HistoryMap Trainer::validate(const LabeledDataset& val_data,
                                      const metrics::MetricMap& val_metrics,
                                      bool use_sparsity_in_validation,
                                      bool verbose) {
  // A list of its own keeps validation apart from the training metrics, which may be halfway
  // through an epoch when this is called.
  metrics::MetricList metric_list(val_metrics);
  uint32_t num_batches = static_cast<uint32_t>(val_data.first.size());

  auto bar = ProgressBar::makeOptional(verbose, "validate", num_batches);
  auto start = Clock::now();

  for (uint32_t i = 0; i < num_batches; i++) {
    parallel::TeamScope team;
    _model->forward(val_data.first.at(i), val_data.second.at(i),
                    use_sparsity_in_validation);
    metric_list.recordBatch(batchSizeOf(val_data, i));
    if (bar) {
      bar->increment();
    }
    // An exception from here leaves before any of this pass's values reach the history. During a
    // training pass it also goes through trainEpoch's handler, which discards the gradients.
    checkInterrupt();
  }

  metric_list.updateHistory(*_history);
  // Read once so that the history and the log line give the same time.
  double seconds = secondsSince(start);
  (*_history)["val_times"].push_back(static_cast<float>(seconds));

  std::string line = fmt::format(
      "validate | epoch {} | train_steps {} | {} | val_batches {} | time "
      "{:.3f}s",
      _model->epochs(), _model->trainSteps(), metric_list.summary(),
      num_batches, seconds);
  logging::info(line);
  if (bar) {
    bar->close(line);
  }

  metric_list.reset();
  return *_history;
}

metrics::HistoryMap Trainer::validateWithMetricNames(
    const LabeledDataset& val_data,
    const std::vector<std::string>& metric_names,
    bool use_sparsity_in_validation, bool verbose) {
  auto val_map = metrics::fromMetricNames(_model, metric_names, "val_");
  return validate(val_data, val_map, use_sparsity_in_validation, verbose);
}

void Trainer::validateDuringTraining(const LabeledDataset& val_data,
                                     const metrics::MetricMap& val_metrics,
                                     bool use_sparsity_in_validation,
                                     TrainState& train_state) {
  validate(val_data, val_metrics, use_sparsity_in_validation,
           /* verbose= */ true);
  // Restarts the validation period, and keeps the end of the epoch from validating again when no
  // batch has trained since. If validate throws, the count stays.
  train_state.steps_since_validation = 0;
}

void Trainer::beginEpoch(callbacks::CallbackList& callbacks,
                         TrainState& train_state) {
  train_state.beginEpoch(_model->epochs());
  // Compared with the model's own epoch count, not the epochs of this call, and only for equality:
  // a model already at epoch 3 is not frozen by a setting of 2. The freeze precedes onEpochBegin,
  // so callbacks there meet tables already frozen.
  if (_freeze_hash_tables_epoch &&
      *_freeze_hash_tables_epoch == _model->epochs()) {
    freezeHashTables();
  }
  callbacks.onEpochBegin();
}

void Trainer::checkInterrupt() const {
  // An empty function counts as no check at all.
  if (_interrupt_check && *_interrupt_check) {
    (*_interrupt_check)();
  }
}

// Hash tables and their rebuild schedules belong to ops that sample neurons
// (the sparse fully connected layer); the op hooks do nothing for the rest.
// The freeze inserts labels that are missing from the tables.
void Trainer::freezeHashTables() {
  _model->freezeHashTables(/* insert_labels_if_not_found= */ true);
}

// trainEpoch calls this at the start of each pass, so in streaming training the schedule is tuned
// to the size of the chunk, not of the epoch.
void Trainer::autotuneRehashRebuild(uint32_t num_batches, uint32_t batch_size) {
  for (const auto& op : _model->ops()) {
    op->autotuneRehashRebuild(num_batches, batch_size);
  }
}

}  // namespace velmora::tovel
