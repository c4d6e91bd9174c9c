// Training, cold start and evaluation of the retriever over column streams.

#include <velmora/mach/MachRetriever.h>

#include <velmora/automl/ovex/MachModelOps.h>
#include <velmora/core/train/Trainer.h>
#include <velmora/data/HeldChunks.h>
#include <velmora/data/loader/Loader.h>
#include <velmora/data/loader/TransformedIterator.h>
#include <velmora/data/transformations/ColdStartTextAugmentation.h>
#include <velmora/data/transformations/Pipeline.h>
#include <velmora/data/transformations/StringConcat.h>
#include <velmora/dataset/NumberParsing.h>
#include <velmora/utils/FileHelpers.h>
#include <velmora/utils/InterruptCheck.h>
#include <velmora/utils/ParameterCheck.h>
#include <velmora/utils/Random.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velmora::mach {

namespace {

// Handed to the loader by both train and evaluate, though evaluate turns shuffling off.
constexpr size_t kShuffleBufferSize = 64000;
// Evaluation has a fixed batch size, unlike training: 5000 rows make batches of 2048, 2048 and
// 904.
constexpr size_t kEvalBatchSize = 2048;

// Ids run to 2^32 - 2, as the file roads read them.
constexpr size_t kIdDim = std::numeric_limits<uint32_t>::max();

// Another iterator's chunks, each checked as it is read.
class CheckedChunks final : public data::ColumnMapIterator {
 public:
  using Check = std::function<void(const data::ColumnMap&,
                                   const data::ColumnMapIterator&)>;

  // The check is given the inner iterator as well as the chunk, so that an error can name the file
  // and line the rows came from.
  CheckedChunks(data::ColumnMapIteratorPtr inner, Check check)
      : _inner(std::move(inner)), _check(std::move(check)) {}

  // The check runs straight after the read, while the inner iterator's line numbers still belong
  // to this chunk. If it throws, the chunk is not returned, though the inner iterator has already
  // moved past it.
  std::optional<data::ColumnMap> next() final {
    auto chunk = _inner->next();
    if (chunk) {
      _check(*chunk, *_inner);
    }
    return chunk;
  }
  void restart() final { _inner->restart(); }
  // Must report the inner iterator's answer: insertNewIds decides by it whether to keep the chunks
  // in memory for training.
  bool canRewind() const final { return _inner->canRewind(); }
  std::string resourceName() const final { return _inner->resourceName(); }
  size_t rowLine(size_t row) const final { return _inner->rowLine(row); }

 private:
  data::ColumnMapIteratorPtr _inner;
  Check _check;
};

}  // namespace

// Throws at the first row whose id list is empty. `from` may be null, in which case the message
// carries no file or line; i counts rows within the chunk, which is what rowLine is asked for.
void MachRetriever::refuseRowsWithoutIds(
    const data::ColumnMap& chunk, const data::ColumnMapIterator* from) const {
  auto ids = chunk.getArrayColumn<uint32_t>(_id_column);
  for (size_t i = 0; i < ids->numRows(); i++) {
    if (ids->row(i).size() == 0) {
      // The exception is built for its wording and not thrown, so an empty list reads the same as
      // an empty id token. The text is copied before the temporary goes away.
      std::string message =
          dataset::numbers::invalidToken("", _id_column, kIdDim).what();
      if (from) {
        message = namingFile(message, from->resourceName(), from->rowLine(i));
      }
      throw std::invalid_argument(message);
    }
  }
}

// The checks run lazily, as chunks are read, not here. The lambda holds `this`, so the iterator
// must not outlive the retriever.
data::ColumnMapIteratorPtr MachRetriever::withIdsChecked(
    const data::ColumnMapIteratorPtr& data) const {
  return std::make_shared<CheckedChunks>(
      data, [this](const data::ColumnMap& chunk,
                   const data::ColumnMapIterator& from) {
        refuseRowsWithoutIds(chunk, &from);
      });
}

// Metrics get the same _n_buckets_to_eval that search decodes with, so their figures follow the
// same limit. The prefix keeps training and validation names apart.
tovel::metrics::MetricMap MachRetriever::parseMetrics(
    const std::vector<std::string>& names, const std::string& prefix) const {
  checkModelShape();
  return automl::ovex::mach::metrics(_model, index(), _n_buckets_to_eval,
                                     names, prefix);
}

