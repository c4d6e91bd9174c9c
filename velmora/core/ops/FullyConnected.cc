/*
 * Runs a fully connected layer as a node of the computation graph. make or fromArchive builds the
 * op around a layer, apply ties it to an input, and the passes hand the tensors to the layer, per
 * sample or per batch depending on what the layer says it can do. updateParameters steps the
 * weights and then does at most one piece of hash index work, timed on its own. Models are
 * registered here so that setSparsity can have them reallocate their state. The op is stored
 * either as a key map or in cereal's binary form, and the two differ in what they keep.
 */
#include <velmora/core/ops/FullyConnected.h>

#include <velmora/archive/BinaryArchives.h>

#include <velmora/core/Model.h>
#include <velmora/core/ops/IndexUpdateSchedule.h>
#include <velmora/core/sampling/DWTASamplingConfig.h>

// clang-format off
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
// clang-format on

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace velmora::tovel {

namespace {

// A duration in double counts seconds, so 250 ms comes back as 0.25. The steady clock is not moved
// by changes to the system time.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

namespace {
// Source of the numbers in generated names, shared by the whole process and used only under the
// mutex below. Ops read from an archive keep their stored name and take no number.
uint32_t fc_counter = 0;
std::mutex fc_counter_mutex;
}  // namespace

FullyConnected::FullyConnected(std::string name, FullyConnectedLayerPtr kernel,
                               uint32_t rebuild_hash_tables,
                               uint32_t reconstruct_hash_functions)
    : Op(std::move(name)),
      _kernel(std::move(kernel)),
      _rebuild_hash_tables(rebuild_hash_tables),
      _reconstruct_hash_functions(reconstruct_hash_functions) {}

std::shared_ptr<FullyConnected> FullyConnected::make(
    uint32_t dim, uint32_t input_dim, float sparsity,
    const std::string& activation, SamplingConfigPtr sampling, bool use_bias,
    uint32_t rebuild_hash_tables, uint32_t reconstruct_hash_functions) {
  std::string name;
  {
    // Ops may be built on several threads; no number is handed out twice.
    std::lock_guard<std::mutex> lock(fc_counter_mutex);
    name = nextName("fc_", fc_counter);
  }
  if (!sampling) {
    // The layer's own checks come first: autotuning has messages of its own
    // for a sparsity the layer refuses anyway.
    FullyConnectedLayerConfig::checkActivationAndSparsity(activation, sparsity);
    sampling = DWTASamplingConfig::autotune(dim, sparsity,
                                            /* experimental_autotune= */ false);
  }
  FullyConnectedLayerConfig config(dim, activation, std::move(sampling),
                                   sparsity);
  auto kernel = std::make_shared<FullyConnectedLayer>(
      config, input_dim, /* disable_sparse_parameter_updates= */ false,
      use_bias);
  return std::make_shared<FullyConnected>(std::move(name), std::move(kernel),
                                          rebuild_hash_tables,
                                          reconstruct_hash_functions);
}

std::shared_ptr<FullyConnected> FullyConnected::fromArchive(
    const ar::Archive& archive) {
  // Another op's archive is refused by its tag before its keys are read.
  checkOpType(archive, "fc");
  std::string name = archive.getAs<std::string>("name");
  auto kernel = std::make_shared<FullyConnectedLayer>(archive);
  auto rebuild =
      static_cast<uint32_t>(archive.getAs<uint64_t>("rebuild_hash_tables"));
  auto reconstruct = static_cast<uint32_t>(
      archive.getAs<uint64_t>("reconstruct_hash_functions"));
  // The map holds the two intervals but not the counts of updates since the last rebuild and
  // redraw, so those start again at 0.
  return std::make_shared<FullyConnected>(std::move(name), std::move(kernel),
                                          rebuild, reconstruct);
}

void FullyConnected::forward(const ComputationList& inputs,
                             const TensorPtr& output, uint32_t index_in_batch,
                             bool training) {
  const TovelVector* labels = nullptr;
  if (training && inputs.size() == 2) {
    labels = &inputs[1]->tensor()->getVector(index_in_batch);
  }
  _kernel->forward(inputs[0]->tensor()->getVector(index_in_batch),
                   output->getVector(index_in_batch), labels);
}

void FullyConnected::backpropagate(const ComputationList& inputs,
                                   const TensorPtr& output,
                                   uint32_t index_in_batch) {
  TovelVector& input = inputs[0]->tensor()->getVector(index_in_batch);
  TovelVector& out = output->getVector(index_in_batch);
  // Decided for each sample: an input that carries no gradients, as raw data may, has nowhere to
  // receive them, so the layer is asked for its input-layer variant instead.
  if (input.hasGradients()) {
    _kernel->backpropagate(input, out);
  } else {
    _kernel->backpropagateInputLayer(input, out);
  }
}

// One answer covers both directions, and any one of the three layer tests is enough. A batch may
// therefore be accepted for its backward pass alone, which is why forwardBatch ends in a
// sample-by-sample fallback. The pointers are tested first because the layer tests take
// references; a missing tensor gives false.
bool FullyConnected::computesWholeBatch(const ComputationList& inputs,
                                        const TensorPtr& output) const {
  const TensorPtr& input = inputs[0]->tensor();
  return input && output &&
         (_kernel->computesWholeBatch(*input, *output) ||
          _kernel->backpropagatesSampledBatch(*input, *output) ||
          _kernel->backpropagatesByNeuron(*input, *output));
}

void FullyConnected::forwardBatch(const ComputationList& inputs,
                                  const TensorPtr& output, uint32_t batch_size,
                                  bool training) {
  (void)batch_size;
  const TensorPtr& input = inputs[0]->tensor();
  if (_kernel->computesWholeBatch(*input, *output)) {
    // labels only steer the index of a sparse output
    _kernel->forwardBatch(*input, *output);
    return;
  }
  const Tensor* labels = nullptr;
  if (training && inputs.size() == 2) {
    labels = inputs[1]->tensor().get();
  }
  if (_kernel->forwardsSampledBatch(*input, *output)) {
    _kernel->forwardSampledBatch(*input, *output, labels);
  } else {
    _kernel->forwardEachSample(*input, *output, labels);
  }
}

void FullyConnected::backpropagateBatch(const ComputationList& inputs,
                                        const TensorPtr& output,
                                        uint32_t batch_size) {
  const TensorPtr& input = inputs[0]->tensor();
  if (_kernel->computesWholeBatch(*input, *output)) {
    _kernel->backpropagateBatch(*input, *output);
  } else if (_kernel->backpropagatesByNeuron(*input, *output)) {
    _kernel->backpropagateByNeuron(*input, *output);
  } else {
    Op::backpropagateBatch(inputs, output, batch_size);
  }
}

void FullyConnected::updateParameters(float learning_rate,
                                      uint32_t train_steps) {
  _kernel->updateParameters(learning_rate, train_steps);

  IndexUpdate due =
      nextIndexUpdate(_updates_since_rebuild, _updates_since_reconstruct,
                      _rebuild_hash_tables, _reconstruct_hash_functions);
  if (due == IndexUpdate::None) {
    return;
  }
  auto start = std::chrono::steady_clock::now();
  // A redraw of the hash functions takes the place of a plain rebuild, so one update never pays
  // for both. The weights have already been stepped by then.
  if (due == IndexUpdate::Reconstruct) {
    _kernel->reconstructHashFunctions();
  } else {
    _kernel->rebuildHashTables();
  }
  _index_rebuild_seconds += secondsSince(start);
}

void FullyConnected::initOptimizer(const OptimizerFactoryPtr& optimizer_factory,
                                   bool replace_existing) {
  _kernel->initOptimizer(optimizer_factory, replace_existing);
}

std::optional<uint32_t> FullyConnected::nonzeros(const ComputationList&,
                                                 bool use_sparsity) const {
  return static_cast<uint32_t>(use_sparsity ? _kernel->sparseDim()
                                            : _kernel->dim());
}

// Weights first, then biases, in the same order as parameters(), so entry i of one list belongs to
// entry i of the other. The pointers reach into the layer and are good only while it lives.
std::vector<std::vector<float>*> FullyConnected::gradients() {
  return {&_kernel->weightGradients(), &_kernel->biasGradients()};
}

std::vector<std::vector<float>*> FullyConnected::parameters() {
  return {&_kernel->weights(), &_kernel->biases()};
}

ComputationPtr FullyConnected::apply(const ComputationList& inputs) {
  if (inputs.size() != 1 && inputs.size() != 2) {
    throw std::invalid_argument(
        "Expected FullyConnected op to have one or input.");
  }
  return apply(inputs[0]);
}

// The input's width must match the columns of the weight matrix: a layer of 10 neurons over 784
// inputs has shape (10, 784) and refuses an input of dim 100. Each call makes a new computation
// around this same op, so applying it twice shares one set of weights. The op must already be held
// by a shared pointer, or shared_from_this throws.
ComputationPtr FullyConnected::apply(const ComputationPtr& input) {
  if (input->dim() != _kernel->inputDim()) {
    throw std::invalid_argument(
        "Cannot apply FullyConnected op with weight matrix of shape (" +
        std::to_string(_kernel->dim()) + ", " +
        std::to_string(_kernel->inputDim()) + ") to input tensor with dim " +
        std::to_string(input->dim()) + ".");
  }
  return Computation::make(shared_from_this(), {input});
}

ar::ConstArchivePtr FullyConnected::toArchive(bool with_optimizer) const {
  auto map = baseArchive();
  map->set("type", ar::value<std::string>("fc"));
  std::shared_ptr<const Op> owner = shared_from_this();
  _kernel->addToArchive(*map, owner, with_optimizer);
  map->set("rebuild_hash_tables", ar::value<uint64_t>(_rebuild_hash_tables));
  map->set("reconstruct_hash_functions",
           ar::value<uint64_t>(_reconstruct_hash_functions));
  return map;
}

void FullyConnected::summary(std::ostream& summary,
                             const ComputationList& inputs,
                             const Computation& output) const {
  summary << "FullyConnected(" << name() << "): " << inputs.at(0)->name()
          << " -> " << output.name();
  _kernel->summarySettings(summary, "", _rebuild_hash_tables,
                           _reconstruct_hash_functions);
}

// Keeps each live model once: a repeated registration returns early. An entry whose model is gone
// locks to null and never counts as a match.
void FullyConnected::registerModel(const std::weak_ptr<Model>& model) {
  auto new_model = model.lock();
  for (const auto& existing : _models) {
    auto live = existing.lock();
    if (live && live == new_model) {
      return;
    }
  }
  _models.push_back(model);
}

NormEntries FullyConnected::parameterAndGradNorms() const {
  NormEntries entries;
  bool grads = _kernel->hasOptimizers();
  paramNorms(_kernel->weights(), "weight", entries);
  if (grads) {
    // The layer pointer gives mutable access even inside a const method; as_const makes this read
    // go through the layer's const interface.
    paramNorms(std::as_const(*_kernel).weightGradients(), "weight_grad",
               entries);
  }
  if (_kernel->useBias()) {
    paramNorms(_kernel->biases(), "bias", entries);
    if (grads) {
      paramNorms(_kernel->biasGradients(), "bias_grad", entries);
    }
  }
  return entries;
}

void FullyConnected::setSparsity(float sparsity, bool rebuild_hash_tables,
                                 bool experimental_autotune) {
  // The layer changes first, so that a model reallocating its state finds the new sparse dimension
  // in nonzeros. Models that no longer exist are skipped.
  _kernel->setSparsity(sparsity, rebuild_hash_tables, experimental_autotune);
  for (const auto& model : _models) {
    if (auto live = model.lock()) {
      live->forceStateReallocation();
    }
  }
}

void FullyConnected::autotuneRehashRebuild(uint32_t num_batches,
                                           uint32_t batch_size) {
  uint32_t product = num_batches * batch_size;  // wraps, as intended
  // Example: 1000 batches of 64 give 64000, so the divisor is 20, the rebuild interval 50 and the
  // redraw interval 250. Batches of 128 give 128000, so the divisor is 100 and the rebuild
  // interval 10. With fewer batches than the divisor the quotient would be 0, so the interval is
  // held at 1.
  uint32_t divisor = product < 100000 ? 20 : 100;
  _rebuild_hash_tables = num_batches >= divisor ? num_batches / divisor : 1;
  _reconstruct_hash_functions = num_batches >= 4 ? num_batches / 4 : 1;
}

void FullyConnected::save(ar::BinaryOutputArchive& archive) const {
  archive(name(), _kernel, _rebuild_hash_tables, _reconstruct_hash_functions,
          _updates_since_rebuild, _updates_since_reconstruct);
}

void FullyConnected::load(ar::BinaryInputArchive& archive) {
  // The binary form has no keys, so fields must be read in exactly the order save writes them. The
  // name comes first, which lets the error below carry it.
  std::string name;
  archive(name, _kernel);
  if (!_kernel) {
    throw std::invalid_argument("Saved fully connected op " + name +
                                " holds no layer.");
  }
  archive(_rebuild_hash_tables, _reconstruct_hash_functions,
          _updates_since_rebuild, _updates_since_reconstruct);
  setName(std::move(name));
}

}  // namespace velmora::tovel

// The quoted name is what cereal stores to identify the type behind an Op pointer, so it must stay
// as it is for saved models to load, even though it differs from the C++ name. The relation is
// declared by hand because save and load never mention the base class, from which cereal could
// otherwise learn it.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::tovel::FullyConnected,
                               "velmora::tovel::nn::ops::FullyConnected")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::tovel::Op,
                                     velmora::tovel::FullyConnected)
