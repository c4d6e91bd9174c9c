#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>

#include <velmora/core/AllocationManager.h>
#include <velmora/core/Computation.h>
#include <velmora/core/LabeledDataset.h>
#include <velmora/core/Loss.h>
#include <velmora/core/Op.h>
#include <velmora/core/Optimizer.h>
#include <velmora/core/Tensor.h>

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora::tovel {

// The trainable graph: input, output and label computations, losses, the
// execution order, and one output tensor per computation for the current
// batch. Forward and training passes run the samples of a batch in parallel;
// the update runs every op's optimizers between batches. One caller thread
// uses a model at a time.
class Model : public std::enable_shared_from_this<Model> {
 public:
  // Builds the graph (refusing graphs it cannot train) and registers the new
  // model with every op. Without a factory the model uses Adam's defaults.
  static std::shared_ptr<Model> make(ComputationList inputs,
                                     ComputationList outputs,
                                     std::vector<LossPtr> losses,
                                     ComputationList extra_labels = {},
                                     OptimizerFactoryPtr optimizer = nullptr);

  Model(ComputationList inputs, ComputationList outputs,
        std::vector<LossPtr> losses, ComputationList extra_labels,
        OptimizerFactoryPtr optimizer);

  // Only the target of loading.
  Model();

  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Inference; returns the output computations' tensors.
  TensorList forward(const TensorList& input_batches, bool use_sparsity);
  TensorList forward(const TensorList& input_batches,
                     const TensorList& label_batches, bool use_sparsity);

  // Inference that stops after `last`, a computation of this model (an
  // embedding, say, without the layers above it): its tensor, which holds
  // what a full forward would give it. backpropagate needs a full forward.
  TensorPtr forwardTo(const TensorList& input_batches, bool use_sparsity,
                      const ComputationPtr& last);

  // Forward and backward pass of one batch in sparse mode; gradients
  // accumulate in the ops until updateParameters. A batch whose outputs are
  // not finite (a spoilt model, NaN, infinite or too large inputs) is
  // refused before it is backpropagated, with every gradient since the last
  // update dropped, so the model stays as that update left it: "Training
  // diverged at epoch <e>, train step <s>: ..." with the cause.
  void trainOnBatch(const TensorList& input_batches,
                    const TensorList& label_batches);

  // The same pass run only for the inputs' gradients (explanations):
  // afterwards parameters, parameter gradients, optimizer state (none is
  // made), hash tables and the sample count are as they were, also when the
  // pass throws, so no later update or saved form shows it.
  void inputGradientsPass(const TensorList& input_batches,
                          const TensorList& label_batches);

  // Loss gradients and backward pass for the batch of the last forward call;
  // refuses outputs that are not finite as trainOnBatch does. `given_to`
  // names the caller's call, which a refused update names where the labels
  // are output gradients the caller gave (Loss::gradientsGivenByCaller).
  void backpropagate(const TensorList& label_batches,
                     const std::string& given_to = "backpropagate");

  // Applies every op's update, or none: an update that would write a value
  // that is not finite into a parameter or an optimizer's state is refused
  // before any is applied, with every gradient since the last update
  // dropped, so parameters and optimizer state stay as that update left
  // them: "Training diverged at epoch <e>, train step <s>: the update was
  // refused, as <cause>, ...".
  void updateParameters(float learning_rate);

  void forceStateReallocation();

  const ComputationList& inputsRef() const { return _inputs; }
  const ComputationList& outputs() const { return _outputs; }
  const ComputationList& labels() const { return _labels; }
  const std::vector<LossPtr>& losses() const { return _losses; }
  // Every distinct op, in the order first met along the computation order,
  // so the flattened parameters line up across processes.
  const std::vector<OpPtr>& ops() const { return _ops; }

  ComputationList computationOrder() const { return _computation_order; }
  ComputationList computations() const;

  std::vector<uint32_t> inputDims() const;
  std::vector<uint32_t> labelDims() const;

  OpPtr getOp(const std::string& name) const;
  ComputationPtr getComputation(const std::string& name) const;

  std::vector<std::vector<float>*> parameters() const;
  std::vector<std::vector<float>*> gradients();
  uint64_t numParams() const;

  std::string velmoraVersion() const { return _version; }
  const std::string& modelUuid() const { return _model_uuid; }

  uint32_t trainSteps() const { return _train_steps; }
  void overrideTrainSteps(uint32_t train_steps) { _train_steps = train_steps; }
  uint32_t epochs() const { return _epochs; }
  void incrementEpochs() { _epochs++; }
  uint64_t totalTrainingSamples() const { return _total_training_samples; }
  void overrideTotalTrainingSamples(uint64_t samples) {
    _total_training_samples = samples;
  }

  // Every op's Op::discardGradients: what training passes left for the next
  // update is dropped, parameters and optimizer state stay.
  void discardGradients();

  const OptimizerFactoryPtr& optimizerFactory() const {
    return _optimizer_factory;
  }
  void changeOptimizer(OptimizerFactoryPtr optimizer);

  void disableSparseParameterUpdates();
  void enableSparseParameterUpdates();

  void setSerializeOptimizer(bool should_serialize);
  bool serializeOptimizer() const { return _serialize_optimizer; }

  std::unordered_map<std::string, double> getNorms() const;

  std::string summary(bool print = true) const;

  // (output, label) of every loss that reads exactly one of each.
  std::vector<std::pair<ComputationPtr, ComputationPtr>> outputLabelPairs()
      const;

  // Saved forms. The file and the pickled state are the class version, the
  // library version string, then the archive tree.
  static constexpr uint32_t kClassVersion = 6;

  ar::ConstArchivePtr toArchive(bool with_optimizer) const;
  static std::shared_ptr<Model> fromArchive(const ar::Archive& archive);

  // Without optimizer state. The model and its "<filename>.metadata" are
  // both written in full before either file is replaced, and the metadata
  // (which loading never reads) is replaced first, the model last: a save
  // that throws leaves the old model, byte for byte, and no temporary; only
  // if the model's own move was refused does the new metadata stand beside
  // it, which the next save repairs. A process killed between the two moves
  // leaves the old model, the new metadata and the new model as
  // "<filename>.tmp-XXXXXXXX". A save that returns has replaced both.
  void save(const std::string& filename, bool save_metadata = true);
  // With optimizer state.
  void checkpoint(const std::string& filename, bool save_metadata = true);
  // Uses the serialize-optimizer flag last set.
  void saveStream(std::ostream& output) const;
  static std::shared_ptr<Model> load(const std::string& filename);
  static std::shared_ptr<Model> loadStream(std::istream& input);
  // The same fields inside an archive that holds other fields around them
  // (a native classifier's file, say).
  void saveFields(ar::BinaryOutputArchive& archive, bool with_optimizer) const;
  static std::shared_ptr<Model> loadFields(ar::BinaryInputArchive& archive);
  void saveMetadata(const std::string& filename) const;

  // Every parameter (or gradient) buffer, concatenated in op order.
  std::vector<float> getFlattenedParameters() const;
  std::vector<float> getFlattenedGradients();
  // Refuses a length that does not match, changing nothing; new parameters
  // also give every op with hash tables new hash functions.
  void setFlattenedParameters(const float* values, uint64_t length);
  void setFlattenedGradients(const float* values, uint64_t length);

  // On every op of the model with hash tables (the Op hooks).
  void freezeHashTables(bool insert_labels_if_not_found);
  void unfreezeHashTables();
  void pauseHashTableInserts(bool paused);

 private:
  void registerWithOps();
  // The older field-by-field layout after the version string.
  void loadLegacyFields(ar::BinaryInputArchive& archive);
  void checkLegacyGraph() const;
  void nameComputations();
  void buildOpList();
  void connectLabelsToOutputs();
  void initOptimizersIfNeeded();
  // The ops' gradient buffers without optimizers, for a model that has none
  // yet; the first initOptimizersIfNeeded then makes the optimizers and
  // clears the buffers as it would have.
  void initGradientsIfNeeded();
  // trainOnBatch after the optimizers or gradient buffers are ready; with
  // refuse_divergence, the refusal of outputs that are not finite.
  void trainingPass(const TensorList& input_batches,
                    const TensorList& label_batches, bool refuse_divergence);
  // Whether every output of the sample of the current batch is finite: one
  // pass over their active values.
  bool outputsFinite(uint32_t index_in_batch) const;
  // Drops every gradient since the last update and the batch's samples from
  // the count, then throws the divergence message, which tells data that
  // is not finite, or too large for the model, from a model that no longer
  // gives finite outputs (the row's inputs brought within [-1, 1] still give
  // outputs that are not finite).
  [[noreturn]] void refuseDivergedBatch(uint32_t batch_size,
                                        uint32_t index_in_batch);
  // Whether the outputs are finite on that row with its values bounded:
  // a forward pass of its own over a copy.
  bool finiteOnBoundedInput(uint32_t index_in_batch);
  // Drops every gradient and sample since the last update, then throws the
  // refusal of an update that would write values that are not finite.
  [[noreturn]] void refuseUpdate(const UpdateCheck& check,
                                 float learning_rate);
  void saveToFile(const std::string& filename, bool with_optimizer,
                  bool save_metadata);
  std::string metadataText() const;

  static uint32_t setTensors(const ComputationList& computations,
                             const TensorList& tensors, const char* what);

  // Inference over the first `end` computations of the order.
  void inferencePass(const TensorList& input_batches, bool use_sparsity,
                     size_t end);

  // The first `end` computations of the order for one sample.
  void forwardSample(uint32_t index_in_batch, bool training, size_t end);
  void backpropagateSample(uint32_t index_in_batch, uint32_t batch_size);

  // Which computations of the order compute the current batch as a whole
  // (Op::computesWholeBatch); empty when none does.
  std::vector<bool> wholeBatchComputations() const;
  // The passes in stages: each run of per-sample computations in one parallel
  // loop over the samples, each whole-batch computation alone between them.
  void forwardInStages(uint32_t batch_size, bool training,
                       const std::vector<bool>& whole, size_t end);
  // With refuse_divergence, a batch whose outputs are not finite is refused
  // after the forward passes, before any backward pass.
  void backpropagateInStages(uint32_t batch_size,
                             const std::vector<bool>& whole,
                             bool refuse_divergence);
  // The per-sample passes in one parallel loop over the samples: with
  // forward, each sample's forward pass before its backward pass; with
  // refuse_divergence, a sample whose outputs are not finite refuses the
  // batch before its own backward pass.
  void samplePasses(uint32_t batch_size, bool forward, bool refuse_divergence);

  ComputationList _inputs;
  ComputationList _outputs;
  ComputationList _labels;
  std::vector<LossPtr> _losses;
  std::vector<OpPtr> _ops;
  ComputationList _computation_order;
  AllocationManager _allocation_manager;
  // Whether the last forward pass stopped before the outputs.
  bool _outputs_stale = false;
  OptimizerFactoryPtr _optimizer_factory;
  bool _optimizer_initialized = false;
  bool _gradients_initialized = false;
  uint32_t _epochs = 0;
  uint32_t _train_steps = 0;
  std::string _model_uuid;
  std::string _version;
  uint64_t _total_training_samples = 0;
  // Samples of the training passes since the last update.
  uint64_t _samples_since_update = 0;
  // The call that gave the labels of the last pass, when that was not a
  // training call (backpropagate's given_to); empty after a training pass.
  std::string _labels_given_to;
  // Whether the caller wrote the gradients (setFlattenedGradients) since the
  // last update or discard: a refused update then blames them, not the
  // model or the batch.
  bool _gradients_set_by_caller = false;
  bool _serialize_optimizer = false;
};

using ModelPtr = std::shared_ptr<Model>;

uint64_t totalLength(const std::vector<std::vector<float>*>& buffers);

// Copies the buffers, in order, into values, which holds their total length.
void getValues(const std::vector<std::vector<float>*>& buffers, float* values);

// Copies consecutive slices of values into the buffers, in order; refuses a
// length other than the buffers' total and then changes nothing.
void setValues(const std::vector<std::vector<float>*>& buffers,
               const float* values, uint64_t length);

// Refuses a version field that holds no library version, then throws the
// incompatibility message unless the class versions are equal. A header no
// library version wrote is refused as such instead: another class version
// where it names the running version, or one above newest_class_version
// (the newest this library writes, where given) from an older version.
void checkModelVersion(
    uint32_t saved_class_version, uint32_t expected_class_version,
    const std::string& saved_version, const std::string& current_version,
    const std::string& model_type,
    std::optional<uint32_t> newest_class_version = std::nullopt);

}  // namespace velmora::tovel
