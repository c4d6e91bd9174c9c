/*
 * Runs a single-output network over interval columns, for both generation and training. Generation
 * wraps the candidate sequences in a ColumnMap, applies the interval transformation and makes
 * tensors from the saved input columns. Training reads JSON rows, parses their text into ids and
 * applies the same transformation inside a loader pipeline. Both roads share
 * `_interval_transform`, `_input_columns` and `_vocab_size`, so a change to one of these affects
 * generation and training alike. Loading rechecks that the three still fit the network before the
 * object is used.
 */
#include <velmora/generative/DyadicModel.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/core/Computation.h>
#include <velmora/core/Model.h>
#include <velmora/core/train/Trainer.h>
#include <velmora/data/Column.h>
#include <velmora/data/JsonIterator.h>
#include <velmora/data/transformations/ColumnTrace.h>
#include <velmora/data/transformations/Pipeline.h>
#include <velmora/data/transformations/StringCast.h>
#include <velmora/generative/SavedPointers.h>
#include <velmora/utils/QuotedText.h>
#include <velmora/utils/Random.h>
#include <velmora/utils/SourceRewind.h>

#include <cereal/types/polymorphic.hpp>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmora::tovel {

namespace {

// Called by the constructor and by load, since both go on to read outputs().front() and
// nextTokenProbs takes element 0 of the forward result.
void requireSingleOutput(const Model& model) {
  if (model.outputs().size() != 1) {
    throw std::invalid_argument("Expected model to have a single output.");
  }
}

// Generation turns these columns into the network's inputs: each must be one
// the transformation makes both when training and when generating (a window
// or the prompt, token columns of vocab_size ids without values), one per
// network input, each input as wide as those ids.
void requireMadeColumns(const data::DyadicInterval& intervals,
                        const data::OutputColumnsList& columns,
                        const std::vector<uint32_t>& input_dims,
                        uint64_t vocab_size) {
  // The counts are compared first because the loop below uses one index for both lists.
  if (columns.size() != input_dims.size()) {
    throw std::invalid_argument(
        "Saved input columns name " + std::to_string(columns.size()) +
        " tensors for a network of " + std::to_string(input_dims.size()) +
        " inputs.");
  }
  // The trace records which columns the transformation writes, so names can be checked without
  // running any data through it.
  data::ColumnTrace trace;
  intervals.traceColumns(trace);
  for (size_t i = 0; i < columns.size(); i++) {
    const auto& column = columns[i];
    // The target column is refused although the transformation names it: it holds the labels,
    // which do not exist yet when generating.
    if (column.indices == intervals.targetColumn() ||
        !trace.written(column.indices)) {
      throw std::invalid_argument(
          "Saved input column " + quotedText(column.indices) +
          " is not a column the interval transformation makes.");
    }
    if (column.values) {
      throw std::invalid_argument(
          "Saved input column " + quotedText(column.indices) +
          " names values column " + quotedText(*column.values) +
          ", but the interval transformation makes none.");
    }
    // Ids run from 0 to vocab_size - 1, so an input may be wider than the vocabulary but not
    // narrower. With vocab_size 100, a dimension of 100 passes, while 99 is refused because id 99
    // would have no place.
    if (input_dims[i] < vocab_size) {
      throw std::invalid_argument(
          "Saved input column " + quotedText(column.indices) +
          " holds ids below " + std::to_string(vocab_size) +
          ", but network input " + std::to_string(i) + " has dimension " +
          std::to_string(input_dims[i]) + ".");
    }
  }
}

}  // namespace

// Shares the network with the caller but keeps its own copy of the transformation, so later
// changes to the caller's interval object do not reach this model.
DyadicModel::DyadicModel(std::shared_ptr<Model> model,
                         const data::DyadicInterval& interval_transform,
                         data::OutputColumnsList input_columns)
    : _model(std::move(model)),
      _interval_transform(
          std::make_shared<data::DyadicInterval>(interval_transform)),
      _input_columns(std::move(input_columns)) {
  // Read through the member, as the parameter has already been moved from. The check must precede
  // front(), which needs an output to exist.
  requireSingleOutput(*_model);
  _vocab_size = _model->outputs().front()->dim();
}