// Reads the whole stream once for its ids, enters them in the index, and returns an iterator that
// training can read from the start. The caller must train on the returned iterator, because a
// source that cannot rewind is used up by then.
velmora::data::ColumnMapIteratorPtr MachRetriever::insertNewIds(
    const data::ColumnMapIteratorPtr& data) {
  const auto& mach_index = index();
  // A source that cannot rewind has its chunks kept in memory, so its whole table must fit there;
  // a rewindable one costs only the ids.
  const bool hold = !data->canRewind();
  std::vector<velmora::data::ColumnMap> held;
  // Entered once every chunk has been read, so that a refused row leaves
  // the index as it was; chunk by chunk, in the order they came.
  std::vector<std::unordered_set<uint32_t>> new_ids;
  data->restart();
  bool first = true;
  while (auto chunk = data->next()) {
    // Checked between chunks, not before the first, so a table of one chunk is read without a
    // check here.
    if (!first) {
      checkInterrupt();
    }
    first = false;
    auto ids = chunk->getArrayColumn<uint32_t>(_id_column);
    // The set drops repeats within a chunk, but an id in two chunks is in both sets, and ids
    // already indexed are collected too. Telling which ones are new is left to insertNewEntities.
    auto& chunk_ids = new_ids.emplace_back();
    for (size_t i = 0; i < ids->numRows(); i++) {
      for (uint32_t id : ids->row(i)) {
        chunk_ids.insert(id);
      }
    }
    if (hold) {
      // Moved only after the ids are copied out, since the chunk is empty afterwards.
      held.push_back(std::move(*chunk));
    }
  }
  for (const auto& chunk_ids : new_ids) {
    mach_index->insertNewEntities(chunk_ids);
  }
  if (hold) {
    return std::make_shared<velmora::data::HeldChunks>(std::move(held),
                                              data->resourceName());
  }
  // The first reading ended at the last chunk; without this, training would begin at the end of
  // the data.
  data->restart();
  return data;
}

tovel::metrics::HistoryMap MachRetriever::train(
    const data::ColumnMapIteratorPtr& data, float learning_rate,
    uint32_t epochs, const std::vector<std::string>& metrics,
    const std::vector<tovel::callbacks::CallbackPtr>& callbacks,
    const MachTrainOptions& options) {
  // Everything that can refuse the call is checked before new ids enter the
  // index, so a refused call changes nothing.
  auto train_metrics = parseMetrics(metrics, "train_");
  // Tested here although the loader takes the value later, since by then the index would already
  // have changed.
  if (options.batch_size == 0) {
    throw std::invalid_argument("Loader batch_size must be greater than 0.");
  }
  if (options.max_in_memory_batches) {
    checkPositive(*options.max_in_memory_batches, "max_in_memory_batches");
  }
  checkLearningRate(learning_rate);

  // Reading every row for its id (a cold start augments each one) checks
  // for an interrupt as training does.
  InterruptScope interrupts(options.interrupt_check);
  // Has to come before the pipeline runs: _id_to_buckets turns ids into bucket labels, and a new
  // id has buckets only once it is in the index.
  auto rows = insertNewIds(withIdsChecked(data));

  // The last step keeps rows for later balancing. It belongs to training alone; evaluate builds
  // its pipeline without it.
  auto pipeline = data::Pipeline::make(
      {_text_transform, _id_to_buckets, _add_mach_memory_samples});
  // Reads `rows`, not `data`, which may be spent. The drawn seed ties the shuffle order to the
  // library's random engine.
  auto loader = std::make_shared<data::Loader>(
      rows, pipeline, _state, _tovel_input_columns, _tovel_label_columns,
      options.batch_size, /* shuffle= */ true, options.verbose,
      kShuffleBufferSize, randomEngineDraw());

  tovel::Trainer trainer(_model, _freeze_hash_tables_epoch,
                         /* gradient_update_interval= */ 1,
                         options.interrupt_check);
  return trainer.trainWithDataLoader(
      loader, epochs, options.max_in_memory_batches, train_metrics,
      /* val_loader= */ nullptr, /* val_metrics= */ {}, learning_rate,
      /* steps_per_validation= */ std::nullopt,
      /* use_sparsity_in_validation= */ false, callbacks,
      /* autotune_rehash_rebuild= */ true, options.verbose,
      /* logging_interval= */ std::nullopt, /* comm= */ nullptr);
}

