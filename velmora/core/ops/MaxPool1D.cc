/*
 * Takes the maximum of each window of a dense sample and sends the output's gradient back to the
 * entry that supplied it. Applying the op settles the output dimension and checks the input
 * against it; forward and backpropagate then index by that dimension times the window size, after
 * checking the sample's actual vector. No winning positions are stored: backpropagate searches the
 * input activations again, so they must still hold what forward read.
 */
#include <velmora/core/ops/MaxPool1D.h>
#include <velmora/core/ops/OpChecks.h>

#include <stdexcept>

// clang-format off
#include <velmora/archive/BinaryArchives.h>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
// clang-format on

namespace velmora::tovel {

namespace {

uint32_t max_pool_counter = 0;

// The first position holding the window's maximum: a later value wins only
// when strictly greater, so ties keep the lowest position and a NaN is only
// kept when it comes first.
uint64_t argmax(const float* window, uint64_t size) {
  uint64_t best = 0;
  for (uint64_t j = 1; j < size; j++) {
    if (window[j] > window[best]) {
      best = j;
    }
  }
  return best;
}

}  // namespace

MaxPool1D::MaxPool1D(uint64_t window_size)
    : ParameterlessOp(nextName("max_pool_1d_", max_pool_counter)),
      _window_size(window_size) {}

std::shared_ptr<MaxPool1D> MaxPool1D::make(uint64_t window_size) {
  return std::make_shared<MaxPool1D>(window_size);
}

ComputationPtr MaxPool1D::apply(const ComputationList& inputs) {
  if (inputs.size() != 1) {
    throw std::invalid_argument("MaxPool1D expects a single input.");
  }
  return apply(inputs.front());
}

ComputationPtr MaxPool1D::apply(const ComputationPtr& input) {
  // Zero means not yet fixed. A first input of dim 12 with window 4 sets 3, and later inputs must
  // fit that. A window of 0 skips the division and leaves 0, so checkFits then refuses an input of
  // nonzero dim.
  if (_output_dim == 0) {
    _output_dim = _window_size == 0 ? 0 : input->dim() / _window_size;
  }
  checkFits(*input);
  return Computation::make(shared_from_this(), {input});
}

void MaxPool1D::checkInputs(const ComputationList& inputs) {
  if (inputs.size() != 1) {
    throw std::invalid_argument("MaxPool1D expects a single input.");
  }
  checkFits(*inputs.front());
}

void MaxPool1D::checkFits(const Computation& input) const {
  uint64_t d = input.dim();
  // The division in apply drops a remainder, which shows up here: dim 10 with window 4 gives
  // output dim 2, and 2 * 4 = 8 is not 10.
  if (_output_dim * _window_size != d) {
    throw std::invalid_argument(
        "Cannot apply MaxPool1D with window size " +
        std::to_string(_window_size) + " and output dim " +
        std::to_string(_output_dim) + " to input with dim " +
        std::to_string(d) + ".");
  }
  refuseSparseInput(input, "MaxPool1D");
}

void MaxPool1D::forward(const ComputationList& inputs, const TensorPtr& output,
                        uint32_t index_in_batch, bool /*training*/) {
  const TovelVector& in = denseSample(*inputs.at(0), index_in_batch,
                                      _output_dim * _window_size, "MaxPool1D");
  TovelVector& out = output->getVector(index_in_batch);
  for (uint64_t i = 0; i < _output_dim; i++) {
    const float* window = in.activations + i * _window_size;
    out.activations[i] = window[argmax(window, _window_size)];
  }
}

void MaxPool1D::backpropagate(const ComputationList& inputs,
                              const TensorPtr& output,
                              uint32_t index_in_batch) {
  TovelVector& in = denseSample(*inputs.at(0), index_in_batch,
                                _output_dim * _window_size, "MaxPool1D");
  const TovelVector& out = output->getVector(index_in_batch);
  // An input without gradient storage has nothing to receive.
  if (!in.hasGradients()) {
    return;
  }
  for (uint64_t i = 0; i < _output_dim; i++) {
    const uint64_t begin = i * _window_size;
    // Adds rather than assigns, so gradients already collected in the input are kept. For a window
    // of 3, 7, 7, the whole output gradient goes to offset 1 and the other two entries get
    // nothing.
    in.gradients[begin + argmax(in.activations + begin, _window_size)] +=
        out.gradients[i];
  }
}

ar::ConstArchivePtr MaxPool1D::toArchive(bool /*with_optimizer*/) const {
  throw std::invalid_argument("MaxPool1D toArchive is not implemented.");
}

void MaxPool1D::summary(std::ostream& summary, const ComputationList& inputs,
                        const Computation& output) const {
  summary << "MaxPool1D(" << name() << "): " << inputs.at(0)->name() << " -> "
          << output.name() << "[window_size=" << _window_size << "]";
}

void MaxPool1D::save(ar::BinaryOutputArchive& archive) const {
  // load reads the fields in this same order.
  archive(name(), _output_dim, _window_size);
}

void MaxPool1D::load(ar::BinaryInputArchive& archive) {
  std::string name;
  archive(name, _output_dim, _window_size);
  // Every output reads its window's first value.
  if (_window_size == 0) {
    throw std::invalid_argument("Saved MaxPool1D op " + name +
                                " has window size 0.");
  }
  // Called only for its throw; the product is dropped. It also bounds _output_dim itself, which
  // dim() narrows to 32 bits.
  checkedSampleLength(_output_dim, _window_size, "MaxPool1D input");
  setName(std::move(name));
}

}  // namespace velmora::tovel

// This name is written with the op when it is saved through a base pointer, so changing it makes
// existing archives unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::tovel::MaxPool1D,
                               "velmora::tovel::MaxPool1D")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::tovel::Op,
                                     velmora::tovel::MaxPool1D)