TensorPtr DyadicModel::nextTokenProbs(
    std::vector<uint32_t>& prompt,
    std::vector<std::vector<uint32_t>> candidate_sequences) {
  // Taken before the sequences are moved into the column below; the prompt column needs the same
  // number of rows.
  const size_t n = candidate_sequences.size();
  data::ColumnMap columns(data::ColumnMap::Columns{
      {_interval_transform->inputColumn(),
       data::ArrayColumn<uint32_t>::make(std::move(candidate_sequences),
                                         _vocab_size)}});
  // The prompt is repeated once per candidate, so 3 beams give 3 identical prompt rows. Without a
  // prompt column in the transformation, the prompt argument is not read at all.
  if (const auto& prompt_column = _interval_transform->promptColumn()) {
    columns.setColumn(*prompt_column,
                      data::ArrayColumn<uint32_t>::make(
                          std::vector<std::vector<uint32_t>>(n, prompt),
                          _vocab_size));
  }
  auto featurized =
      _interval_transform->inferenceFeaturization(std::move(columns));
  auto inputs = data::toTensors(featurized, _input_columns);
  // Sparsity is off so that the output has a value for every vocabulary id, as the dense rows
  // promised by the interface require.
  return _model->forward(inputs, /* use_sparsity= */ false).at(0);
}

// Builds the loader used for training and validation data alike; the two differ in source and in
// the shuffle flag.
data::LoaderPtr DyadicModel::pipelineLoader(const dataset::DataSourcePtr& data,
                                            size_t batch_size,
                                            bool shuffle) const {
  const auto& input = _interval_transform->inputColumn();
  const auto& prompt = _interval_transform->promptColumn();
  const auto& context = _interval_transform->contextColumn();
  std::vector<std::string> names = {input};
  if (prompt) {
    names.push_back(*prompt);
  }
  if (context) {
    names.push_back(*context);
  }
  auto iterator = std::make_shared<data::JsonIterator>(data, names,
                                                       /* rows_per_load= */ 1000);
  // Each cast replaces a text column by its ids under the same name: "4 8 15" becomes the array 4,
  // 8, 15. Passing `_vocab_size` bounds the ids.
  auto cast = [this](const std::string& column) {
    return std::make_shared<data::CastToArray<uint32_t>>(
        column, column, ' ', _vocab_size, "the vocabulary size");
  };
  auto pipeline = data::Pipeline::make({cast(input)});
  if (prompt) {
    pipeline = pipeline->then(cast(*prompt));
  }
  if (context) {
    pipeline = pipeline->then(cast(*context));
  }
  // The intervals come last because they work on id arrays, which exist only after the casts
  // above.
  pipeline = pipeline->then(_interval_transform);
  // The first column list gives the network's inputs and the second its labels. The target column
  // carries ids without values, so the fill type supplies ones.
  return std::make_shared<data::Loader>(
      iterator, pipeline, /* state= */ nullptr, _input_columns,
      data::OutputColumnsList{data::OutputColumns(
          _interval_transform->targetColumn(), data::ValueFillType::Ones)},
      batch_size, shuffle, /* verbose= */ true,
      /* shuffle_buffer_size= */ 200000, randomEngineDraw());
}

