// Many samples adding into the same gradient entries at once lose nothing:
// with dyadic values every sum is exact, so a lost add shows as a difference.

#include <velmora/core/Computation.h>
#include <velmora/core/Input.h>
#include <velmora/core/SGD.h>
#include <velmora/core/ops/Embedding.h>
#include <velmora/core/ops/EmbeddingLayer.h>
#include <velmora/core/ops/LayerNorm.h>

#include <gtest/gtest.h>

namespace velmora::tovel {
namespace {

constexpr uint32_t kSamples = 512;

TEST(ConcurrentGradients, EmbeddingLayerLookupsSharingABlock) {
  EmbeddingLayer layer(EmbeddingLayerConfig(3, 24, 6, 4, "sum", std::nullopt),
                       9);
  layer.initOptimizer(std::make_shared<SGDFactory>(), false);
  std::vector<TovelVector> tokens;
  std::vector<TovelVector> outputs;
  for (uint32_t i = 0; i < kSamples; i++) {
    // Token 7 is in every sample and tokens 0 to 3 in 128 samples each, so threads keep meeting on
    // the same table entries. Both vectors are filled before the parallel loop because push_back
    // is not safe across threads.
    tokens.push_back(TovelVector::makeSparseVector({i % 4, 7}, {1.0f, 1.0f}));
    outputs.push_back(TovelVector::makeDenseVectorWithGradients(
        std::vector<float>(layer.dim(), 0.0f)));
  }
#pragma omp parallel for schedule(dynamic, 1)
  for (uint32_t i = 0; i < kSamples; i++) {
    layer.forward(tokens[i], outputs[i]);
    // Each sample writes its own output vector, so the layer's gradients are the only floats that
    // samples add into together.
    std::fill_n(outputs[i].gradients, layer.dim(), 0.5f);
    layer.backpropagate(tokens[i], outputs[i]);
  }

  // The same adds, one sample after another.
  std::vector<float> expected(layer.embeddingBlockSize(), 0.0f);
  for (uint32_t i = 0; i < kSamples; i++) {
    for (uint32_t token : {i % 4, 7u}) {
      for (uint64_t l = 0; l < 3; l++) {
        uint64_t start = layer.lookupOffset(token, l);
        for (uint64_t k = 0; k < 24; k++) {
          // Adding rather than assigning matters, because lookups of different tokens or tables
          // may start close enough to overlap in the block.
          expected[start + k] += 0.5f;
        }
      }
    }
  }
  EXPECT_EQ(layer.gradients(), expected);
}

TEST(ConcurrentGradients, EmbeddingRowsBiasAndLayerNormParameters) {
  auto emb = Embedding::make(8, 4, "linear", true);
  emb->initOptimizer(std::make_shared<SGDFactory>(), false);
  auto x = Input::make(4);
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < kSamples; i++) {
    // Only rows 0, 1 and 2 of the four are looked up, which leaves row 3 as a check that nothing
    // strays.
    ids.push_back(i % 3);
  }
  std::vector<float> ones(kSamples, 1.0f);
  x->setTensor(
      Tensor::fromArray(ids.data(), ones.data(), kSamples, 4, 1, false));
  auto hidden = emb->apply({x});
  hidden->allocate(kSamples, true);

  auto norm = LayerNorm::make();
  auto out = norm->apply({hidden});
  out->allocate(kSamples, true);
  // LayerNorm::make is given no size, so its 8 betas take theirs from the input passed to apply,
  // which therefore comes first.
  norm->initOptimizer(std::make_shared<SGDFactory>(), false);

#pragma omp parallel for schedule(dynamic, 1)
  for (uint32_t i = 0; i < kSamples; i++) {
    hidden->forward(i, true);
    out->forward(i, true);
    std::fill_n(out->tensor()->getVector(i).gradients, 8, 0.25f);
    out->backpropagate(i);
    // Backpropagating out has just added the norm's input gradients here. Overwriting them with
    // 0.5 keeps the embedding's expected sums independent of the normalisation.
    std::fill_n(hidden->tensor()->getVector(i).gradients, 8, 0.5f);
    hidden->backpropagate(i);
  }

  auto& rows = *emb->gradients()[0];
  for (uint32_t r = 0; r < 4; r++) {
    // Counts the samples with i % 3 == r by integer division: 514 / 3 = 171, 513 / 3 = 171 and 512
    // / 3 = 170, together 512.
    float count = static_cast<float>((kSamples + 2 - r) / 3);
    for (uint32_t k = 0; k < 8; k++) {
      EXPECT_EQ(rows[r * 8 + k], r < 3 ? 0.5f * count : 0.0f);
    }
  }
  // The bias and beta take one add per sample whatever the id, so they reach 0.5 * 512 = 256 and
  // 0.25 * 512 = 128.
  EXPECT_EQ(*emb->gradients()[1], std::vector<float>(8, 0.5f * kSamples));
  EXPECT_EQ(norm->betaGradients(), std::vector<float>(8, 0.25f * kSamples));
}

}  // namespace
}  // namespace velmora::tovel
