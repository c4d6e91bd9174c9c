#include <velmora/core/Computation.h>

// clang-format off
#include <velmora/archive/BinaryArchives.h>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
// clang-format on

#include <stdexcept>

namespace velmora::tovel {

Computation::Computation(OpPtr op, ComputationList inputs)
    : _op(std::move(op)), _inputs(std::move(inputs)) {}

ComputationPtr Computation::make(OpPtr op, ComputationList inputs) {
  return std::make_shared<Computation>(std::move(op), std::move(inputs));
}

void Computation::forward(uint32_t index_in_batch, bool training) {
  _op->forward(_inputs, _tensor, index_in_batch, training);
}

void Computation::backpropagate(uint32_t index_in_batch) {
  _op->backpropagate(_inputs, _tensor, index_in_batch);
}

void Computation::allocate(uint32_t batch_size, bool use_sparsity) {
  uint32_t dim = _op->dim();
  auto nonzeros = _op->nonzeros(_inputs, use_sparsity);
  if (!nonzeros) {
    throw std::runtime_error(
        "Cannot allocate tensor for computation with unknown number of "
        "nonzeros.");
  }
  // Training and evaluation batches of other sizes take turns: the arrays
  // are reused rather than given back and faulted in again.
  uint32_t kept = *nonzeros < dim && use_sparsity ? *nonzeros : dim;
  _tensor = Tensor::makeReusing(std::move(_tensor), batch_size, dim, kept);
}

void Computation::setTensor(TensorPtr tensor) {
  uint32_t dim = _op->dim();
  if (tensor->dim() != dim) {
    throw std::invalid_argument(
        "Cannot set tensor with dimension " + std::to_string(tensor->dim()) +
        " to computation with output dim " + std::to_string(dim) +
        ". Op: " + _op->name() + " Computation: " + name());
  }
  _tensor = std::move(tensor);
}

const std::string& Computation::name() const {
  if (_name.empty()) {
    throw std::runtime_error(
        "Attempted to access name of unnamed computation.");
  }
  return _name;
}

void Computation::setName(const std::string& name) {
  if (!_name.empty()) {
    throw std::runtime_error(
        "Computations should only be named by the model, and computations "
        "should not be reused between models.");
  }
  _name = name;
}

std::vector<std::string> Computation::inputNames() const {
  std::vector<std::string> names;
  names.reserve(_inputs.size());
  for (const auto& input : _inputs) {
    names.push_back(input->name());
  }
  return names;
}

void Computation::summary(std::ostream& summary) const {
  _op->summary(summary, _inputs, *this);
}

void Computation::save(ar::BinaryOutputArchive& archive) const {
  archive(_op, _inputs, _name);
}

void Computation::load(ar::BinaryInputArchive& archive) {
  // An input whose own record is still being read is this computation or
  // one that depends on it: a cycle, which no order can run and which would
  // keep its computations alive. The inputs are kept only once none is.
  _loading = true;
  ComputationList inputs;
  archive(_op, inputs, _name);
  for (const auto& input : inputs) {
    if (input && input->_loading) {
      throw std::invalid_argument("Saved computation " + _name +
                                  " depends on itself.");
    }
  }
  _inputs = std::move(inputs);
  _loading = false;
}

}  // namespace velmora::tovel
