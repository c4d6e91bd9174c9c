/*
 * Normalizes each sample to zero mean and unit variance over the entries it holds, then scales and
 * shifts each entry by the gamma and beta of its neuron id. The backward pass computes the moments
 * again from the input, since the forward pass keeps nothing, and adds into gradient arrays shared
 * by the samples of a batch, hence the atomic additions. Gamma and beta always have equal length,
 * which is the op's dimension; it comes from the constructor, a saved op or the first apply.
 * Training needs initOptimizer first, which sizes the gradient arrays.
 */
#include <velmora/core/ops/LayerNorm.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/core/Adam.h>

// clang-format off
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
// clang-format on

#include <limits>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace velmora::tovel {

namespace {

// Numbers the default names; an op restored from an archive brings its own name instead.
uint32_t layer_norm_counter = 0;

// Added to the variance before the root, so constant input does not divide by zero: for {2, 2} the
// variance is 0 and the scale about 1000, but the centered values are 0 and the output is beta.
constexpr float kEpsilon = 1e-6f;

// target = fma(a, b, target), as one atomic step: samples of a batch add
// into the same parameter gradients at once.
inline void atomicFmaAdd(float* target, float a, float b) {
  // A failed exchange stores the value now in memory into expected, so each retry recomputes from
  // the latest sum and no sample's contribution is lost. Relaxed order is enough because only the
  // sum itself is shared here; nothing else is published through it.
  float expected;
  __atomic_load(target, &expected, __ATOMIC_RELAXED);
  float desired;
  do {
    desired = std::fma(a, b, expected);
  } while (!__atomic_compare_exchange(target, &expected, &desired, true,
                                      __ATOMIC_RELAXED, __ATOMIC_RELAXED));
}

}  // namespace

LayerNorm::LayerNorm() : Op(nextName("layer_norm_", layer_norm_counter)) {}

LayerNorm::LayerNorm(const float* gamma, const float* beta, uint32_t dim)
    : Op(nextName("layer_norm_", layer_norm_counter)),
      _gamma(gamma, gamma + dim),
      _beta(beta, beta + dim) {}

LayerNorm::LayerNorm(std::string name, std::vector<float> gamma,
                     std::vector<float> beta)
    : Op(std::move(name)), _gamma(std::move(gamma)), _beta(std::move(beta)) {}

std::shared_ptr<LayerNorm> LayerNorm::make() {
  return std::make_shared<LayerNorm>();
}

std::shared_ptr<LayerNorm> LayerNorm::make(const float* gamma,
                                           const float* beta, uint32_t dim) {
  return std::make_shared<LayerNorm>(gamma, beta, dim);
}

// Population moments, dividing by n rather than n - 1, over the stored entries only: a sparse
// vector's absent neurons do not count as zeros. For {1, 3} the mean is 2 and the variance 1. The
// callers return early on an empty vector, which would divide by zero here.
LayerNorm::Moments LayerNorm::moments(const TovelVector& x) {
  const float n = static_cast<float>(x.len);
  float sum = 0.0f;
  for (uint32_t j = 0; j < x.len; j++) {
    sum += x.activations[j];
  }
  float mean = sum / n;
  float squares = 0.0f;
  for (uint32_t j = 0; j < x.len; j++) {
    float d = x.activations[j] - mean;
    squares = std::fma(d, d, squares);
  }
  return {mean, squares / n};
}

// Guards the indexing of gamma, beta and their gradients by id. A dense vector may be shorter than
// the dimension; it then uses the leading entries.
void LayerNorm::checkIds(const TovelVector& x) const {
  if (x.isDense()) {
    if (x.len > _gamma.size()) {
      throw std::invalid_argument(
          "LayerNorm received an input longer than its dimension.");
    }
    return;
  }
  for (uint32_t j = 0; j < x.len; j++) {
    if (x.active_neurons[j] >= _gamma.size()) {
      throw std::invalid_argument("LayerNorm received neuron id " +
                                  std::to_string(x.active_neurons[j]) +
                                  " outside its dimension.");
    }
  }
}

void LayerNorm::forward(const ComputationList& inputs, const TensorPtr& output,
                        uint32_t index_in_batch, bool /*training*/) {
  const TovelVector& x = inputs.at(0)->tensor()->getVector(index_in_batch);
  TovelVector& y = output->getVector(index_in_batch);
  if (x.len == 0) {
    return;
  }
  checkIds(x);
  if (y.len != x.len) {
    throw std::invalid_argument(
        "LayerNorm output must hold as many entries as its input.");
  }
  Moments m = moments(x);
  float s = 1.0f / std::sqrt(m.variance + kEpsilon);
  const bool dense = x.isDense();
  // The output takes over the input's ids in the same positions, so position j means the same
  // neuron in both vectors, which the backward pass relies on.
  if (!dense) {
    std::copy_n(x.active_neurons, x.len, y.active_neurons);
  }
  // With {1, 3}, gamma 2 and beta 0.5 throughout, the centered values are -1 and 1, s is about 1,
  // and the outputs are about -1.5 and 2.5.
  for (uint32_t j = 0; j < x.len; j++) {
    uint32_t id = dense ? j : x.active_neurons[j];
    y.activations[j] =
        std::fma(_gamma[id] * (x.activations[j] - m.mean), s, _beta[id]);
  }
}

