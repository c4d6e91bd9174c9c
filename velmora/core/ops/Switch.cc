/*
 * Routes each sample to one of several equally shaped fully connected kernels and repeats
 * settings, updates and hash table calls over all of them. Both passes pick the kernel again
 * through layerForSample, so the token vector must not change between forward and backward.
 * checkKernels runs after construction and after load, and the code that reads kernel 0 on behalf
 * of the others relies on it. Gradients and parameters are exposed as one flat list in kernel
 * order.
 */
#include <velmora/core/ops/Switch.h>

#include <algorithm>
#include <ostream>
#include <stdexcept>

// clang-format off
#include <velmora/archive/BinaryArchives.h>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
// clang-format on

namespace velmora::tovel {

namespace {
// Advanced by make alone; the constructor and fromArchive use the name they are given.
uint32_t switch_counter = 0;
}  // namespace

Switch::Switch(std::string name, std::vector<FullyConnectedPtr> fc_ops)
    : Op(std::move(name)), _fc_ops(std::move(fc_ops)) {
  // The check runs on the member, after the move; the parameter fc_ops is empty by then.
  checkKernels();
}

void Switch::checkKernels() const {
  // Shapes, nonzeros and summaries come from kernel 0, and one output tensor
  // serves every kernel.
  if (_fc_ops.empty()) {
    throw std::invalid_argument("Switch op needs at least one layer.");
  }
  // Null entries are ruled out first, because the comparison below dereferences every kernel.
  for (size_t i = 0; i < _fc_ops.size(); i++) {
    if (!_fc_ops[i]) {
      throw std::invalid_argument("Switch op layer " + std::to_string(i) +
                                  " is missing.");
    }
  }
  // Comparing each kernel with kernel 0 is enough to make all of them equal. With one kernel the
  // loop does not run. Activation and bias are not compared.
  const auto& first = *_fc_ops.front();
  for (size_t i = 1; i < _fc_ops.size(); i++) {
    const auto& fc = *_fc_ops[i];
    if (fc.dim() != first.dim() || fc.inputDim() != first.inputDim() ||
        fc.kernel()->sparseDim() != first.kernel()->sparseDim()) {
      throw std::invalid_argument(
          "Switch op layer " + std::to_string(i) + " of shape (" +
          std::to_string(fc.dim()) + ", " + std::to_string(fc.inputDim()) +
          ") with " + std::to_string(fc.kernel()->sparseDim()) +
          " nonzeros differs from layer 0 of shape (" +
          std::to_string(first.dim()) + ", " +
          std::to_string(first.inputDim()) + ") with " +
          std::to_string(first.kernel()->sparseDim()) + " nonzeros.");
    }
  }
}

// Builds n_layers separate kernels from the same arguments, so each has its own weights. The
// sampling config is passed to every call and must therefore not be moved from inside the loop.
// With n_layers = 0 the constructor throws.
std::shared_ptr<Switch> Switch::make(uint32_t n_layers, uint32_t dim,
                                     uint32_t input_dim, float sparsity,
                                     const std::string& activation,
                                     SamplingConfigPtr sampling_config,
                                     bool use_bias,
                                     uint32_t rebuild_hash_tables,
                                     uint32_t reconstruct_hash_functions) {
  std::string name = nextName("switch_", switch_counter);
  std::vector<FullyConnectedPtr> fc_ops;
  for (uint32_t i = 0; i < n_layers; i++) {
    fc_ops.push_back(FullyConnected::make(
        dim, input_dim, sparsity, activation, sampling_config, use_bias,
        rebuild_hash_tables, reconstruct_hash_functions));
  }
  return std::make_shared<Switch>(std::move(name), std::move(fc_ops));
}

std::shared_ptr<Switch> Switch::fromArchive(const ar::Archive& archive) {
  std::string name = archive.getAs<std::string>("name");
  // The type is checked before the kernel list is read, so an archive of another op is refused for
  // its type and not for a lacking entry.
  checkOpType(archive, "switch");
  std::vector<FullyConnectedPtr> fc_ops;
  for (const auto& fc : archive.get("fc_ops")->list()) {
    fc_ops.push_back(FullyConnected::fromArchive(*fc));
  }
  return std::make_shared<Switch>(std::move(name), std::move(fc_ops));
}

// Returns a reference into the kernel list, valid while that list is unchanged. Throws when the
// sample's token vector is empty or dense, or names a kernel that does not exist.
const FullyConnectedPtr& Switch::layerForSample(const ComputationList& inputs,
                                                uint32_t index_in_batch) const {
  const TovelVector& token = inputs.at(0)->tensor()->getVector(index_in_batch);
  // Only a sparse vector names a layer by its first id.
  if (token.len == 0 || token.isDense()) {
    throw std::runtime_error(
        "Switch: expected a sparse token vector with at least one entry but "
        "received a " +
        std::string(token.isDense() ? "dense" : "empty") + " vector.");
  }
  uint32_t id = token.active_neurons[0];
  // Ids count from 0: with 3 kernels, ids 0 to 2 are accepted and 3 throws. apply compares only
  // the declared dim of the token input, so the actual id is tested for each sample.
  if (id >= _fc_ops.size()) {
    throw std::runtime_error("Switch: FCID out of range " + std::to_string(id) +
                             "; size = " + std::to_string(_fc_ops.size()));
  }
  return _fc_ops[id];
}

// The kernel receives a new list holding just the data input, because it expects its input at
// position 0. The token vector serves only to choose the kernel.
void Switch::forward(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch, bool training) {
  layerForSample(inputs, index_in_batch)
      ->forward({inputs.at(1)}, output, index_in_batch, training);
}

void Switch::backpropagate(const ComputationList& inputs,
                           const TensorPtr& output, uint32_t index_in_batch) {
  layerForSample(inputs, index_in_batch)
      ->backpropagate({inputs.at(1)}, output, index_in_batch);
}

// Every kernel is updated with the same step count, including those that no sample of the batch
// selected.
void Switch::updateParameters(float learning_rate, uint32_t train_steps) {
  for (const auto& fc : _fc_ops) {
    fc->updateParameters(learning_rate, train_steps);
  }
}

void Switch::initOptimizer(const OptimizerFactoryPtr& optimizer_factory,
                           bool replace_existing) {
  for (const auto& fc : _fc_ops) {
    fc->initOptimizer(optimizer_factory, replace_existing);
  }
}

// Kernel 0 answers for all, since checkKernels made their shapes and nonzeros equal. The token
// input is dropped from the list; with fewer than two inputs the kernel is asked with an empty
// list.
std::optional<uint32_t> Switch::nonzeros(const ComputationList& inputs,
                                         bool use_sparsity) const {
  ComputationList data;
  if (inputs.size() > 1) {
    data.push_back(inputs[1]);
  }
  return _fc_ops.front()->nonzeros(data, use_sparsity);
}

void Switch::disableSparseParameterUpdates() {
  for (const auto& fc : _fc_ops) {
    fc->disableSparseParameterUpdates();
  }
}

void Switch::enableSparseParameterUpdates() {
  for (const auto& fc : _fc_ops) {
    fc->enableSparseParameterUpdates();
  }
}

// True only if every kernel has sparse updates off; one kernel with them on makes it false.
bool Switch::sparseParameterUpdatesDisabled() const {
  return std::all_of(_fc_ops.begin(), _fc_ops.end(), [](const auto& fc) {
    return fc->sparseParameterUpdatesDisabled();
  });
}

// Concatenates the kernels' pointers in kernel order. parameters() walks the kernels the same way,
// so the two lists correspond as long as each kernel orders its own entries alike.
std::vector<std::vector<float>*> Switch::gradients() {
  std::vector<std::vector<float>*> all;
  for (const auto& fc : _fc_ops) {
    auto some = fc->gradients();
    all.insert(all.end(), some.begin(), some.end());
  }
  return all;
}

std::vector<std::vector<float>*> Switch::parameters() {
  std::vector<std::vector<float>*> all;
  for (const auto& fc : _fc_ops) {
    auto some = fc->parameters();
    all.insert(all.end(), some.begin(), some.end());
  }
  return all;
}

ComputationPtr Switch::apply(const ComputationList& inputs) {
  if (inputs.size() != 2) {
    throw std::invalid_argument("Expected Switch op to have two inputs.");
  }
  // The token input's dim must equal the number of kernels, so each possible id stands for one
  // kernel: 4 kernels need a token input of dim 4.
  if (inputs[0]->dim() != _fc_ops.size()) {
    throw std::invalid_argument("Cannot apply Switch op with n_layers = " +
                                std::to_string(_fc_ops.size()) +
                                " to input tensor with dim " +
                                std::to_string(inputs[0]->dim()) + ".");
  }
  if (inputs[1]->dim() != inputDim()) {
    throw std::invalid_argument(
        "Cannot apply Switch op with weight matrix of shape (" +
        std::to_string(dim()) + ", " + std::to_string(inputDim()) +
        ") to input tensor with dim " + std::to_string(inputs[1]->dim()) + ".");
  }
  // The order is fixed here: position 0 is the token and position 1 the data, as the passes and
  // summary read them.
  return Computation::make(shared_from_this(), {inputs[0], inputs[1]});
}

// Stores the kernels as nested archives in list order. The order matters, because a token id is a
// position in this list.
ar::ConstArchivePtr Switch::toArchive(bool with_optimizer) const {
  auto map = baseArchive();
  map->set("type", ar::value<std::string>("switch"));
  auto fc_ops = ar::List::make();
  for (const auto& fc : _fc_ops) {
    fc_ops->append(fc->toArchive(with_optimizer));
  }
  map->set("fc_ops", fc_ops);
  return map;
}

void Switch::summary(std::ostream& summary, const ComputationList& inputs,
                     const Computation& output) const {
  summary << "Switch(" << name() << "): switch on " << inputs.at(0)->name()
          << std::endl;
  summary << "Contains: ";
  // Only kernel 0 is printed, as an example of the shape shared by all.
  _fc_ops.front()->summary(summary, {inputs.at(1)}, output);
  summary << std::endl;
}

void Switch::setSerializeOptimizer(bool should_serialize) {
  for (const auto& fc : _fc_ops) {
    fc->setSerializeOptimizer(should_serialize);
  }
}

// Checked lookup by position, used by the setters below; an id equal to the number of kernels is
// already refused.
const FullyConnectedPtr& Switch::layer(uint32_t layer_id) const {
  if (layer_id >= _fc_ops.size()) {
    throw std::invalid_argument(
        "Tried to set weights and biases of layer_id=" +
        std::to_string(layer_id) +
        " in Switch op with n_layers=" + std::to_string(_fc_ops.size()) + ".");
  }
  return _fc_ops[layer_id];
}

// The pointer carries no length, so the caller must supply as many values as the kernel's weights
// need.
void Switch::setWeights(uint32_t layer_id, const float* weights) {
  layer(layer_id)->setWeights(weights);
}

void Switch::setBiases(uint32_t layer_id, const float* biases) {
  layer(layer_id)->setBiases(biases);
}

void Switch::freezeHashTables(bool insert_labels_if_not_found) {
  for (const auto& fc : _fc_ops) {
    fc->freezeHashTables(insert_labels_if_not_found);
  }
}

// Freezing reaches every kernel, so unfreezing must too.
void Switch::unfreezeHashTables() {
  for (const auto& fc : _fc_ops) {
    fc->unfreezeHashTables();
  }
}

void Switch::pauseHashTableInserts(bool paused) {
  for (const auto& fc : _fc_ops) {
    fc->pauseHashTableInserts(paused);
  }
}

void Switch::discardGradients() {
  for (const auto& fc : _fc_ops) {
    fc->discardGradients();
  }
}

// Each kernel is tuned with the full batch count and batch size, although the samples are divided
// among the kernels.
void Switch::autotuneRehashRebuild(uint32_t num_batches, uint32_t batch_size) {
  for (const auto& fc : _fc_ops) {
    fc->autotuneRehashRebuild(num_batches, batch_size);
  }
}

void Switch::save(ar::BinaryOutputArchive& archive) const {
  archive(name(), _fc_ops);
}

void Switch::load(ar::BinaryInputArchive& archive) {
  std::string name;
  // The name comes before the kernels, matching the order in save.
  archive(name, _fc_ops);
  // cereal builds the op through the default constructor, which checks nothing, so the kernels
  // just read are checked here, before the name is taken over.
  checkKernels();
  setName(std::move(name));
}

}  // namespace velmora::tovel

// This string identifies the type in saved polymorphic pointers; changing it would keep existing
// files from resolving to this class.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::tovel::Switch, "velmora::tovel::Switch")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::tovel::Op, velmora::tovel::Switch)