// Builds the step that turns documents into training phrases. Without SPLADE it is one
// augmentation; with it, three steps in a row, of which the last is the same augmentation with one
// more strong column.
data::TransformationPtr MachRetriever::coldStartTransformation(
    const std::vector<std::string>& strong_cols,
    const std::vector<std::string>& weak_cols,
    const std::optional<data::VariableLengthConfig>& variable_length,
    const std::optional<data::SpladeConfig>& splade_config) const {
  // Strong columns and config are parameters because the SPLADE branch changes both; the weak
  // columns are the same either way.
  auto plain = [&](const std::vector<std::string>& strong,
                   const std::optional<data::VariableLengthConfig>& config)
      -> data::TransformationPtr {
    if (config) {
      return std::make_shared<data::VariableLengthColdStart>(
          strong, weak_cols, _text_column, *config, randomEngineDraw());
    }
    return std::make_shared<data::ColdStartTextAugmentation>(
        strong, weak_cols, _text_column, data::TextAugmentationConfig{},
        randomEngineDraw());
  };

  // With no columns named there is nothing to join for SPLADE, so the plain augmentation handles
  // that case.
  if (!splade_config || (strong_cols.empty() && weak_cols.empty())) {
    return plain(strong_cols, variable_length);
  }

  // A copy, so the override does not reach the caller's options. It applies only when a
  // variable-length config was given; the other augmentation has no such setting here.
  auto config = variable_length;
  if (splade_config->strong_sample_override && config) {
    config->strong_sample_num_words = *splade_config->strong_sample_override;
  }
  // Strong columns come first: a title "Blue shoes" and a body "Worn daily" join as "Blue shoes
  // Worn daily".
  std::vector<std::string> joined = strong_cols;
  joined.insert(joined.end(), weak_cols.begin(), weak_cols.end());
  auto concat =
      std::make_shared<data::StringConcat>(joined, kSpladeTokens, " ");
  // Reads and writes the same column, so the joined text is replaced by the SPLADE result.
  auto splade = std::make_shared<data::SpladeAugmentation>(
      kSpladeTokens, kSpladeTokens, *splade_config);
  // Listed as strong, the added tokens are treated like a title rather than sampled like body
  // text.
  std::vector<std::string> strong = strong_cols;
  strong.push_back(kSpladeTokens);
  // The order is fixed: the join creates the column, SPLADE rewrites it, and the augmentation
  // reads it.
  return data::Pipeline::make({concat, splade, plain(strong, config)});
}

// Turns documents into rows of text and ids, then hands them to train, which does the remaining
// checks and enters the ids. Those rows pass the id check a second time there.
tovel::metrics::HistoryMap MachRetriever::coldstart(
    const data::ColumnMapIteratorPtr& data,
    const std::vector<std::string>& strong_cols,
    const std::vector<std::string>& weak_cols, float learning_rate,
    uint32_t epochs, const std::vector<std::string>& metrics,
    const std::vector<tovel::callbacks::CallbackPtr>& callbacks,
    const MachColdStartOptions& options) {
  auto transformation = coldStartTransformation(
      strong_cols, weak_cols, options.variable_length, options.splade_config);
  // Checked before the augmentation, whose rows are no longer the file's.
  auto augmented = std::make_shared<data::TransformedIterator>(
      withIdsChecked(data), transformation, _state);
  return train(augmented, learning_rate, epochs, metrics, callbacks,
               options.trainOptions());
}

// Adds no ids to the index and keeps no rows for balancing, so measuring does not feed evaluation
// queries into later training.
tovel::metrics::HistoryMap MachRetriever::evaluate(
    const data::ColumnMapIteratorPtr& data,
    const std::vector<std::string>& metrics, const MachEvalOptions& options) {
  tovel::Trainer trainer(_model, _freeze_hash_tables_epoch,
                         /* gradient_update_interval= */ 1);
  auto pipeline = data::Pipeline::make({_text_transform, _id_to_buckets});
  // Rows keep their order, and the id check runs as the loader reads them, so a row without ids
  // stops the evaluation with its file and line.
  auto loader = std::make_shared<data::Loader>(
      withIdsChecked(data), pipeline, _state, _tovel_input_columns,
      _tovel_label_columns, kEvalBatchSize, /* shuffle= */ false,
      options.verbose,
      kShuffleBufferSize, randomEngineDraw());
  auto val_metrics = parseMetrics(metrics, "val_");
  return trainer.validateWithDataLoader(loader, val_metrics,
                                        options.use_sparsity, options.verbose);
}

}  // namespace velmora::mach