void LayerNorm::backpropagate(const ComputationList& inputs,
                              const TensorPtr& output,
                              uint32_t index_in_batch) {
  TovelVector& x = inputs.at(0)->tensor()->getVector(index_in_batch);
  const TovelVector& y = output->getVector(index_in_batch);
  if (x.len == 0) {
    return;
  }
  // Without this check an op that was built or read from an archive but never given optimizers
  // would write past its empty gradient arrays.
  if (_gamma_gradients.size() != _gamma.size() ||
      _beta_gradients.size() != _beta.size()) {
    throw std::logic_error(
        "LayerNorm needs initOptimizer before backpropagate.");
  }
  checkIds(x);
  Moments m = moments(x);
  const float n = static_cast<float>(x.len);
  const float sigma = std::sqrt(m.variance + kEpsilon);
  const float inv_sigma = 1.0f / sigma;
  const bool dense = x.isDense();
  const float* dy = y.gradients;

  // Every input entry moves the mean and the deviation, so each input gradient depends on all
  // outputs. These two sums carry that dependence: sum_g is the part through the mean, f the part
  // through sigma. Both must be complete before the next loop starts.
  float sum_g = 0.0f;
  float f = 0.0f;
  for (uint32_t j = 0; j < x.len; j++) {
    uint32_t id = dense ? j : x.active_neurons[j];
    float g = _gamma[id] * dy[j];
    sum_g += g;
    f = std::fma(g * (x.activations[j] - m.mean), inv_sigma, f);
  }

  // An input without gradients (a model input) only feeds gamma and beta.
  const bool input_grads = x.hasGradients();
  for (uint32_t j = 0; j < x.len; j++) {
    uint32_t id = dense ? j : x.active_neurons[j];
    float x_hat = (x.activations[j] - m.mean) * inv_sigma;
    if (input_grads) {
      // With g = gamma * dy, this is (g - sum_g / n - x_hat * f / n) / sigma put over the common
      // denominator sigma * n. It adds to the gradient already there instead of replacing it.
      x.gradients[j] +=
          std::fma(dy[j] * _gamma[id], n, -x_hat * f - sum_g) / (sigma * n);
    }
    atomicFmaAdd(&_gamma_gradients[id], dy[j], x_hat);
    float d = dy[j];
#pragma omp atomic
    _beta_gradients[id] += d;
  }
}

void LayerNorm::checkUpdate(UpdateCheck& check, float learning_rate,
                            uint32_t train_steps) {
  check.merge(_gamma_optimizer->checkUpdate(_gamma, _gamma_gradients, {},
                                            learning_rate, train_steps));
  check.merge(_beta_optimizer->checkUpdate(_beta, _beta_gradients, {},
                                           learning_rate, train_steps));
}

void LayerNorm::updateParameters(float learning_rate, uint32_t train_steps) {
  // Both are checked before either array changes, so a missing optimizer cannot leave gamma
  // updated and beta not.
  if (!_gamma_optimizer || !_beta_optimizer) {
    throw std::logic_error(
        "LayerNorm needs initOptimizer before updateParameters.");
  }
  _gamma_optimizer->updateDense(_gamma, _gamma_gradients, learning_rate,
                                train_steps);
  _beta_optimizer->updateDense(_beta, _beta_gradients, learning_rate,
                               train_steps);
}

void LayerNorm::initOptimizer(const OptimizerFactoryPtr& optimizer_factory,
                              bool replace_existing) {
  // Each missing optimizer is made on its own, so one loaded from an older
  // file is kept when its partner's state was stored as absent.
  if (!_gamma_optimizer || replace_existing) {
    _gamma_optimizer = optimizer_factory->makeOptimizer(1, _gamma.size());
  }
  if (!_beta_optimizer || replace_existing) {
    _beta_optimizer = optimizer_factory->makeOptimizer(1, _beta.size());
  }
  // Runs even when both optimizers are kept, so any gradients accumulated so far are dropped.
  _gamma_gradients.assign(_gamma.size(), 0.0f);
  _beta_gradients.assign(_beta.size(), 0.0f);
}

// Normalizing keeps the ids and the number of entries, so the input's count is passed on.
std::optional<uint32_t> LayerNorm::nonzeros(const ComputationList& inputs,
                                            bool use_sparsity) const {
  return inputs.at(0)->nonzeros(use_sparsity);
}

ComputationPtr LayerNorm::apply(const ComputationList& inputs) {
  if (inputs.size() != 1) {
    throw std::invalid_argument("Expected LayerNorm op to have one input.");
  }
  return apply(inputs.front());
}

