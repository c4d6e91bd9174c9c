/*
 * Applies an element-wise function, supplied by the policy class Impl, to one input vector per
 * sample and adds the resulting gradients back into that input. apply fixes the dimension on first
 * use and wraps the op and its input in a Computation; forward then fills the output for a sample.
 * backpropagate reads those stored outputs, because the policies express their derivatives through
 * the output value, so forward must run first and its results must stay unchanged until then. An
 * op can also be rebuilt from a named archive or through cereal, and both routes replace the name
 * the constructor generated.
 */
#include <velmora/core/ops/Activation.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

// clang-format off
#include <velmora/archive/BinaryArchives.h>
#include <velmora/utils/QuotedText.h>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
// clang-format on

namespace velmora::tovel {

namespace {
uint32_t activation_counter = 0;
}  // namespace

std::string nextActivationOpName(const std::string& display_name) {
  std::string prefix = display_name;
  // std::tolower is undefined for negative values other than EOF, so each char goes through
  // unsigned char first.
  std::transform(prefix.begin(), prefix.end(), prefix.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  // Raised before it is read: if a Relu is the first op made it becomes relu_1, and a Tanh made
  // next is tanh_2.
  activation_counter++;
  return prefix + "_" + std::to_string(activation_counter);
}

template <class Impl>
Activation<Impl>::Activation()
    : ParameterlessOp(nextActivationOpName(Impl::kName)) {}

template <class Impl>
std::shared_ptr<Activation<Impl>> Activation<Impl>::make() {
  return std::make_shared<Activation<Impl>>();
}

template <class Impl>
void Activation<Impl>::forward(const ComputationList& inputs,
                               const TensorPtr& output, uint32_t index_in_batch,
                               bool /*training*/) {
  const TovelVector& in = inputs.at(0)->tensor()->getVector(index_in_batch);
  TovelVector& out = output->getVector(index_in_batch);
  if (!in.isDense() && out.isDense()) {
    // A pass without sparsity makes the output dense even over a sparse input
    // with a fixed count: each entry goes to its neuron, the rest are f(0).
    std::fill_n(out.activations, out.len, 0.0f);
    // Example: active neurons {4, 1} with activations {2, -3} and an output of length 6 give ReLU
    // output 2 at neuron 4 and 0 elsewhere. The zero fill is right only for functions with f(0) =
    // 0, which holds for both policies here.
    for (uint32_t p = 0; p < in.len; p++) {
      out.activations[in.active_neurons[p]] = Impl::forward(in.activations[p]);
    }
    return;
  }
  // From here on input and output share one layout, so slot p means the same neuron in both; a
  // dense input has no ids to copy.
  if (!in.isDense() && in.len > 0) {
    std::copy_n(in.active_neurons, in.len, out.active_neurons);
  }
  for (uint32_t p = 0; p < in.len; p++) {
    out.activations[p] = Impl::forward(in.activations[p]);
  }
}

template <class Impl>
void Activation<Impl>::backpropagate(const ComputationList& inputs,
                                     const TensorPtr& output,
                                     uint32_t index_in_batch) {
  TovelVector& in = inputs.at(0)->tensor()->getVector(index_in_batch);
  const TovelVector& out = output->getVector(index_in_batch);
  if (!in.hasGradients()) {
    return;
  }
  // Mirrors the scatter in forward: the gradient for input slot p sits at its neuron's index in
  // the output, not at p.
  if (!in.isDense() && out.isDense()) {
    for (uint32_t p = 0; p < in.len; p++) {
      uint32_t n = in.active_neurons[p];
      in.gradients[p] +=
          out.gradients[n] * Impl::derivative(out.activations[n]);
    }
    return;
  }
  // Gradients are added, not assigned, so contributions from other users of the same input
  // survive. For Tanh, a stored output of 0.5 gives the factor 1 - 0.25 = 0.75.
  for (uint32_t p = 0; p < in.len; p++) {
    in.gradients[p] += out.gradients[p] * Impl::derivative(out.activations[p]);
  }
}

template <class Impl>
std::optional<uint32_t> Activation<Impl>::nonzeros(
    const ComputationList& inputs, bool use_sparsity) const {
  return inputs.at(0)->nonzeros(use_sparsity);
}

template <class Impl>
ComputationPtr Activation<Impl>::apply(const ComputationList& inputs) {
  if (inputs.size() != 1) {
    throw std::invalid_argument("Expected activation op to have single input.");
  }
  return apply(inputs.front());
}

template <class Impl>
ComputationPtr Activation<Impl>::apply(const ComputationPtr& input) {
  uint32_t d = input->dim();
  // A _dim of 0 means not yet applied. Once 128 is recorded, by an earlier application or by load,
  // an input of dimension 64 is refused.
  if (_dim != 0 && _dim != d) {
    throw std::invalid_argument("Dim mismatch in tanh.");
  }
  // Needs the op to be owned by a shared_ptr, as make() arranges. The explicit this-> is required
  // because the base class depends on Impl.
  auto self = this->shared_from_this();
  _dim = d;
  return Computation::make(self, {input});
}

template <class Impl>
void Activation<Impl>::checkInputs(const ComputationList& inputs) {
  if (inputs.size() != 1) {
    throw std::invalid_argument("Expected activation op to have single input.");
  }
  // Unlike apply, this gives 0 no special meaning, so an op that has no dimension yet refuses an
  // input of nonzero dimension.
  if (inputs.front()->dim() != _dim) {
    throw std::invalid_argument("Dim mismatch in tanh.");
  }
}

template <class Impl>
void Activation<Impl>::save(ar::BinaryOutputArchive& archive) const {
  archive(name(), _dim);
}

template <class Impl>
void Activation<Impl>::load(ar::BinaryInputArchive& archive) {
  std::string name;
  // The fields must be read in the order save writes them.
  archive(name, _dim);
  setName(std::move(name));
}

template <class Impl>
ar::ConstArchivePtr Activation<Impl>::toArchive(bool /*with_optimizer*/) const {
  // _dim is not set here; activationFromArchive returns an op with _dim 0, which takes its
  // dimension from the next apply.
  auto map = baseArchive();
  map->set("type", ar::value<std::string>("activation"));
  map->set("activation", ar::value<std::string>(Impl::kName));
  return map;
}

template <class Impl>
void Activation<Impl>::summary(std::ostream& summary,
                               const ComputationList& inputs,
                               const Computation& output) const {
  summary << Impl::kName << "(" << name() << "): " << inputs.at(0)->name()
          << " -> " << output.name();
}

// The member bodies are visible only in this source file, so a further policy needs its own
// instantiation here, besides a branch in activationFromArchive and a cereal registration.
template class Activation<ReluImpl>;
template class Activation<TanhImpl>;

OpPtr activationFromArchive(const ar::Archive& archive) {
  checkOpType(archive, "activation");
  const auto& kind = archive.getAs<std::string>("activation");
  OpPtr op;
  // The match is exact and case-sensitive: 'relu' is refused.
  if (kind == ReluImpl::kName) {
    op = Relu::make();
  } else if (kind == TanhImpl::kName) {
    op = Tanh::make();
  } else {
    throw std::invalid_argument("Invalid activation " + quotedText(kind) +
                                " in activation op archive; expected 'ReLU' "
                                "or 'Tanh'.");
  }
  op->setName(archive.getAs<std::string>("name"));
  return op;
}

}  // namespace velmora::tovel

// cereal writes these strings into archives and looks types up by them on loading, so changing one
// makes existing saves unreadable even if the C++ name stays the same.
CEREAL_REGISTER_TYPE_WITH_NAME(
    velmora::tovel::Relu,
    "velmora::tovel::Activation<velmora::tovel::ReluImpl>")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::tovel::Tanh,
                               "velmora::tovel::nn::ops::Tanh")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::tovel::Op, velmora::tovel::Relu)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::tovel::Op, velmora::tovel::Tanh)
