#pragma once

#include <velmora/core/Computation.h>
#include <velmora/core/Model.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/ops/PatchEmbedding.h>
#include <velmora/core/ops/PatchSum.h>

#include <memory>

namespace velmora::tovel::seismic {

// The three ops that turn a subcube into its embedding, found by name in a
// seismic engine model, so that fine-tuning and classifiers train the very
// weights that pretraining learned.
struct EmbeddingOps {
  static constexpr const char* kPatchEmb = "patch_emb";
  static constexpr const char* kPatchSum = "patch_sum";
  static constexpr const char* kEmb = "emb";

  // Refuses a missing op or one of another class.
  static EmbeddingOps find(const Model& model);

  // A new input of the model's first input dimension, then the three ops
  // applied in order; returns (input, embedding output).
  static std::pair<ComputationPtr, ComputationPtr> applyToNewInput(
      const Model& model);

  void setTrainable(bool trainable) const;

  std::shared_ptr<PatchEmbedding> patch_emb;
  std::shared_ptr<PatchSum> patch_sum;
  std::shared_ptr<FullyConnected> emb;
};

}  // namespace velmora::tovel::seismic
