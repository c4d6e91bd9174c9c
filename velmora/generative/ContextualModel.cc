/*
 * Connects a network to text generation by letting one featurizer prepare the inputs for both
 * prediction and training. For prediction, the candidate sequences become a batch that runs
 * forward through the network; for training, whole sources become tensors that a Trainer consumes.
 * The network's input count decides whether the prompt is part of its training data. Model and
 * featurizer are saved together and checked against each other on loading.
 */
#include <velmora/generative/ContextualModel.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/core/Computation.h>
#include <velmora/core/Model.h>
#include <velmora/core/train/DatasetConversion.h>
#include <velmora/core/train/Trainer.h>
#include <velmora/dataset/DatasetLoader.h>
#include <velmora/generative/SavedPointers.h>
#include <velmora/utils/SourceRewind.h>

#include <cereal/types/polymorphic.hpp>

#include <stdexcept>
#include <string>
#include <utility>

namespace velmora::tovel {

ContextualModel::ContextualModel(
    std::shared_ptr<Model> model,
    std::shared_ptr<dataset::TextGenerationFeaturizer> featurizer)
    : _model(std::move(model)), _featurizer(std::move(featurizer)) {}

TensorPtr ContextualModel::nextTokenProbs(
    std::vector<uint32_t>& prompt,
    std::vector<std::vector<uint32_t>> candidate_sequences) {
  auto inputs = _featurizer->featurizeInferenceBatch(
      prompt, candidate_sequences, _model->inputDims());
  // Beam search reads row b as the probabilities of candidate b, so the rows must keep the order
  // of the sequences. Only the first output is used.
  return _model->forward(inputs, /* use_sparsity= */ false).at(0);
}

uint64_t ContextualModel::vocabSize() const {
  return _featurizer->vocabSize();
}

LabeledDataset ContextualModel::featurize(const dataset::DataSourcePtr& data,
                                          size_t batch_size,
                                          bool shuffle) const {
  // A seed is drawn on every call, even when shuffle is false.
  dataset::DatasetShuffleConfig shuffle_config{
      /* min_vecs_in_buffer= */ 64000, /* seed= */ randomEngineDraw()};
  dataset::DatasetLoader loader(data, _featurizer, shuffle, shuffle_config,
                                /* featurization_batch_size= */ 2048);
  auto datasets = loader.loadAll(batch_size, /* verbose= */ true);

  // The loader puts the labels last, so they are taken off before the inputs are counted or
  // converted.
  auto labels = datasets.back();
  datasets.pop_back();
  const size_t n_inputs = _model->inputDims().size();
  // What remains is the prompt, long, pair and recent windows. A network of three inputs has no
  // place for the prompt, so the first column is dropped; one of four takes them all.
  if (n_inputs == 3) {
    datasets.erase(datasets.begin());
  } else if (n_inputs != 4) {
    throw std::invalid_argument(
        "Unsupported model input size (" + std::to_string(n_inputs) +
        "). Featurization logic doesnot fits for this model's inputs.");
  }
  auto inputs =
      convertDatasets(datasets, _model->inputDims(), /* copy= */ true);
  auto label_tensors =
      convertDataset(labels, _model->labelDims().at(0), /* copy= */ true);
  return {std::move(inputs), std::move(label_tensors)};
}

MetricHistory ContextualModel::train(
    const dataset::DataSourcePtr& train_data, float learning_rate,
    uint32_t epochs, size_t batch_size,
    const std::vector<std::string>& train_metrics,
    const dataset::DataSourcePtr& val_data,
    const std::vector<std::string>& val_metrics,
    std::optional<size_t> max_in_memory_batches,
    const std::vector<callbacks::CallbackPtr>& callbacks,
    const DistributedCommPtr& comm) {
  // Refused before any data is read, so the sources stay where they were.
  if (max_in_memory_batches) {
    throw std::runtime_error(
        "Streaming data loading is not implemented for ContextualModel");
  }
  auto train_set = featurize(train_data, batch_size, /* shuffle= */ true);
  std::optional<LabeledDataset> val_set;
  if (val_data) {
    // Read from the start: it may be the training source.
    restartFor(kValidationPass, [&] { val_data->restart(); });
    val_set = featurize(val_data, batch_size, /* shuffle= */ false);
  }
  Trainer trainer(_model, /* freeze_hash_tables_epoch= */ std::nullopt,
                  /* gradient_update_interval= */ 1,
                  /* interrupt_check= */ std::nullopt);
  // Validation runs without sparsity, as nextTokenProbs does, so its metrics describe the network
  // the way generation uses it.
  auto history = trainer.trainWithMetricNames(
      train_set, epochs, train_metrics, val_set, val_metrics,
      /* steps_per_validation= */ std::nullopt,
      /* use_sparsity_in_validation= */ false, learning_rate, callbacks,
      /* autotune_rehash_rebuild= */ false, /* verbose= */ true,
      /* logging_interval= */ std::nullopt, comm);
  return std::make_shared<metrics::HistoryMap>(std::move(history));
}

// load reads the model first and then the featurizer, so this order is part of the format.
void ContextualModel::save(ar::BinaryOutputArchive& archive) const {
  saved_pointers::saveModel(archive, _model);
  saved_pointers::saveExact(archive, _featurizer);
}

void ContextualModel::load(ar::BinaryInputArchive& archive) {
  _model = saved_pointers::loadModel(archive);
  _featurizer =
      saved_pointers::loadExact<dataset::TextGenerationFeaturizer>(archive);
  // Settings that disagree with the network would only fail, or quietly
  // change the tokens, once generation starts.
  const auto& outputs = _model->outputs();
  // The check needs both parts loaded. A model without outputs passes 0 as its dimension, which
  // avoids calling front() on an empty list.
  _featurizer->checkFits(_model->inputDims(),
                         outputs.empty() ? 0 : outputs.front()->dim());
}

}  // namespace velmora::tovel

// The name identifies the class in streams saved through a GenerativeBackend pointer, so changing
// it would make them unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::tovel::ContextualModel,
                               "velmora::tovel::ContextualModel")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::tovel::GenerativeBackend,
                                     velmora::tovel::ContextualModel)