ComputationPtr LayerNorm::apply(const ComputationPtr& input) {
  // The first apply fixes the dimension of an op made without parameters, starting from scale 1
  // and shift 0. Later applies leave the values alone and must match that dimension.
  if (_gamma.empty()) {
    _gamma.assign(input->dim(), 1.0f);
    _beta.assign(input->dim(), 0.0f);
  }
  checkFits(*input);
  return Computation::make(shared_from_this(), {input});
}

// Unlike apply, this never allocates gamma and beta, so an op still without parameters fails for
// an input of nonzero dimension.
void LayerNorm::checkInputs(const ComputationList& inputs) {
  if (inputs.size() != 1) {
    throw std::invalid_argument("Expected LayerNorm op to have one input.");
  }
  checkFits(*inputs.front());
}

void LayerNorm::checkFits(const Computation& input) const {
  if (input.dim() != _gamma.size()) {
    throw std::invalid_argument(
        "Cannot apply LayerNorm op for input with dimension " +
        std::to_string(_gamma.size()) + " to input with dimension " +
        std::to_string(input.dim()) + ".");
  }
}

ar::ConstArchivePtr LayerNorm::toArchive(bool with_optimizer) const {
  // Passed along with each array so that the op owning the memory outlives the references to it in
  // the archive.
  auto self = shared_from_this();
  auto map = baseArchive();
  map->set("type", ar::value(std::string("layer_norm")));
  map->set("gamma", ar::ParameterReference::make(_gamma, self));
  map->set("beta", ar::ParameterReference::make(_beta, self));
  // Optimizer state is written for both parameters or for neither.
  if (with_optimizer && _gamma_optimizer && _beta_optimizer) {
    map->set("gamma_optimizer", _gamma_optimizer->toArchive(self));
    map->set("beta_optimizer", _beta_optimizer->toArchive(self));
  }
  return map;
}

std::shared_ptr<LayerNorm> LayerNorm::fromArchive(const ar::Archive& archive) {
  std::string name = archive.getAs<std::string>("name");
  auto gamma = archive.get("gamma")->param().moveLoadedParameter();
  auto beta = archive.get("beta")->param().moveLoadedParameter();
  checkOpType(archive, "layer_norm");
  // beta is indexed by gamma's ids.
  if (gamma.size() != beta.size()) {
    throw std::invalid_argument(
        "LayerNorm gamma and beta must have the same length in fromArchive.");
  }
  std::shared_ptr<LayerNorm> op(
      new LayerNorm(std::move(name), std::move(gamma), std::move(beta)));
  // Either may stay null, and the gradient arrays are still empty here; initOptimizer fills in
  // what is missing.
  op->_gamma_optimizer =
      Optimizer::fromArchiveIfPresent(archive, "gamma_optimizer");
  op->_beta_optimizer =
      Optimizer::fromArchiveIfPresent(archive, "beta_optimizer");
  return op;
}

void LayerNorm::summary(std::ostream& summary, const ComputationList& inputs,
                        const Computation& output) const {
  summary << "LayerNorm(" << name() << "): " << inputs.at(0)->name() << " -> "
          << output.name();
}

// The binary format can only be read; toArchive is the way to write this op.
void LayerNorm::save(ar::BinaryOutputArchive& archive) const {
  (void)archive;
  throw std::runtime_error(kLoadOnlyMessage);
}

void LayerNorm::load(ar::BinaryInputArchive& archive) {
  std::string name;
  // The stream is positional: name, gamma, beta, then gamma's state and beta's. Changing the order
  // of these reads would misread existing files.
  archive(name, _gamma, _beta);
  // The upper limit keeps every index within the 32-bit neuron ids used to address the parameters.
  if (_gamma.size() != _beta.size() ||
      _gamma.size() > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument(
        "Saved LayerNorm gamma and beta must have the same length.");
  }
  auto gamma_state = AdamLegacyState::load(archive);
  auto beta_state = AdamLegacyState::load(archive);
  // Files saved without optimizer still carry states, marked absent; such
  // a parameter gets a fresh optimizer when training starts.
  if (gamma_state) {
    _gamma_optimizer = Adam::fromMoments(*gamma_state, 1, _gamma.size());
  }
  if (beta_state) {
    _beta_optimizer = Adam::fromMoments(*beta_state, 1, _beta.size());
  }
  _gamma_gradients.assign(_gamma.size(), 0.0f);
  _beta_gradients.assign(_beta.size(), 0.0f);
  setName(std::move(name));
}

}  // namespace velmora::tovel

// cereal looks the type up by this string, which differs from the C++ name; changing it would make
// files that carry it unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::tovel::LayerNorm,
                               "velmora::tovel::nn::ops::LayerNorm")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::tovel::Op,
                                     velmora::tovel::LayerNorm)
