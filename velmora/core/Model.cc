/*
 * Builds a graph of computations from inputs, outputs and losses, runs batches through it, updates
 * its ops, and saves and loads the result. The computation order drives the passes, forwards for
 * activations and in reverse for gradients, while the op list holds the distinct ops behind it for
 * optimizers, parameters and archives. trainOnBatch(), or forward() followed by backpropagate(),
 * leaves gradients in the ops, and updateParameters() checks and then applies them. A batch or
 * update that is no longer finite is refused: its gradients are dropped and an exception names the
 * likely cause.
 */
#include <velmora/core/Model.h>

// clang-format off
#include <velmora/archive/BinaryArchives.h>
#include <velmora/archive/SavedKinds.h>
// clang-format off
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
// clang-format on
// clang-format on

#include <velmora/Version.h>
#include <velmora/core/Adam.h>
#include <velmora/core/ComputationOrder.h>
#include <velmora/core/Input.h>
#include <velmora/core/OpLoading.h>
#include <velmora/utils/Check.h>
#include <velmora/utils/Exceptions.h>
#include <velmora/utils/FileHelpers.h>
#include <velmora/utils/OutputSink.h>
#include <velmora/utils/ParallelExceptions.h>
#include <velmora/utils/QuotedText.h>
#include <velmora/utils/Random.h>
#include <velmora/utils/ThreadTeam.h>
#include <velmora/utils/FloatText.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

namespace velmora::tovel {

namespace {

// A model's epochs and steps run on over every call that trains it, so a
// third call may diverge "at epoch 4": the message says what it counts.
constexpr const char* kCountsAcrossCalls =
    " Epochs and train steps count all of this model's training, across "
    "calls.";


// No row of the batch diverged.
constexpr uint32_t kNoRow = std::numeric_limits<uint32_t>::max();

}  // namespace

std::shared_ptr<Model> Model::make(ComputationList inputs,
                                   ComputationList outputs,
                                   std::vector<LossPtr> losses,
                                   ComputationList extra_labels,
                                   OptimizerFactoryPtr optimizer) {
  auto model = std::make_shared<Model>(
      std::move(inputs), std::move(outputs), std::move(losses),
      std::move(extra_labels), std::move(optimizer));
  // Registration hands out weak_from_this(), which is empty until a shared_ptr owns the model, so
  // it cannot move into the constructor. The ops get weak pointers because the model owns them,
  // and strong ones would form a cycle that is never freed.
  model->registerWithOps();
  return model;
}

// Used by loadFields() for the legacy layout, where the fields are read in afterwards and then
// checked by checkLegacyGraph().
Model::Model() : _allocation_manager({}, /* use_sparsity= */ false) {}

Model::Model(ComputationList inputs, ComputationList outputs,
             std::vector<LossPtr> losses, ComputationList extra_labels,
             OptimizerFactoryPtr optimizer)
    : _inputs(std::move(inputs)),
      _outputs(std::move(outputs)),
      _losses(std::move(losses)),
      _optimizer_factory(optimizer ? std::move(optimizer)
                                   : std::make_shared<AdamFactory>()),
      _model_uuid(generateRandomHexId(16)),
      _version(kVersion) {
  std::unordered_set<ComputationPtr> labels_seen;
  // A label used by two losses is listed twice here, and setTensors() then expects a batch for
  // each entry. Extra labels are added once, and just when no loss already uses them.
  for (const auto& loss : _losses) {
    for (auto& label : loss->labels()) {
      labels_seen.insert(label);
      _labels.push_back(std::move(label));
    }
  }
  for (const auto& label : extra_labels) {
    if (labels_seen.insert(label).second) {
      _labels.push_back(label);
    }
  }

  // The order of these steps matters. Naming, allocation and the op list all read the computation
  // order, and labels are attached to outputs last, so that the walk that finds the order does not
  // meet them as inputs.
  _computation_order = getComputationOrder(_inputs, _outputs, _losses);
  nameComputations();
  _allocation_manager = AllocationManager(_computation_order);
  buildOpList();
  connectLabelsToOutputs();
}

void Model::registerWithOps() {
  std::weak_ptr<Model> self = weak_from_this();
  for (const auto& op : _ops) {
    op->registerModel(self);
  }
}

void Model::nameComputations() {
  std::unordered_set<ComputationPtr> visited;
  uint32_t counter = 0;
  // One counter runs over inputs, computations and labels: two inputs, three computations and one
  // label become tensor_1 to tensor_6. Archives refer to computations by these names, so they must
  // be distinct within the model.
  auto name = [&](const ComputationPtr& comp) {
    visited.insert(comp);
    comp->setName("tensor_" + std::to_string(++counter));
  };
  for (const auto& input : _inputs) {
    if (!visited.count(input)) {
      name(input);
    }
  }
  for (const auto& comp : _computation_order) {
    // The order should hold no model input and no computation twice; a second name would silently
    // replace the first, so this is refused.
    if (visited.count(comp)) {
      throw std::invalid_argument(
          "A computation must not be used multiple times in the computation "
          "graph.");
    }
    name(comp);
  }
  // A label may also be an input or a computation of the model, in which case it keeps the name it
  // already has.
  for (const auto& label : _labels) {
    if (!visited.count(label)) {
      name(label);
    }
  }
}

void Model::buildOpList() {
  std::unordered_set<Op*> seen_ops;
  std::unordered_set<std::string> seen_names;
  for (const auto& comp : _computation_order) {
    OpPtr op = comp->op();
    // An op applied several times shares its parameters between those computations. It is listed
    // once, so that an update or a count does not treat it twice.
    if (seen_ops.count(op.get())) {
      continue;
    }
    // Distinct ops need distinct names because getOp() and saved models find them by name.
    if (!seen_names.insert(op->name()).second) {
      throw std::invalid_argument(
          "Found multiple Ops in model with the name " +
          quotedText(op->name()) +
          ". All ops in a model must have unique names. The name of the op "
          "can be updated with `op.name = 'new_name'`.");
    }
    seen_ops.insert(op.get());
    _ops.push_back(std::move(op));
  }
}

std::vector<std::pair<ComputationPtr, ComputationPtr>> Model::outputLabelPairs()
    const {
  std::vector<std::pair<ComputationPtr, ComputationPtr>> pairs;
  for (const auto& loss : _losses) {
    auto outputs = loss->outputsUsed();
    auto labels = loss->labels();
    // A loss with several outputs or labels has no single pairing, so it is left out: a
    // contrastive loss, with two outputs and one label, gives no pair.
    if (outputs.size() == 1 && labels.size() == 1) {
      pairs.emplace_back(outputs[0], labels[0]);
    }
  }
  return pairs;
}

void Model::connectLabelsToOutputs() {
  for (const auto& [output, label] : outputLabelPairs()) {
    // Such an op gets the label as one more input, appended behind its own. fromArchive() and
    // checkLegacyGraph() rely on it being last when they take it off again.
    if (output->op()->takesLabelsAsInput()) {
      output->addInput(label);
    }
  }
}

namespace {

// Makes no optimizer: an op's initOptimizer with it only readies the op's
// gradient buffers.
class NoOptimizers final : public OptimizerFactory {
 public:
  OptimizerPtr makeOptimizer(uint64_t rows, uint64_t cols) const final {
    (void)rows;
    (void)cols;
    return nullptr;
  }