// The validation set is loaded before the first training step and stays in memory throughout. With
// epochs 0 no training pass runs and an empty history is returned.
MetricHistory DyadicModel::train(
    const dataset::DataSourcePtr& train_data, float learning_rate,
    uint32_t epochs, size_t batch_size,
    const std::vector<std::string>& train_metrics,
    const dataset::DataSourcePtr& val_data,
    const std::vector<std::string>& val_metrics,
    std::optional<size_t> max_in_memory_batches,
    const std::vector<callbacks::CallbackPtr>& callbacks,
    const DistributedCommPtr& comm) {
  // A chunk of 0 batches would come back empty forever.
  if (max_in_memory_batches && *max_in_memory_batches == 0) {
    throw std::invalid_argument("max_in_memory_batches must be at least 1.");
  }
  // Without a limit, one call to next asks for everything. With a limit of 100 and 250 batches, a
  // pass gets chunks of 100, 100 and 50, and the following call ends the loop.
  const size_t chunk = max_in_memory_batches.value_or(data::Loader::kAll);
  auto train_loader = pipelineLoader(train_data, batch_size, /* shuffle= */ true);
  std::optional<LabeledDataset> val_set;
  if (val_data) {
    val_set = pipelineLoader(val_data, batch_size, /* shuffle= */ false)->all();
    // Training reads its source from the start: it may be the same one.
    restartFor(kValidationPass, [&] { train_loader->restart(); });
  }
  // One trainer serves all chunks and epochs, so it is built outside the loops.
  Trainer trainer(_model, /* freeze_hash_tables_epoch= */ std::nullopt,
                  /* gradient_update_interval= */ 1,
                  /* interrupt_check= */ std::nullopt);
  metrics::HistoryMap history;
  for (uint32_t epoch = 0; epoch < epochs; epoch++) {
    bool any = false;
    while (auto batches = train_loader->next(chunk)) {
      any = true;
      // The history is assigned, not appended, so the map returned at the end is the one from the
      // last chunk's call.
      history = trainer.trainWithMetricNames(
          *batches, /* epochs= */ 1, train_metrics, val_set, val_metrics,
          /* steps_per_validation= */ std::nullopt,
          /* use_sparsity_in_validation= */ false, learning_rate, callbacks,
          /* autotune_rehash_rebuild= */ false, /* verbose= */ true,
          /* logging_interval= */ std::nullopt, comm);
    }
    // A source without rows is an error, not a finished training.
    if (!any && epoch == 0) {
      throw std::invalid_argument("Could not load data from " +
                                  quotedText(train_data->resourceName()) + ".");
    }
    // No restart follows the last epoch, since nothing would read the data again: 3 epochs need 2
    // restarts, and a single epoch needs none.
    if (epoch + 1 < epochs) {
      restartFor(kFurtherEpochLoopPass, [&] { train_loader->restart(); });
    }
  }
  return std::make_shared<metrics::HistoryMap>(std::move(history));
}

// Fields are written without names, so their order is the format; load must read them in the same
// sequence.
void DyadicModel::save(ar::BinaryOutputArchive& archive) const {
  saved_pointers::saveModel(archive, _model);
  saved_pointers::saveExact(archive, _interval_transform);
  data::saveOutputColumns(archive, _input_columns);
  archive(_vocab_size);
}

void DyadicModel::load(ar::BinaryInputArchive& archive) {
  _model = saved_pointers::loadModel(archive);
  _interval_transform =
      saved_pointers::loadExact<data::DyadicInterval>(archive);
  _input_columns = data::loadOutputColumns(archive);
  archive(_vocab_size);
  // Generation indexes rows of the output by ids below vocab_size.
  requireSingleOutput(*_model);
  // The stored size is compared with the network instead of being replaced by it, so a file whose
  // parts disagree is refused here.
  const uint64_t dim = _model->outputs().front()->dim();
  if (_vocab_size != dim) {
    throw std::invalid_argument("Saved vocab_size " +
                                std::to_string(_vocab_size) +
                                " does not match the model's output dimension " +
                                std::to_string(dim) + ".");
  }
  requireMadeColumns(*_interval_transform, _input_columns,
                     _model->inputDims(), _vocab_size);
}

}  // namespace velmora::tovel

// The registered name identifies the class when a GenerativeBackend pointer is saved or loaded. It
// also appears in the list of kinds in GenerativeModel.cc, and changing it would keep existing
// files from being read.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::tovel::DyadicModel,
                               "velmora::tovel::DyadicModel")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::tovel::GenerativeBackend,
                                     velmora::tovel::DyadicModel)
