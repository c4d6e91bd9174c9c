/*
 * Looks up the embedding ops of an engine model by name and chains them onto a fresh input. The
 * ops are shared pointers into the source model, so a model built on the result trains the same
 * weights, and setTrainable acts on every model that holds them.
 */
#include <velmora/seismic/EmbeddingOps.h>

#include <velmora/core/Input.h>
#include <velmora/utils/QuotedText.h>

#include <stdexcept>
#include <string>

namespace velmora::tovel::seismic {

namespace {

template <typename T>
std::shared_ptr<T> findOp(const Model& model, const std::string& name,
                          const std::string& kind) {
  // The cast gives null for an op of another class, which then ends in the throw below.
  auto op = std::dynamic_pointer_cast<T>(model.getOp(name));
  if (!op) {
    throw std::invalid_argument("Expected op " + quotedText(name) +
                                " to be a " + kind + ".");
  }
  return op;
}

}  // namespace

EmbeddingOps EmbeddingOps::find(const Model& model) {
  EmbeddingOps ops;
  ops.patch_emb = findOp<PatchEmbedding>(model, kPatchEmb, "PatchEmbedding");
  ops.patch_sum = findOp<PatchSum>(model, kPatchSum, "PatchSum");
  ops.emb = findOp<FullyConnected>(model, kEmb, "FullyConnected");
  return ops;
}

std::pair<ComputationPtr, ComputationPtr> EmbeddingOps::applyToNewInput(
    const Model& model) {
  // Only the first input dimension is used; at() throws if there is none.
  ComputationPtr input = Input::make(model.inputDims().at(0));
  EmbeddingOps ops = find(model);
  ComputationPtr output =
      ops.emb->apply(ops.patch_sum->apply(ops.patch_emb->apply(input)));
  return {std::move(input), std::move(output)};
}

void EmbeddingOps::setTrainable(bool trainable) const {
  patch_emb->setTrainable(trainable);
  patch_sum->setTrainable(trainable);
  emb->setTrainable(trainable);
}

}  // namespace velmora::tovel::seismic