  ar::ConstArchivePtr toArchive() const final {
    throw std::logic_error("A model never keeps the gradient-only factory.");
  }
};

}  // namespace

void Model::initGradientsIfNeeded() {
  // Real optimizers ready the gradient buffers as well, so either flag means there is nothing left
  // to do. This path leaves _optimizer_initialized false, so a later training call still creates
  // the optimizers.
  if (_optimizer_initialized || _gradients_initialized) {
    return;
  }
  auto none = std::make_shared<NoOptimizers>();
  for (const auto& op : _ops) {
    op->initOptimizer(none, /* replace_existing= */ false);
  }
  _gradients_initialized = true;
}

void Model::initOptimizersIfNeeded() {
  if (_optimizer_initialized) {
    return;
  }
  // The optimizers are made on the first training call instead of at construction, so a model used
  // for inference alone does not carry their state.
  for (const auto& op : _ops) {
    op->initOptimizer(_optimizer_factory, /* replace_existing= */ false);
  }
  _optimizer_initialized = true;
}

uint32_t Model::setTensors(const ComputationList& computations,
                           const TensorList& tensors, const char* what) {
  checkArgument(computations.size() == tensors.size(),
                "When preparing the model for the next batch, expected {} {} "
                "but received {}.",
                computations.size(), what, tensors.size());
  if (tensors.empty()) {
    // There is no batch to take a size from.
    throw std::bad_optional_access();
  }
  size_t batch_size = tensors[0]->batchSize();
  // Tensors are set one by one as they are checked, so a mismatch at a later tensor leaves the
  // earlier computations with the new batch.
  for (size_t i = 0; i < computations.size(); i++) {
    checkArgument(tensors[i]->batchSize() == batch_size,
                  "Expected all {} to have same batch size but received "
                  "inputs with batch size {} and {}.",
                  what, batch_size, tensors[i]->batchSize());
    computations[i]->setTensor(tensors[i]);
  }
  return static_cast<uint32_t>(batch_size);
}

void Model::forwardSample(uint32_t index_in_batch, bool training,
                          size_t end) {
  // Running the first `end` computations is enough for the last of them, because the order puts
  // inputs before the computations that use them.
  for (size_t c = 0; c < end; c++) {
    _computation_order[c]->forward(index_in_batch, training);
  }
}

void Model::backpropagateSample(uint32_t index_in_batch, uint32_t batch_size) {
  // The reset must come before the losses, which may add to what is there: the contrastive loss
  // accumulates, and several losses can share one output.
  _allocation_manager.resetOutputGradients(index_in_batch);
  for (const auto& loss : _losses) {
    loss->gradients(index_in_batch, batch_size);
  }
  // The reverse order makes sure a computation has received gradients from its consumers before it
  // passes them on to its own inputs.
  for (auto it = _computation_order.rbegin(); it != _computation_order.rend();
       ++it) {
    (*it)->backpropagate(index_in_batch);
  }
}

std::vector<bool> Model::wholeBatchComputations() const {
  std::vector<bool> whole(_computation_order.size(), false);
  bool any = false;
  for (size_t c = 0; c < _computation_order.size(); c++) {
    whole[c] = _computation_order[c]->computesWholeBatch();
    any = any || whole[c];
  }
  // An empty result tells the passes that no computation needs the whole batch at once, and they
  // take the simpler path where one thread carries a sample through the whole graph.
  return any ? whole : std::vector<bool>{};
}

// Splits the order into stages: runs of per-sample computations go parallel over the batch, and a
// whole-batch computation runs alone between them. With four computations of which the third is
// whole, the stages are 0-1, 2 and 3, so the third starts once every sample has finished the first
// two.
void Model::forwardInStages(uint32_t batch_size, bool training,
                            const std::vector<bool>& whole, size_t last) {
  const auto& order = _computation_order;
  size_t begin = 0;
  while (begin < last) {
    if (whole[begin]) {
      order[begin]->forwardBatch(batch_size, training);
      begin++;
      continue;
    }
    size_t end = begin + 1;
    while (end < last && !whole[end]) {
      end++;
    }
    // An exception may not leave an OpenMP loop, so it is caught per sample and thrown again after
    // the threads have joined. Rethrowing before the next stage keeps that stage from reading
    // half-written activations.
    ParallelExceptions errors;
#pragma omp parallel for schedule(static) if (batch_size > 1)
    for (uint32_t i = 0; i < batch_size; i++) {
      errors.run(i, [&] {
        for (size_t c = begin; c < end; c++) {
          order[c]->forward(i, training);
        }
      });
    }
    errors.rethrow();
    begin = end;
  }
}

void Model::backpropagateInStages(uint32_t batch_size,
                                  const std::vector<bool>& whole,
                                  bool refuse_divergence) {
  const auto& order = _computation_order;
  // Each sample's outputs are read just before its losses read them.
  std::atomic<uint32_t> diverged{kNoRow};
  // The same collector serves the loss loop and the stages below. It is emptied of trouble by
  // rethrowing after each loop, before a later stage can build on incomplete gradients.
  ParallelExceptions errors;
#pragma omp parallel for schedule(static)
  for (uint32_t i = 0; i < batch_size; i++) {
    errors.run(i, [&] {
      if (refuse_divergence && !outputsFinite(i)) {
        diverged.store(i, std::memory_order_relaxed);
        return;
      }
      _allocation_manager.resetOutputGradients(i);
      for (const auto& loss : _losses) {
        loss->gradients(i, batch_size);
      }
    });
  }
  errors.rethrow();
  // The loop has ended and its threads have synchronised, so relaxed access is enough. When
  // several rows diverge, whichever was stored last is reported.
  if (diverged.load(std::memory_order_relaxed) != kNoRow) {
    refuseDivergedBatch(batch_size, diverged.load(std::memory_order_relaxed));
  }
  size_t end = order.size();
  // Mirrors forwardInStages() from the back: `end` is one past the last computation still to do,
  // and each stage moves it down. In the example of four with the third whole, the stages are 3,
  // then 2, then 1-0.
  while (end > 0) {
    if (whole[end - 1]) {
      order[end - 1]->backpropagateBatch(batch_size);
      end--;
      continue;
    }
    size_t begin = end - 1;
    while (begin > 0 && !whole[begin - 1]) {
      begin--;
    }
#pragma omp parallel for schedule(static)
    for (uint32_t i = 0; i < batch_size; i++) {
      errors.run(i, [&] {
        // The test compares c and then lowers it, so the body sees end - 1 down to begin, and the
        // unsigned counter does not wrap even when begin is 0.
        for (size_t c = end; c-- > begin;) {
          order[c]->backpropagate(i);
        }
      });
    }
    errors.rethrow();
    end = begin;
  }
}

void Model::inferencePass(const TensorList& input_batches, bool use_sparsity,
                          size_t end) {
  parallel::TeamScope team;
  // The inputs come first because they supply the batch size that the state is then allocated for.
  uint32_t batch_size = setTensors(_inputs, input_batches, "input batches");
  _allocation_manager.reallocateIfNeeded(batch_size, use_sparsity);
  // A pass that stops early leaves later computations with values from an earlier batch. The flag
  // makes backpropagate() refuse until a full pass has run.
  _outputs_stale = end < _computation_order.size();

  auto whole = wholeBatchComputations();
  if (!whole.empty()) {
    forwardInStages(batch_size, /* training= */ false, whole, end);
  } else {
    ParallelExceptions errors;
#pragma omp parallel for schedule(static) if (batch_size > 1)
    for (uint32_t i = 0; i < batch_size; i++) {
      errors.run(i, [&] { forwardSample(i, /* training= */ false, end); });
    }
    errors.rethrow();
  }
}

TensorPtr Model::forwardTo(const TensorList& input_batches, bool use_sparsity,
                           const ComputationPtr& last) {
  const auto& order = _computation_order;
  auto it = std::find(order.begin(), order.end(), last);
  if (it == order.end()) {
    throw std::invalid_argument(
        "Cannot stop a forward pass at a computation outside the model.");
  }
  // The position is turned into a count, so that `last` itself is computed too: the computation at
  // position 2 needs the first 3 to run.
  inferencePass(input_batches, use_sparsity,
                static_cast<size_t>(it - order.begin()) + 1);
  return last->tensor();
}

TensorList Model::forward(const TensorList& input_batches, bool use_sparsity) {
  inferencePass(input_batches, use_sparsity, _computation_order.size());

  TensorList outputs;
  outputs.reserve(_outputs.size());
  for (const auto& output : _outputs) {
    outputs.push_back(output->tensor());
  }
  return outputs;
}

TensorList Model::forward(const TensorList& input_batches,
                          const TensorList& label_batches, bool use_sparsity) {
  // Labels must be in place before the pass, since an op that takes labels as input reads them
  // while it computes. They are not compared with the input batch size here.
  setTensors(_labels, label_batches, "label batches");
  return forward(input_batches, use_sparsity);
}

void Model::trainOnBatch(const TensorList& input_batches,
                         const TensorList& label_batches) {
  initOptimizersIfNeeded();
  // This leaves gradients in the ops and changes no parameter; updateParameters() has to follow
  // for the model to learn.
  trainingPass(input_batches, label_batches, /* refuse_divergence= */ true);
}

// Runs a training pass just for the gradients it leaves on the inputs, so its effects on the ops
// and counters are undone afterwards. Divergence is not refused here, which leaves values that are
// not finite for the caller to see.
void Model::inputGradientsPass(const TensorList& input_batches,
                               const TensorList& label_batches) {
  initGradientsIfNeeded();
  uint64_t samples = _total_training_samples;
  uint64_t since_update = _samples_since_update;
  // Shared by the normal and the failing path, because hash table inserts left paused or counters
  // left raised would distort later training.
  auto take_back = [&] {
    discardGradients();
    pauseHashTableInserts(false);
    _total_training_samples = samples;
    _samples_since_update = since_update;
  };
  pauseHashTableInserts(true);
  try {
    trainingPass(input_batches, label_batches, /* refuse_divergence= */ false);
  } catch (...) {
    take_back();
    throw;
  }
  take_back();
}

bool Model::outputsFinite(uint32_t index_in_batch) const {
  for (const auto& output : _outputs) {
    if (!output->tensor()->rowFinite(index_in_batch)) {
      return false;
    }
  }
  return true;
}

void Model::samplePasses(uint32_t batch_size, bool forward,
                         bool refuse_divergence) {
  // Each sample's outputs are read while they are still in its thread's
  // cache; the gradients of samples already backpropagated are dropped with
  // the rest when the batch is refused.
  std::atomic<uint32_t> diverged{kNoRow};
  ParallelExceptions errors;
#pragma omp parallel for schedule(static)
  for (uint32_t i = 0; i < batch_size; i++) {
    errors.run(i, [&] {
      // Once one row has diverged the batch will be refused, so the remaining samples skip their
      // work. The flag is just a hint at this point, and a thread that sees it late does some
      // needless work and no harm.
      if (diverged.load(std::memory_order_relaxed) != kNoRow) {
        return;
      }
      if (forward) {
        forwardSample(i, /* training= */ true, _computation_order.size());
      }
      // With forward false the outputs come from the caller's earlier pass, and this check is the
      // first look at whether they are finite.
      if (refuse_divergence && !outputsFinite(i)) {
        diverged.store(i, std::memory_order_relaxed);
        return;
      }
      backpropagateSample(i, batch_size);
    });
  }
  errors.rethrow();
  // Errors thrown by samples take precedence over divergence, since rethrow() comes first. Reading
  // the flag here is past the end of the parallel loop, so the stored row is visible.
  if (diverged.load(std::memory_order_relaxed) != kNoRow) {
    refuseDivergedBatch(batch_size, diverged.load(std::memory_order_relaxed));
  }
}

namespace {

// The value of largest magnitude among the active values of the inputs'
// rows (of one row when given); NaN when one is not finite.
float largestInputValue(const ComputationList& inputs,
                        std::optional<uint32_t> row) {
  float largest = 0.0f;
  for (const auto& input : inputs) {
    const auto& tensor = input->tensor();
    // A computation may not have been given a tensor yet; it then adds nothing to the result.
    if (!tensor) {
      continue;
    }
    size_t begin = row ? *row : 0;
    size_t end = row ? *row + 1 : tensor->batchSize();
    for (size_t i = begin; i < end && i < tensor->batchSize(); i++) {
      const auto& vector = tensor->getVector(i);
      for (uint32_t k = 0; k < vector.len; k++) {
        float value = vector.activations[k];
        // NaN compares false with everything, so the magnitude test below would skip it unnoticed.
        // Returning at once lets callers test the result with isfinite().
        if (!std::isfinite(value)) {
          return std::numeric_limits<float>::quiet_NaN();
        }
        // The sign is kept for the message: the values 2, -7 and 5 give -7. A batch without active
        // values gives 0.
        if (std::fabs(value) > std::fabs(largest)) {
          largest = value;
        }
      }
    }
  }
  return largest;
}

// The labels of the losses whose labels are output gradients the caller
// gave, as they are.
ComputationList givenGradients(const std::vector<LossPtr>& losses) {
  ComputationList given;
  for (const auto& loss : losses) {
    // An empty result means the labels are ordinary ones, and refuseUpdate() then does not look to
    // the caller's gradients for the cause.
    if (loss->gradientsGivenByCaller()) {
      for (const auto& label : loss->labels()) {
        given.push_back(label);
      }
    }
  }
  return given;
}

}  // namespace

// Tells bad data from bad parameters: if the row still gives outputs that are not finite after its
// values are bounded, its size was not to blame. A row (3e20, -0.5) is tried as (1, -0.5).
bool Model::finiteOnBoundedInput(uint32_t index_in_batch) {
  // The row's inputs with every value brought within [-1, 1], signs kept.
  TensorList bounded;
  for (const auto& input : _inputs) {
    auto copy = Tensor::fromVector(input->tensor()->getVector(index_in_batch),
                                   input->tensor()->dim());
    auto& vector = copy->getVector(0);
    for (uint32_t k = 0; k < vector.len; k++) {
      vector.activations[k] = std::clamp(vector.activations[k], -1.0f, 1.0f);
    }
    bounded.push_back(std::move(copy));
  }
  // This replaces the input tensors and allocates state for a batch of one, so whatever a caller
  // needs from the refused batch has to be read before.
  inferencePass(bounded, /* use_sparsity= */ true, _computation_order.size());
  return outputsFinite(0);
}

void Model::refuseDivergedBatch(uint32_t batch_size, uint32_t index_in_batch) {
  discardGradients();
  _total_training_samples -= batch_size;
  _samples_since_update = 0;
  std::string cause;
  // Has to be read before the probe below, which puts its own one-row batch into the inputs. A row
  // that already holds NaN or infinity explains the divergence and needs no probe.
  float largest = largestInputValue(_inputs, index_in_batch);
  if (!std::isfinite(largest)) {
    cause =
        "the batch holds values that are not finite (NaN or infinite). Check "
        "the data.";
  } else {
    bool bounded_finite = false;
    // A throw from the probe leaves bounded_finite false, so the message then points at the
    // parameters.
    try {
      bounded_finite = finiteOnBoundedInput(index_in_batch);
    } catch (...) {
      // The probe is only there to word the message.
    }
    cause = bounded_finite
                ? fmt::format(
                      "the model's outputs are not finite on a row whose "
                      "value of largest magnitude is {}. Check the data for "
                      "values too large to train on.",
                      floatText(largest))
                : "the model's parameters no longer give finite outputs, "
                  "even on finite input. It must be loaded from a save or "
                  "built anew.";
  }
  // The step number is the one the refused batch was working towards; _train_steps itself counts
  // completed updates.
  throw std::invalid_argument(fmt::format(
      "Training diverged at epoch {}, train step {}: {}{}", _epochs,
      _train_steps + 1, cause, kCountsAcrossCalls));
}

// Ends in a throw on every path, so updateParameters() does not go on to apply the step. It works
// out which of the data, the caller's gradients, the parameters or the learning rate best explains
// the refusal.
void Model::refuseUpdate(const UpdateCheck& check, float learning_rate) {
  // Read before the discard forgets it.
  bool set_by_caller = _gradients_set_by_caller;
  discardGradients();
  // The gradients of every batch since the last update go together, so the total gives back that
  // many samples: two batches of 32 take 64 off.
  _total_training_samples -= _samples_since_update;
  _samples_since_update = 0;
  std::string cause;
  std::string advice = "Check the data for values too large to train on.";
  switch (check.cause) {
    case UpdateCheck::Cause::GradientsNotFinite:
      cause = "its gradients are not finite";
      break;
    case UpdateCheck::Cause::GradientsTooLarge:
      cause = fmt::format(
          "its gradients reach {}, too large for the optimizer's state",
          floatText(check.largest_gradient));
      break;
    case UpdateCheck::Cause::StateNotFinite:
      cause = "the optimizer's state is not finite";
      advice = "The model must be loaded from a save or built anew.";
      break;
    default:
      cause = fmt::format(
          "at a learning rate of {} it would carry parameters past the float "
          "range",
          floatText(learning_rate));
      advice = "Lower the learning rate.";
      break;
  }
  std::string data;
  bool gradients_refused =
      check.cause == UpdateCheck::Cause::GradientsNotFinite ||
      check.cause == UpdateCheck::Cause::GradientsTooLarge;
  if (gradients_refused && set_by_caller) {
    // Written over whatever the batch gave: neither the batch nor the
    // parameters account for them, and the model trains on as it is.
    data = check.cause == UpdateCheck::Cause::GradientsNotFinite
               ? " The gradients set through set_gradients are not finite."
               : fmt::format(
                     " The gradients set through set_gradients reach {}.",
                     check.largest_gradient);
    advice =
        "Check what set them and the data they came from (in data-parallel "
        "training, every worker's).";
  } else if (gradients_refused) {
    // Whether gradients of this size are explained: finite ones reach the
    // largest seen, ones that are not finite at least 1e19.
    auto explains = [&](double gradients) {
      return check.cause == UpdateCheck::Cause::GradientsTooLarge
                 ? gradients >= check.largest_gradient
                 : gradients >= 1e19;
    };
    // The input and label tensors still hold the most recent batch, so the search for a cause
    // covers that one and not batches accumulated before it.
    float largest = largestInputValue(_inputs, std::nullopt);
    ComputationList given = givenGradients(_losses);
    float largest_given = largestInputValue(given, std::nullopt);
    // Weights of ordinary size turn output gradients g on values x into
    // gradients of about g times x: where the caller gave g, and g is the
    // larger and explains them, the caller's gradients are the cause.
    double g = std::fabs(static_cast<double>(largest_given));
    // Say the gradients are not finite, so the bar is 1e19. Given gradients of g = 1e17 on inputs
    // up to x = 2 estimate 1e17 * 2 * 1e3 = 2e20, and the given gradients are blamed. With g = 0.5
    // they are not, as g is below x and the estimate is 1e3.
    double x = std::fabs(static_cast<double>(largest));
    bool given_cause =
        !given.empty() && std::isfinite(largest) &&
        (!std::isfinite(largest_given) ||
         (g >= x && explains(g * std::max(1.0, x) * 1e3)));
    std::string given_words =
        _labels_given_to.empty()
            ? std::string("The output gradients given as labels")
            : "The gradients given to " + _labels_given_to;
    // Inputs that are not finite are named first, since they can spoil gradients whatever else is
    // wrong, and given_cause is false in that case.
    if (!std::isfinite(largest)) {
      data = " The batch holds values that are not finite.";
      advice = "Check the data.";
    } else if (given_cause && !std::isfinite(largest_given)) {
      data = " " + given_words + " are not finite.";
      advice = "Give finite gradients.";
    } else if (given_cause) {
      data = fmt::format(
          " {} are too large to train on: their largest magnitude is {}.",
          given_words, floatText(std::fabs(largest_given)));
      advice = "Give smaller gradients.";
    } else {
      // The advice to check the data stands when x * 1e3 reaches the bar. With gradients of 1e20
      // and x = 5 the estimate is 5e3, far too small, so the parameters are named instead; x =
      // 1e18 would give 1e21 and leave the data as the suspect.
      data = fmt::format(
          " The value of largest magnitude in the batch is {}.",
          floatText(largest));
      // Weights of ordinary size turn a value x into gradients of about x:
      // far larger ones on ordinary values come from the weights.
      if (!explains(x * 1e3)) {
        advice =
            "The model's parameters give such gradients on ordinary values: "
            "it must be loaded from a save or built anew.";
      }
    }
  }
  throw std::invalid_argument(fmt::format(
      "Training diverged at epoch {}, train step {}: the update was refused, "
      "as {}, so the model is as its last update left it.{} {}{}",
      _epochs, _train_steps + 1, cause, data, advice, kCountsAcrossCalls));
}

void Model::trainingPass(const TensorList& input_batches,
                         const TensorList& label_batches,
                         bool refuse_divergence) {
  parallel::TeamScope team;
  uint32_t batch_size = setTensors(_inputs, input_batches, "input batches");
  uint32_t label_batch_size =
      setTensors(_labels, label_batches, "label batches");
  // These labels were not passed through backpropagate(), so a name left from an earlier call must
  // not turn up in the message of a refused update.
  _labels_given_to.clear();
  _total_training_samples += batch_size;
  _samples_since_update += batch_size;
  if (batch_size != label_batch_size) {
    throw std::invalid_argument(
        "Input batch size and label batch size do not match.");
  }
  // Both sets of tensors are in place and agree on their batch size by now, so the state is sized
  // for a batch that can really run.
  _allocation_manager.reallocateIfNeeded(batch_size, /* use_sparsity= */ true);
  _outputs_stale = false;

  auto whole = wholeBatchComputations();
  if (!whole.empty()) {
    // One whole-batch computation is enough to send both directions through the staged path; the
    // per-sample path would hand it rows one at a time.
    forwardInStages(batch_size, /* training= */ true, whole,
                    _computation_order.size());
    backpropagateInStages(batch_size, whole, refuse_divergence);
    return;
  }
  samplePasses(batch_size, /* forward= */ true, refuse_divergence);
}

// Completes training for a batch whose full forward pass has already run: it sets just the labels
// and reads inputs and activations from that pass. given_to names the receiver of the gradients in
// the message of a refused update.
void Model::backpropagate(const TensorList& label_batches,
                          const std::string& given_to) {
  parallel::TeamScope team;
  initOptimizersIfNeeded();
  uint32_t batch_size = setTensors(_labels, label_batches, "label batches");
  _labels_given_to = given_to;
  _total_training_samples += batch_size;
  _samples_since_update += batch_size;
  if (!_inputs.empty()) {
    const auto& last = _inputs[0]->tensor();
    if (!last) {
      throw std::runtime_error(
          "Cannot backpropagate before a forward pass has run.");
    }
    // A different size means the labels belong to another batch than the activations still held by
    // the graph.
    if (last->batchSize() != batch_size) {
      throw std::invalid_argument(
          "Labels provided to backpropagate do not match batch size of last "
          "batch.");
    }
  }
  if (_allocation_manager.currentBatchSize() != batch_size ||
      _outputs_stale) {
    // The computation tensors must hold this batch's forward pass.
    throw std::runtime_error(
        "Cannot backpropagate before a forward pass has run.");
  }

  auto whole = wholeBatchComputations();
  if (!whole.empty()) {
    backpropagateInStages(batch_size, whole, /* refuse_divergence= */ true);
    return;
  }
  samplePasses(batch_size, /* forward= */ false, /* refuse_divergence= */ true);
}

void Model::updateParameters(float learning_rate) {
  parallel::TeamScope team;
  initOptimizersIfNeeded();
  // Every op is asked before any applies its update: one that would write a
  // value that is not finite refuses the step whole.
  uint32_t step = _train_steps + 1;
  UpdateCheck check;
  // The checks share one UpdateCheck, so the result covers the ops together, and a refusal by one
  // of them stops the step for all.
  for (const auto& op : _ops) {
    op->checkUpdateIfTrainable(check, learning_rate, step);
  }
  if (check.refused()) {
    refuseUpdate(check, learning_rate);
  }
  // The counter moves once the step is accepted, so a refused step keeps its number for the next
  // try. Optimizers get the same number here as in the check above, the first step being 1 when
  // none has been made.
  _train_steps = step;
  _samples_since_update = 0;
  _gradients_set_by_caller = false;
  for (const auto& op : _ops) {
    op->updateParametersIfTrainable(learning_rate, _train_steps);
  }
}

void Model::discardGradients() {
  for (const auto& op : _ops) {
    op->discardGradients();
  }
  // Whatever the caller had set is gone with the rest, so a later refusal must not blame it.
  _gradients_set_by_caller = false;
}

void Model::forceStateReallocation() {
  _allocation_manager.forceReallocation();
}

ComputationList Model::computations() const {
  ComputationList all = _inputs;
  all.insert(all.end(), _computation_order.begin(), _computation_order.end());
  return all;
}

std::vector<uint32_t> Model::inputDims() const {
  std::vector<uint32_t> dims;
  for (const auto& input : _inputs) {
    dims.push_back(input->dim());
  }
  return dims;
}

std::vector<uint32_t> Model::labelDims() const {
  std::vector<uint32_t> dims;
  for (const auto& label : _labels) {
    dims.push_back(label->dim());
  }
  return dims;
}

OpPtr Model::getOp(const std::string& name) const {
  for (const auto& op : _ops) {
    if (op->name() == name) {
      return op;
    }
  }
  throw std::invalid_argument("Could not find op with name " +
                              quotedText(name) + ".");
}

ComputationPtr Model::getComputation(const std::string& name) const {
  // Inputs are not part of the execution order, so asking for one by name ends in the exception
  // below.
  for (const auto& comp : _computation_order) {
    if (comp->name() == name) {
      return comp;
    }
  }
  throw std::invalid_argument("Could not find computation with name " +
                              quotedText(name) + ".");
}

std::vector<std::vector<float>*> Model::parameters() const {
  std::vector<std::vector<float>*> all;
  for (const auto& op : _ops) {
    auto params = op->parameters();
    all.insert(all.end(), params.begin(), params.end());
  }
  return all;
}

// Not const, unlike parameters(): the gradient buffers may not exist before the optimizers are set
// up, and the pointers returned refer to buffers held by the ops.
std::vector<std::vector<float>*> Model::gradients() {
  initOptimizersIfNeeded();
  std::vector<std::vector<float>*> all;
  for (const auto& op : _ops) {
    auto grads = op->gradients();
    all.insert(all.end(), grads.begin(), grads.end());
  }
  return all;
}

uint64_t Model::numParams() const { return totalLength(parameters()); }

// The factory is stored after the loop because the move empties `optimizer`, which the ops still
// need. If an op throws, the model keeps its former factory.
void Model::changeOptimizer(OptimizerFactoryPtr optimizer) {
  for (const auto& op : _ops) {
    op->initOptimizer(optimizer, /* replace_existing= */ true);
  }
  _optimizer_factory = std::move(optimizer);
}

void Model::disableSparseParameterUpdates() {
  for (const auto& op : _ops) {
    op->disableSparseParameterUpdates();
  }
}

void Model::enableSparseParameterUpdates() {
  for (const auto& op : _ops) {
    op->enableSparseParameterUpdates();
  }
}

void Model::setSerializeOptimizer(bool should_serialize) {
  for (const auto& op : _ops) {
    op->setSerializeOptimizer(should_serialize);
  }
  // Kept as well as passed on, since saveStream() reads it to decide whether the archive gets the
  // optimizer state.
  _serialize_optimizer = should_serialize;
}

std::unordered_map<std::string, double> Model::getNorms() const {
  std::unordered_map<std::string, double> norms;
  for (const auto& op : _ops) {
    for (const auto& [name, value] : op->parameterAndGradNorms()) {
      // The op's name goes in front so that a norm two ops both report gets an entry for each.
      norms[op->name() + "_" + name] = value;
    }
  }
  return norms;
}

std::string Model::summary(bool print) const {
  std::ostringstream out;
  out << "\n===================== Model =====================\n";
  for (const auto& input : _inputs) {
    input->summary(out);
    out << "\n";
  }
  for (const auto& comp : _computation_order) {
    comp->summary(out);
    out << "\n";
  }
  // Shared ops add their parameters once, as the count runs over the op list and not over the
  // computations.
  out << "Total Paramters: " << numParams() << "\n";
  out << "velmora Version: " << _version << "\n";
  out << "=================================================\n";
  std::string text = out.str();
  if (print) {
    writeOut(text + "\n");
  }
  return text;
}

// ------------------------------------------------------------ saved forms

namespace {

const char* const kModelTypeName = "TOVEL_MODEL";
// What messages call a saved model.
const char* const kKindName = "model";
// The value is not read; it exists so that the kind is registered during static initialisation,
// before main() can ask for a load.
[[maybe_unused]] const bool kKindAdded =
    ar::addTreeKind(kKindName, /* headed= */ true, {"ops", "inputs", "labels"});

// The dimension lets fromArchive() create the placeholder, and the name lets computations and
// losses find it.
ar::ConstArchivePtr computationRef(const Computation& comp) {
  auto map = ar::Map::make();
  map->set("name", ar::value<std::string>(comp.name()));
  map->set("dim", ar::value<uint64_t>(comp.dim()));
  return map;
}

uint32_t checkedDim(uint64_t dim) {
  // The archive holds 64 bits and the model 32. Without the check a dimension of 2^32 + 5 would
  // quietly load as 5.
  checkArgument(dim <= std::numeric_limits<uint32_t>::max(),
                "Input dimension {} in model archive is too large.", dim);
  return static_cast<uint32_t>(dim);
}

std::string versionBeforePlus(const std::string& version) {
  // Without a plus sign find() gives npos, and substr() then keeps the whole text.
  return version.substr(0, version.find('+'));
}

// Whether one library version (digits and dots) comes after another.
bool isNewerVersion(const std::string& version, const std::string& than) {
  auto numbers = [](const std::string& text) {
    std::vector<uint64_t> parts;
    std::istringstream input(text);
    std::string part;
    while (std::getline(input, part, '.')) {
      // Digits beyond what 64 bits hold count as the largest part.
      parts.push_back(part.size() > 19 ? std::numeric_limits<uint64_t>::max()
                                       : std::stoull(part));
    }
    return parts;
  };
  // Vectors compare part by part as numbers, so (1, 10) ranks above (1, 9), which plain text would
  // order the other way. Where one is the start of the other, the longer counts as newer.
  return numbers(than) < numbers(version);
}

}  // namespace

// Writes the graph as lists tied together by names: ops by their own names, computations by the
// ones nameComputations() gave them. fromArchive() reads the same keys, so a key changed here has
// to change there.
ar::ConstArchivePtr Model::toArchive(bool with_optimizer) const {
  auto map = ar::Map::make();

  auto ops = ar::List::make();
  for (const auto& op : _ops) {
    ops->append(op->toArchive(with_optimizer));
  }
  map->set("ops", ops);

  auto inputs = ar::List::make();
  for (const auto& input : _inputs) {
    inputs->append(computationRef(*input));
  }
  map->set("inputs", inputs);

  // Losses sharing a label list it once each; a second entry would load as a
  // label computation of its own that expects a batch of its own.
  auto labels = ar::List::make();
  std::unordered_set<const Computation*> labels_written;
  for (const auto& label : _labels) {
    if (labels_written.insert(label.get()).second) {
      labels->append(computationRef(*label));
    }
  }
  map->set("labels", labels);

  auto computations = ar::List::make();
  // Written in execution order, so that the loader has already built a computation's inputs when
  // it reaches the entry. An op used several times is named in several entries but stored once.
  for (const auto& comp : _computation_order) {
    auto entry = ar::Map::make();
    entry->set("name", ar::value<std::string>(comp->name()));
    entry->set("op", ar::value<std::string>(comp->op()->name()));
    entry->set("inputs", ar::value(comp->inputNames()));
    computations->append(entry);
  }
  map->set("computations", computations);

  auto losses = ar::List::make();
  for (const auto& loss : _losses) {
    losses->append(loss->toArchive());
  }
  map->set("losses", losses);

  std::vector<std::string> outputs;
  for (const auto& output : _outputs) {
    outputs.push_back(output->name());
  }
  map->set("outputs", ar::value(outputs));

  map->set("optimizer", _optimizer_factory->toArchive());

  auto metadata = ar::Map::make();
  metadata->set("train_steps", ar::value<uint64_t>(_train_steps));
  metadata->set("total_training_samples",
                ar::value<uint64_t>(_total_training_samples));
  metadata->set("uuid", ar::value<std::string>(_model_uuid));
  map->set("metadata", metadata);
  return map;
}

namespace {

// A name the saved model uses but never defined: the file is damaged.
template <typename Map>
const typename Map::mapped_type& savedByName(const Map& map,
                                             const std::string& name,
                                             const char* what) {
  auto it = map.find(name);
  if (it == map.end()) {
    throw std::invalid_argument(std::string("Saved model names ") + what + " " +
                                quotedText(name) + ", which it does not hold.");
  }
  return it->second;
}

}  // namespace

// Builds in order of dependence: ops, then inputs and labels, then computations, losses and
// outputs, each finding the earlier ones by name. The result goes through make(), so a saved graph
// meets the same checks as a new one.
std::shared_ptr<Model> Model::fromArchive(const ar::Archive& archive) {
  std::unordered_map<std::string, OpPtr> ops;
  for (const auto& entry : archive.get("ops")->list()) {
    ops[entry->getAs<std::string>("name")] = loadOp(*entry);
  }

  ComputationMap computations;
  ComputationList inputs;
  for (const auto& entry : archive.get("inputs")->list()) {
    auto input = Input::make(checkedDim(entry->getAs<uint64_t>("dim")));
    inputs.push_back(input);
    computations[entry->getAs<std::string>("name")] = input;
  }
  ComputationList labels;
  std::unordered_set<ComputationPtr> label_set;
  for (const auto& entry : archive.get("labels")->list()) {
    auto label = Input::make(checkedDim(entry->getAs<uint64_t>("dim")));
    labels.push_back(label);
    label_set.insert(label);
    computations[entry->getAs<std::string>("name")] = label;
  }

  for (const auto& entry : archive.get("computations")->list()) {
    ComputationList comp_inputs;
    for (const auto& name : entry->getAs<std::vector<std::string>>("inputs")) {
      // An entry that comes before one of its inputs fails here just like one with an unknown
      // name, so a loaded graph cannot contain a cycle.
      comp_inputs.push_back(savedByName(computations, name, "computation"));
    }
    OpPtr op = savedByName(ops, entry->getAs<std::string>("op"), "op");
    // The label input the model appended when it was built is appended again
    // by make below; ops like Switch only accept their own inputs.
    if (op->takesLabelsAsInput() && comp_inputs.size() > 1 &&
        label_set.count(comp_inputs.back())) {
      comp_inputs.pop_back();
    }
    computations[entry->getAs<std::string>("name")] = op->apply(comp_inputs);
  }

  std::vector<LossPtr> losses;
  for (const auto& entry : archive.get("losses")->list()) {
    losses.push_back(Loss::fromArchive(*entry, computations));
  }

  ComputationList outputs;
  for (const auto& name : archive.getAs<std::vector<std::string>>("outputs")) {
    outputs.push_back(savedByName(computations, name, "computation"));
  }

  OptimizerFactoryPtr factory;
  if (archive.contains("optimizer")) {
    factory = OptimizerFactory::fromArchive(*archive.get("optimizer"));
  } else {
    // Archives without an optimizer entry get the same Adam settings as the legacy layout in
    // loadFields().
    factory = std::make_shared<AdamFactory>(0.9f, 0.999f, 1e-7f);
  }

  // make() numbers the computations afresh, so the names in the archive serve as keys during
  // loading and no further. The labels go in as extra labels, and those a loss already uses are
  // not added again.
  auto model =
      Model::make(std::move(inputs), std::move(outputs), std::move(losses),
                  std::move(labels), std::move(factory));

  const auto& metadata = *archive.get("metadata");
  // make() gave the model a new random id, so the saved identity and counters are put back after
  // it.
  model->_model_uuid = metadata.getAs<std::string>("uuid");
  model->_train_steps =
      static_cast<uint32_t>(metadata.getAs<uint64_t>("train_steps"));
  model->_total_training_samples =
      metadata.getAs<uint64_t>("total_training_samples");
  return model;
}

void Model::saveToFile(const std::string& filename, bool with_optimizer,
                       bool save_metadata) {
  // Has to come before saveStream(), which reads this setting. It also outlasts the save: the
  // model keeps the choice for later calls to saveStream().
  setSerializeOptimizer(with_optimizer);
  // Both files are opened, then written in full, before either replaces its
  // old file. The model moves last, so a save that fails leaves the old
  // model whatever failed.
  ReplacingFile model(filename);
  std::optional<ReplacingFile> metadata;
  if (save_metadata) {
    metadata.emplace(filename + ".metadata");
  }
  try {
    saveStream(model.stream());
  } catch (...) {
    model.rethrowWriterError();
  }
  if (!metadata) {
    model.commit();
    return;
  }
  metadata->stream() << metadataText();
  ReplacingFile::commitTogether({&*metadata, &model});
}

void Model::save(const std::string& filename, bool save_metadata) {
  saveToFile(filename, /* with_optimizer= */ false, save_metadata);
}

void Model::checkpoint(const std::string& filename, bool save_metadata) {
  saveToFile(filename, /* with_optimizer= */ true, save_metadata);
}

void Model::saveStream(std::ostream& output) const {
  ar::BinaryOutputArchive out(output);
  saveFields(out, _serialize_optimizer);
}

void Model::saveFields(ar::BinaryOutputArchive& archive,
                       bool with_optimizer) const {
  auto tree = std::const_pointer_cast<ar::Archive>(toArchive(with_optimizer));
  uint32_t class_version = kClassVersion;
  // Both versions stand before the tree, so a loader can recognise the layout, or refuse it,
  // before reading the rest.
  archive(class_version, _version, tree);
}

std::shared_ptr<Model> Model::load(const std::string& filename) {
  return loadThroughStream(filename, kKindName, &Model::loadStream);
}

std::shared_ptr<Model> Model::loadStream(std::istream& input) {
  ar::BinaryInputArchive in(input);
  return loadFields(in);
}

// Reads two layouts. The current class version holds an archive tree for fromArchive(); class
// version 5 holds the fields and the object graph directly, and these are checked after reading.
std::shared_ptr<Model> Model::loadFields(ar::BinaryInputArchive& in) {
  uint32_t class_version = 0;
  std::string saved_version;
  in(class_version, saved_version);
  if (class_version == kClassVersion) {
    checkModelVersion(class_version, kClassVersion, saved_version, kVersion,
                      kModelTypeName);
    ar::ArchivePtr root;
    in(root);
    if (!root) {
      throw std::invalid_argument("Saved model holds no model archive.");
    }
    return fromArchive(*root);
  }
  // A newer class version is a layout this library cannot know.
  uint32_t expected = class_version > kClassVersion ? kClassVersion : 5;
  // If refuseAnotherKind() returns, checkModelVersion() throws for the mismatch. The code after it
  // therefore runs just for class version 5.
  if (class_version != expected) {
    ar::refuseAnotherKind(in, saved_version, kKindName);
  }
  checkModelVersion(class_version, expected, saved_version, kVersion,
                    kModelTypeName, kClassVersion);
  std::shared_ptr<Model> model(new Model());
  model->_version = saved_version;
  model->loadLegacyFields(in);
  // Registration below dereferences the ops, and loaded pointers can be null, so the check has to
  // come first.
  model->checkLegacyGraph();
  model->_optimizer_factory =
      std::make_shared<AdamFactory>(0.9f, 0.999f, 1e-7f);
  model->registerWithOps();
  return model;
}

void Model::loadLegacyFields(ar::BinaryInputArchive& archive) {
  // The order of the fields is the legacy format itself, with the allocation manager between the
  // order and the counters.
  archive(_inputs, _outputs, _labels, _losses, _ops, _computation_order);
  _allocation_manager.load(archive);
  archive(_train_steps, _model_uuid, _total_training_samples);
}

// A legacy load fills the fields without the constructor, so the rules the constructor and apply()
// would enforce are checked here on the finished graph. It throws at the first broken rule and
// changes nothing.
void Model::checkLegacyGraph() const {
  auto refuse = [](const std::string& what) {
    throw std::invalid_argument("Invalid saved model: " + what + ".");
  };
  // Every computation is reachable from these lists, so checking them
  // covers every computation a pass could touch.
  std::unordered_set<const Computation*> ready;
  // `ready` holds what may be read at a given point of the order. It starts with inputs and labels
  // and grows by each accepted computation, which is how the loop below proves that the order is
  // valid.
  auto addLeaves = [&](const ComputationList& list, const char* what) {
    for (const auto& comp : list) {
      if (!comp || !comp->op()) {
        refuse(std::string("null ") + what);
      }
      ready.insert(comp.get());
    }
  };
  addLeaves(_inputs, "input");
  addLeaves(_labels, "label");
  std::unordered_set<const Computation*> labels;
  for (const auto& label : _labels) {
    labels.insert(label.get());
  }
  std::unordered_set<const Op*> ops;
  std::unordered_set<std::string> op_names;
  for (const auto& op : _ops) {
    // The null test comes first because the name is read later in the same condition. The same op
    // listed twice and two ops sharing a name are both refused.
    if (!op || !ops.insert(op.get()).second ||
        !op_names.insert(op->name()).second) {
      refuse("op list holds a null or repeated op");
    }
  }
  std::unordered_set<const Op*> used_ops;
  for (const auto& comp : _computation_order) {
    if (!comp || !comp->op()) {
      refuse("computation without op");
    }
    // This also catches an input or label that appears in the order, since those are ready from
    // the start.
    if (ready.count(comp.get())) {
      refuse("computation " + comp->name() + " listed twice in the order");
    }
    for (const auto& input : comp->inputs()) {
      if (!input || !ready.count(input.get())) {
        refuse("computation " + comp->name() +
               " ordered before one of its inputs");
      }
    }
    // The shape checks of apply, on the inputs without an appended label.
    ComputationList op_inputs = comp->inputs();
    if (comp->op()->takesLabelsAsInput() && op_inputs.size() > 1 &&
        labels.count(op_inputs.back().get())) {
      op_inputs.pop_back();
    }
    comp->op()->checkInputs(op_inputs);
    if (!ops.count(comp->op().get())) {
      refuse("op " + comp->op()->name() + " missing from the op list");
    }
    used_ops.insert(comp->op().get());
    ready.insert(comp.get());
  }
  // The loop has shown that each used op is in the list, so equal counts mean that the two sets
  // are the same.
  if (used_ops.size() != ops.size()) {
    refuse("op list holds an op outside the graph");
  }
  // Tensors are allocated for these computations alone.
  if (_allocation_manager.computations() != _computation_order) {
    refuse("allocation manager's computations differ from the order");
  }
  for (const auto& output : _outputs) {
    if (!output || !ready.count(output.get())) {
      refuse("output outside the graph");
    }
  }
  for (const auto& loss : _losses) {
    if (!loss) {
      refuse("null loss");
    }
    for (const auto& comp : loss->outputsUsed()) {
      if (!comp || !ready.count(comp.get())) {
        refuse("loss outside the graph");
      }
    }
    for (const auto& label : loss->labels()) {
      if (!label || !ready.count(label.get())) {
        refuse("loss label outside the graph");
      }
    }
  }
}

std::string Model::metadataText() const {
  std::time_t now = std::time(nullptr);
  std::ostringstream out;
  out << "velmora_version=" << buildVersion() << "\n";
  out << "model_uuid=" << _model_uuid << "\n";
  // std::ctime() ends its text with a newline, so none is added here.
  out << "date_saved=" << std::ctime(&now);
  out << "train_steps_before_save=" << _train_steps << "\n";
  return out.str();
}

void Model::saveMetadata(const std::string& filename) const {
  writeFileAtomically(filename + ".metadata", metadataText());
}

std::vector<float> Model::getFlattenedParameters() const {
  auto buffers = parameters();
  std::vector<float> flat(totalLength(buffers));
  getValues(buffers, flat.data());
  return flat;
}

std::vector<float> Model::getFlattenedGradients() {
  auto buffers = gradients();
  std::vector<float> flat(totalLength(buffers));
  getValues(buffers, flat.data());
  return flat;
}

void Model::setFlattenedParameters(const float* values, uint64_t length) {
  // Throws on a wrong length before anything is copied, so the parameters are then unchanged and
  // the hash functions are not rebuilt.
  setValues(parameters(), values, length);
  for (const auto& op : _ops) {
    op->reconstructHashFunctions();
  }
}

void Model::setFlattenedGradients(const float* values, uint64_t length) {
  setValues(gradients(), values, length);
  // Set after the copy, so that a refused length does not count as gradients from the caller.
  // refuseUpdate() reads it to blame the setter and not the batch.
  _gradients_set_by_caller = true;
}

void Model::freezeHashTables(bool insert_labels_if_not_found) {
  for (const auto& op : _ops) {
    op->freezeHashTables(insert_labels_if_not_found);
  }
}

void Model::unfreezeHashTables() {
  for (const auto& op : _ops) {
    op->unfreezeHashTables();
  }
}

void Model::pauseHashTableInserts(bool paused) {
  for (const auto& op : _ops) {
    op->pauseHashTableInserts(paused);
  }
}

namespace {

// One slice of a buffer and where it sits in the flat array.
struct FlatBlock {
  // Not owned: the blocks are valid as long as the vector lives and keeps its size.
  std::vector<float>* buffer;
  uint64_t begin;  // in the buffer
  uint64_t length;
  uint64_t flat_offset;
};

// The buffers cut into blocks small enough to share out among threads.
std::vector<FlatBlock> flatBlocks(
    const std::vector<std::vector<float>*>& buffers) {
  // 2^18 = 262144 floats, or 1 MiB. Buffers of 300000 and 10 floats become blocks of 262144 at
  // flat offset 0, 37856 at 262144 and 10 at 300000. An empty buffer gives no block and leaves the
  // offset alone.
  constexpr uint64_t kBlock = uint64_t{1} << 18;
  std::vector<FlatBlock> blocks;
  uint64_t offset = 0;
  for (auto* buffer : buffers) {
    for (uint64_t begin = 0; begin < buffer->size(); begin += kBlock) {
      uint64_t length = std::min<uint64_t>(kBlock, buffer->size() - begin);
      blocks.push_back({buffer, begin, length, offset});
      offset += length;
    }
  }
  return blocks;
}

// Large models are memory-bound here, and several cores move the bytes
// faster than one; small ones are not worth waking the threads for.
template <typename Copy>
void forEachBlock(const std::vector<FlatBlock>& blocks, Copy copy) {
  const int64_t n = static_cast<int64_t>(blocks.size());
#pragma omp parallel for schedule(static) if (n > 4)
  // Blocks cover separate ranges of the flat array, so threads can copy them in whatever order
  // without locking. Up to four blocks run on the calling thread.
  for (int64_t i = 0; i < n; i++) {
    copy(blocks[i]);
  }
}

}  // namespace

uint64_t totalLength(const std::vector<std::vector<float>*>& buffers) {
  uint64_t total = 0;
  for (const auto* buffer : buffers) {
    // Counts floats, not bytes; the copies below multiply by sizeof(float) themselves.
    total += buffer->size();
  }
  return total;
}

void getValues(const std::vector<std::vector<float>*>& buffers, float* values) {
  // `values` must have room for totalLength(buffers) floats, as no length is passed that could be
  // checked.
  forEachBlock(flatBlocks(buffers), [values](const FlatBlock& block) {
    std::memcpy(values + block.flat_offset, block.buffer->data() + block.begin,
                block.length * sizeof(float));
  });
}

void setValues(const std::vector<std::vector<float>*>& buffers,
               const float* values, uint64_t length) {
  uint64_t total = totalLength(buffers);
  // The lengths must match exactly, since the copies read `values` up to the total; a shorter
  // array would be read past its end.
  checkArgument(total == length,
                "Expected {} parameters in setValues, but received {} "
                "parameters.",
                total, length);
  forEachBlock(flatBlocks(buffers), [values](const FlatBlock& block) {
    std::memcpy(block.buffer->data() + block.begin, values + block.flat_offset,
                block.length * sizeof(float));
  });
}

// Returns when the class versions match and the version text is well formed, and otherwise throws.
// The later branches just choose a message, so that a downgrade is suggested where the header
// could really come from the version it names.
void checkModelVersion(uint32_t saved_class_version,
                       uint32_t expected_class_version,
                       const std::string& saved_version,
                       const std::string& current_version,
                       const std::string& model_type,
                       std::optional<uint32_t> newest_class_version) {
  (void)model_type;
  // Bytes of another kind (or damaged ones) read as a header: no version to
  // name, and nothing a downgrade would read, even where the class version
  // happens to match.
  if (!ar::isVersion(saved_version)) {
    throw std::invalid_argument(
        "Its version field holds " +
        quotedText(ar::detail::escapedText(saved_version)) +
        ", which is not a library version.");
  }
  if (saved_class_version == expected_class_version) {
    return;
  }
  // The running version writes one class version, and no older version
  // wrote a layout newer than the newest this one knows: such a header is
  // damaged, or another kind's, and no downgrade would read it.
  std::string saved = versionBeforePlus(saved_version);
  std::string named = "velmora v" + saved + " (the version it names)";
  // Text after a plus sign is left out on both sides, so builds of one release count as the same
  // version.
  if (saved == versionBeforePlus(current_version)) {
    throw std::invalid_argument("Its class version field holds " +
                                std::to_string(saved_class_version) +
                                ", which is not one " + named + " writes.");
  }
  // Skipped when the caller gives no newest class version. A header naming a newer library passes
  // on to the last message, because that library may well write a layout unknown here.
  if (newest_class_version && saved_class_version > *newest_class_version &&
      !isNewerVersion(saved, versionBeforePlus(current_version))) {
    throw std::invalid_argument(
        "Its class version field holds " + std::to_string(saved_class_version) +
        ", which is newer than any " + named + " could write.");
  }
  throw std::invalid_argument(
      "The model you are loading is not compatible with the current version "
      "of velmora (v" +
      versionBeforePlus(current_version) +
      "). Please downgrade to the version the model was saved with (v" +
      versionBeforePlus(saved_version) + ")");
}

}  // namespace velmora::tovel
