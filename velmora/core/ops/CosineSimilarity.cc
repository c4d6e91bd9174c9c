/*
 * Computes the cosine similarity of two vectors per sample, as their dot product over matched
 * entries divided by the product of their norms. apply accepts exactly two inputs of equal
 * dimension and builds the Computation. forward stores the single result in the output, and
 * backpropagate reads it back from there while computing the norms afresh, so neither the inputs
 * nor the output may change between the two calls.
 */
#include <velmora/core/ops/CosineSimilarity.h>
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

std::shared_ptr<CosineSimilarity> CosineSimilarity::make() {
  return std::make_shared<CosineSimilarity>();
}

std::shared_ptr<CosineSimilarity> CosineSimilarity::fromArchive(
    const ar::Archive& archive) {
  checkOpType(archive, "cosine_sim");
  auto op = make();
  op->setName(archive.getAs<std::string>("name"));
  return op;
}

ComputationPtr CosineSimilarity::apply(const ComputationList& inputs) {
  if (inputs.size() != 2) {
    throw std::invalid_argument(
        "Expected CosineSimilarity op to have two inputs.");
  }
  return apply(inputs[0], inputs[1]);
}

ComputationPtr CosineSimilarity::apply(const ComputationPtr& lhs,
                                       const ComputationPtr& rhs) {
  // Entries are paired across the two inputs, which makes sense only when both have the same
  // dimension.
  if (lhs->dim() != rhs->dim()) {
    throw std::invalid_argument(
        "Cannot take cosine similarity between tensors with different "
        "dimensions.");
  }
  return Computation::make(shared_from_this(), {lhs, rhs});
}

namespace {

float norm(const TovelVector& v) { return std::sqrt(storedSquareSum(v)); }

}  // namespace

void CosineSimilarity::forward(const ComputationList& inputs,
                               const TensorPtr& output, uint32_t index_in_batch,
                               bool /*training*/) {
  const TovelVector& a = inputs[0]->tensor()->getVector(index_in_batch);
  const TovelVector& b = inputs[1]->tensor()->getVector(index_in_batch);
  // Example with dense vectors: (3, 4) and (4, 3) have dot product 24 and norms 5 and 5, so the
  // output is 24 / 25 = 0.96.
  float h = matchedDot(a, b);
  float na = norm(a);
  float nb = norm(b);
  // A zero vector has no direction; 0 keeps NaN out of the losses.
  output->getVector(index_in_batch).activations[0] =
      (na == 0.0f || nb == 0.0f) ? 0.0f : h / (na * nb);
}

void CosineSimilarity::backpropagate(const ComputationList& inputs,
                                     const TensorPtr& output,
                                     uint32_t index_in_batch) {
  TovelVector& a = inputs[0]->tensor()->getVector(index_in_batch);
  TovelVector& b = inputs[1]->tensor()->getVector(index_in_batch);
  const TovelVector& out = output->getVector(index_in_batch);
  // s is the similarity forward stored, and g is the gradient of the loss with respect to it.
  const float s = out.activations[0];
  const float g = out.gradients[0];
  const float na = norm(a);
  const float nb = norm(b);
  // The same case in which forward writes a fixed 0. Returning here also keeps the reciprocals
  // below from dividing by zero, and the inputs' gradients stay as they were.
  if (na == 0.0f || nb == 0.0f) {
    return;
  }
  // The derivative of s by an entry u of a, matched with v in b, is v / (na * nb) - u * s / (na *
  // na); for b the roles swap. These three reciprocals do not vary by entry, so they are computed
  // once.
  const float r = 1.0f / (na * nb);
  const float ra = 1.0f / (na * na);
  const float rb = 1.0f / (nb * nb);
  const bool a_grads = a.hasGradients();
  const bool b_grads = b.hasGradients();
  // i and k are storage positions in a and b, and they can differ for one neuron when a vector is
  // sparse.
  forEachMatchedEntry(a, b, [&](uint32_t i, uint32_t k) {
    const float u = a.activations[i];
    const float v = b.activations[k];
    if (a_grads) {
      // Continuing the example with u = 3, v = 4 and g = 1: 4 * 0.04 - 3 * 0.96 * 0.04 = 0.0448 is
      // added.
      a.gradients[i] += g * (v * r - u * s * ra);
    }
    if (b_grads) {
      b.gradients[k] += g * (u * r - v * s * rb);
    }
  });
}

ar::ConstArchivePtr CosineSimilarity::toArchive(bool /*with_optimizer*/) const {
  auto map = baseArchive();
  map->set("type", ar::value<std::string>("cosine_sim"));
  return map;
}

void CosineSimilarity::summary(std::ostream& summary,
                               const ComputationList& inputs,
                               const Computation& output) const {
  summary << "CosineSimilarity(" << name() << "): " << inputs.at(0)->name()
          << ", " << inputs.at(1)->name() << " -> " << output.name();
}

void CosineSimilarity::save(ar::BinaryOutputArchive& archive) const {
  // The name is the only state written; the op records no dimension, so a loaded one can be
  // applied to any pair of equal dimension.
  archive(name());
}

void CosineSimilarity::load(ar::BinaryInputArchive& archive) {
  std::string name;
  archive(name);
  setName(std::move(name));
}

}  // namespace velmora::tovel

// Saved archives refer to the type by this string, so renaming the class must leave it as it is.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::tovel::CosineSimilarity,
                               "velmora::tovel::CosineSimilarity")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::tovel::Op,
                                     velmora::tovel::CosineSimilarity)
