// A model at its built size (the 100,000-wide patch layer), pooled to keep
// it light; run alone.

#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/ops/PatchEmbedding.h>
#include <velmora/seismic/SeismicEmbedding.h>

#include <gtest/gtest.h>

namespace velmora::tovel::seismic {
namespace {

// Checks the cube geometry first, then the four layers in computation order, since each op is
// found by its position in that order.
TEST(SeismicFullSizeTest, MakeCubicBuildsThePretrainingGraph) {
  struct Case {
    std::optional<size_t> pool;
    size_t patch_dim;
  };
  // Pooling by 2 shrinks an 8-wide patch to 8 / 2 = 4 per axis, so patch_dim is 4 * 4 * 4 = 64. An
  // added case needs its patch_dim worked out the same way.
  for (const Case& c : std::vector<Case>{{2, 64}}) {
    auto model = SeismicEmbedding::makeCubic(64, 8, 256, "small", c.pool);
    EXPECT_EQ(model->subcubeShape(), Shape(64, 64, 64));
    EXPECT_EQ(model->patchShape(), Shape(8, 8, 8));
    EXPECT_EQ(model->maxPool().has_value(), c.pool.has_value());
    // 64 / 8 = 8 patches per axis give 8 * 8 * 8 = 512, and the model takes them as one flat input
    // of 512 * 64 = 32768 values.
    EXPECT_EQ(model->nPatches(), 512u);
    EXPECT_EQ(model->patchDim(), c.patch_dim);
    EXPECT_EQ(model->model()->inputDims(),
              std::vector<uint32_t>{static_cast<uint32_t>(512 * c.patch_dim)});
    EXPECT_EQ(model->labelCubeSize(), 32u);
    EXPECT_EQ(model->finetuningState(), 0u);

    auto order = model->model()->computationOrder();
    // Fatal on a mismatch, because order[0] to order[3] are indexed below.
    ASSERT_EQ(order.size(), 4u);
    auto patch_emb = std::dynamic_pointer_cast<PatchEmbedding>(order[0]->op());
    // The cast gives null for any other op type, so the test stops before dereferencing it.
    ASSERT_TRUE(patch_emb);
    EXPECT_EQ(patch_emb->name(), "patch_emb");
    EXPECT_EQ(patch_emb->embDim(), 100000u);
    EXPECT_EQ(patch_emb->kernel()->sparsity(), 0.01f);
    EXPECT_EQ(order[1]->op()->name(), "patch_sum");
    EXPECT_EQ(order[1]->dim(), 100000u);
    auto emb = std::dynamic_pointer_cast<FullyConnected>(order[2]->op());
    ASSERT_TRUE(emb);
    EXPECT_EQ(emb->name(), "emb");
    EXPECT_EQ(emb->kernel()->sparsity(), 1.0f);
    EXPECT_EQ(model->embeddingComputation(), order[2]);
    EXPECT_EQ(model->embeddingComputation()->dim(), 256u);
    auto output = std::dynamic_pointer_cast<FullyConnected>(order[3]->op());
    ASSERT_TRUE(output);
    EXPECT_EQ(output->dim(), 20000u);
    EXPECT_EQ(output->kernel()->sparsity(), 0.1f);
    EXPECT_EQ(model->labelDim(), 20000u);
  }
}

}  // namespace
}  // namespace velmora::tovel::seismic
