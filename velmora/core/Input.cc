/*
 * Stands in as the op of computations whose values come from outside, such as model inputs and
 * labels. It holds a dimension and an optional nonzero count, and make() wraps it in a computation
 * without inputs. Passes, updates and optimizer set-up throw, so a graph that runs an input by
 * mistake stops at once.
 */
#include <velmora/core/Input.h>

// clang-format off
#include <velmora/archive/BinaryArchives.h>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
// clang-format on

#include <stdexcept>

namespace velmora::tovel {

namespace {
// Shared by the inputs built through the public constructor, for numbering their default names.
uint32_t input_counter = 0;
}  // namespace

Input::Input(uint32_t dim, std::optional<uint32_t> nonzeros)
    : Op(nextName("input_", input_counter)), _dim(dim), _nonzeros(nonzeros) {}

ComputationPtr Input::make(uint32_t dim) {
  auto op = std::make_shared<Input>(dim, std::nullopt);
  // The empty input list makes this a leaf, where a backward walk through the graph ends.
  return Computation::make(op, {});
}

void Input::forward(const ComputationList&, const TensorPtr&, uint32_t, bool) {
  throw std::runtime_error("Forward should not be called on input op.");
}

void Input::backpropagate(const ComputationList&, const TensorPtr&, uint32_t) {
  throw std::runtime_error("Backpropagate should not be called on input op.");
}

void Input::updateParameters(float, uint32_t) {
  throw std::runtime_error(
      "UpdateParameters should not be called on input op.");
}

void Input::initOptimizer(const OptimizerFactoryPtr&, bool) {
  throw std::runtime_error("InitOptimizer should not be called on input op.");
}

std::optional<uint32_t> Input::nonzeros(const ComputationList&, bool) const {
  return _nonzeros;
}

ComputationPtr Input::apply(const ComputationList&) {
  throw std::runtime_error("apply should not be called on Input.");
}

ar::ConstArchivePtr Input::toArchive(bool) const {
  throw std::runtime_error("toArchive should not be called on Input.");
}

void Input::summary(std::ostream& summary, const ComputationList&,
                    const Computation& output) const {
  summary << "Input -> " << output.name() << " [dim=" << _dim << "]";
}

void Input::save(ar::BinaryOutputArchive& archive) const {
  archive(name(), _dim);
  uint8_t absent = _nonzeros ? 0 : 1;
  archive(absent);
  // The value follows just when the flag is 0: dimension 8 with 3 nonzeros writes the name, 8, 0,
  // 3, and without a count the name, 8, 1.
  if (_nonzeros) {
    archive(*_nonzeros);
  }
}

void Input::load(ar::BinaryInputArchive& archive) {
  std::string name;
  uint8_t absent;
  archive(name, _dim, absent);
  // The saved name replaces whatever name the op had, so references by name still match after
  // loading.
  setName(std::move(name));
  if (absent) {
    _nonzeros.reset();
  } else {
    uint32_t nonzeros;
    archive(nonzeros);
    _nonzeros = nonzeros;
  }
}

}  // namespace velmora::tovel

// The registered string goes into archives as the type's key; changing it would leave existing
// saves unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::tovel::Input,
                               "velmora::tovel::nn::ops::Input")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::tovel::Op, velmora::tovel::Input)
