/*
 * Takes the dot product of two inputs of equal dimension and squashes it into the range 0 to 1
 * with a sigmoid. apply checks the dimensions and builds the computation, forward fills its single
 * output, and backpropagate adds to the gradients of whichever inputs have them. Both passes visit
 * only entries matched between the inputs. The op is stored either as an archive map or in a
 * cereal binary form, and both carry its name.
 */
#include <velmora/core/ops/DotProduct.h>
#include <velmora/core/ops/MatchedEntries.h>

#include <cmath>
#include <stdexcept>
#include <string>

// clang-format off
#include <velmora/archive/BinaryArchives.h>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
// clang-format on

namespace velmora::tovel {

std::shared_ptr<DotProduct> DotProduct::make() {
  return std::make_shared<DotProduct>();
}

std::shared_ptr<DotProduct> DotProduct::fromArchive(
    const ar::Archive& archive) {
  // The tag must equal the one toArchive writes, or the op could not read back its own archives.
  checkOpType(archive, "dot_product");
  auto op = make();
  op->setName(archive.getAs<std::string>("name"));
  return op;
}

ComputationPtr DotProduct::apply(const ComputationList& inputs) {
  if (inputs.size() != 2) {
    throw std::invalid_argument("Expected DotProduct op to have two inputs.");
  }
  return apply(inputs[0], inputs[1]);
}

ComputationPtr DotProduct::apply(const ComputationPtr& lhs,
                                 const ComputationPtr& rhs) {
  // Only the full dimensions have to agree; the two inputs may store different numbers of entries.
  if (lhs->dim() != rhs->dim()) {
    throw std::invalid_argument(
        "Cannot take dot product between tensors with different dimensions.");
  }
  return Computation::make(shared_from_this(), {lhs, rhs});
}

void DotProduct::forward(const ComputationList& inputs, const TensorPtr& output,
                         uint32_t index_in_batch, bool /*training*/) {
  const TovelVector& a = inputs[0]->tensor()->getVector(index_in_batch);
  const TovelVector& b = inputs[1]->tensor()->getVector(index_in_batch);
  float h = matchedDot(a, b);
  // A dot product of 0 gives 0.5 and 2 gives about 0.88. For a very negative h such as -100,
  // exp(-h) overflows to infinity and the result is 0, not NaN.
  output->getVector(index_in_batch).activations[0] =
      1.0f / (std::exp(-h) + 1.0f);
}

void DotProduct::backpropagate(const ComputationList& inputs,
                               const TensorPtr& output,
                               uint32_t index_in_batch) {
  TovelVector& a = inputs[0]->tensor()->getVector(index_in_batch);
  TovelVector& b = inputs[1]->tensor()->getVector(index_in_batch);
  const float x = output->getVector(index_in_batch).gradients[0];
  const bool a_grads = a.hasGradients();
  const bool b_grads = b.hasGradients();
  // i and k are storage slots in a and b, not neuron ids, so they index activations and gradients
  // alike and can differ for one matched entry.
  forEachMatchedEntry(a, b, [&](uint32_t i, uint32_t k) {
    if (a_grads) {
      a.gradients[i] += b.activations[k] * x;
    }
    // Gradients are added, not assigned, so contributions from other users of the same input
    // survive.
    if (b_grads) {
      b.gradients[k] += a.activations[i] * x;
    }
  });
}

ar::ConstArchivePtr DotProduct::toArchive(bool /*with_optimizer*/) const {
  auto map = baseArchive();
  map->set("type", ar::value<std::string>("dot_product"));
  return map;
}

void DotProduct::summary(std::ostream& summary, const ComputationList& inputs,
                         const Computation& output) const {
  summary << "DotProduct(" << name() << "): " << inputs.at(0)->name() << ", "
          << inputs.at(1)->name() << " -> " << output.name();
}

void DotProduct::save(ar::BinaryOutputArchive& archive) const {
  archive(name());
}

// Must read exactly what save writes, in the same order, since the binary form has no field names.
void DotProduct::load(ar::BinaryInputArchive& archive) {
  std::string name;
  archive(name);
  setName(std::move(name));
}

}  // namespace velmora::tovel

// The quoted name is written into archives when the op is saved through an Op pointer, so changing
// it makes existing ones unreadable. The relation below lets cereal convert between Op and this
// class.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::tovel::DotProduct,
                               "velmora::tovel::DotProduct")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::tovel::Op,
                                     velmora::tovel::DotProduct)
