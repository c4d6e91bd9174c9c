/*
 * Tests two ops that read one vector as a row of equal patches: PatchSum adds the patches position
 * by position, and PatchEmbedding sends each through one shared kernel and lays the results end to
 * end. Most tests apply an op to a one-sample input, let forward() allocate the output and run,
 * then seed output gradients and go backward. Errors are checked by exact text at three stages:
 * construction, apply, and the passes themselves, where sparsity and vector length are first
 * known. Archive tests load ops back and compare name numbers with one read at run time, as the
 * counter is shared.
 */
#include <gtest/gtest.h>
#include <velmora/core/Adam.h>
#include <velmora/core/OpLoading.h>
#include <velmora/core/SGD.h>
#include <velmora/core/ops/PatchEmbedding.h>
#include <velmora/core/ops/PatchSum.h>
#include <velmora/utils/Random.h>

#include <sstream>

#include "core/MessageCases.h"
#include "core/ops/GraphOpTestUtils.h"
#include "core/ops/OpTestHelpers.h"

namespace velmora::tovel {
namespace {

using namespace graphtest;
using testing::expectMessages;
using testing::reloaded;

TEST(PatchSum, DenseAndSparsePatches) {
  auto x = sample({1, 2, 3, 4, 5, 6});
  auto op = PatchSum::make(3, 2);
  auto out = op->apply({x});
  EXPECT_EQ(op->dim(), 2u);
  // The patches are {1, 2}, {3, 4} and {5, 6}, so the sums are 1 + 3 + 5 = 9 and 2 + 4 + 6 = 12.
  EXPECT_EQ(forward(out), (std::vector<float>{9, 12}));
  backward(out, {1, -1});
  // A sum passes its gradient on unchanged, so each patch receives the same pair {1, -1}.
  EXPECT_EQ(gradients(x), (std::vector<float>{1, -1, 1, -1, 1, -1}));
  expectFiniteDifferences(out);

  // Sparse ids are positions within a patch, not within the whole input, and may repeat: the two
  // entries with id 2 add up to 1.5 + 2 = 3.5.
  auto s = sample({1.5f, 1.0f, 2.0f}, {2, 0, 2}, 8);
  auto sparse = PatchSum::make(2, 4)->apply({s});
  EXPECT_EQ(forward(sparse), (std::vector<float>{1, 0, 3.5f, 0}));
  backward(sparse, {10, 20, 30, 40});
  // Gradients are looked up by id in stored order, so both entries with id 2 receive the full 30.
  EXPECT_EQ(gradients(s), (std::vector<float>{30, 10, 30}));

  // Without gradients backward checks nothing.
  auto frozen = sample({1, 2, 3, 4, 5, 6}, {}, 0, false);
  auto summed = PatchSum::make(3, 2)->apply({frozen});
  forward(summed);
  summed->backpropagate(0);
}

TEST(PatchSum, PassErrors) {
  // Ids at or past patch_dim: the entries before the bad one were added.
  auto s = sample({1.0f, 2.0f}, {1, 4}, 8);
  auto bad = PatchSum::make(2, 4)->apply({s});
  // The output tensor is set by hand because forward() would run the pass, and throw, before
  // expectMessages could catch it.
  bad->setTensor(Tensor::make(1, 4, 4));
  expectMessages<std::invalid_argument>({
      {[&] { bad->forward(0, true); },
       "Cannot sum sparse index 4 in PatchSum for patch_dim=4."},
      {[&] { bad->backpropagate(0); },
       "Cannot sum sparse index 4 in PatchSum for patch_dim=4."},
  });
  // The first entry had already put 1 at position 1 when id 4 was refused, so a caller that
  // catches the exception finds a partial sum.
  EXPECT_EQ(activations(bad), (std::vector<float>{0, 1, 0, 0}));

  // A dense vector of the wrong length (the tensor is set by hand).
  auto x = Input::make(6);
  auto out = PatchSum::make(3, 2)->apply({x});
  x->setTensor(Tensor::fromArray(nullptr, std::vector<float>(6, 1.0f).data(), 1,
                                 6, 6, true));
  // The dim stays 6, so the check in apply() was satisfied; the mismatch is in the stored length,
  // which the passes must test for themselves.
  x->tensor()->getVector(0).len = 5;
  out->setTensor(Tensor::make(1, 2, 2));
  std::string message =
      "Expected input to patch dim to have 6 elements, but found 5 elements.";
  expectMessages<std::invalid_argument>({
      {[&] { out->forward(0, true); }, message},
      {[&] { out->backpropagate(0); }, message},
  });
  x->tensor()->getVector(0).len = 6;
}

TEST(PatchSum, ApplyArchiveAndSummary) {
  auto op = PatchSum::make(3, 2);
  // 3 x 1610612736 is 4831838208, past the 32-bit limit. In the last case the product is 0 and
  // would fit, so the patch dim has to be checked on its own as well.
  expectMessages<std::invalid_argument>({
      {[&] { op->apply({Input::make(7)}); },
       "Cannot apply PatchSum expecting 3 patches of dim 2 to input with dim "
       "7."},
      {[&] {
         op->apply({Input::make(6), Input::make(6)});
       },
       "Expected PatchSum op to have one input."},
      {[] { PatchSum::make(3, 0x60000000ull); },
       "PatchSum input of 3 x 1610612736 values exceeds the largest vector "
       "length 4294967295."},
      {[] { PatchSum::make(0, 0x100000000ull); },
       "PatchSum input of 0 x 4294967296 values exceeds the largest vector "
       "length 4294967295."},
  });
  EXPECT_EQ(summaryLine(op, {Input::make(6)}, "b"),
            "PatchSum(" + op->name() + "): a -> b[n_patches=3, patch_dim=2]");

  uint32_t n = numberOf(PatchSum::make(1, 1));
  auto tree = op->toArchive(false);
  // PatchSum has no parameters, so its archive holds just the name, the type and the two sizes.
  EXPECT_EQ(keysOf(tree),
            (std::set<std::string>{"name", "type", "n_patches", "patch_dim"}));
  auto loaded = std::dynamic_pointer_cast<PatchSum>(loadOp(*tree));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->name(), op->name());
  EXPECT_EQ(loaded->nPatches(), 3u);
  EXPECT_EQ(loaded->patchDim(), 2u);
  // The op loaded above kept its stored name and drew no number, so the next one is n + 1.
  EXPECT_EQ(numberOf(PatchSum::make(1, 1)), n + 1);

  // Cut down to 32 bits this count would become 0 and look valid, so loading must test the full
  // 64-bit value.
  auto huge =
      testing::withKey(tree, "n_patches", ar::value<uint64_t>(0x100000000ull));
  EXPECT_THROW(PatchSum::fromArchive(*huge), std::invalid_argument);
}

TEST(PatchEmbedding, DenseKernelOverEveryPatch) {
  // The kernel's initial weights are random; a fixed seed makes the run repeatable.
  setSeed(3);
  auto op = PatchEmbedding::make(8, 4, 3, 1.0f, "linear");
  // Three patches of 8 outputs give 24. At sparsity 1 the output is dense, so the nonzeros are
  // also 24 for either value of the flag.
  EXPECT_EQ(op->dim(), 24u);
  EXPECT_EQ(op->nonzeros({}, true), 24u);
  EXPECT_EQ(op->nonzeros({}, false), 24u);
  std::vector<float> values(12);
  for (size_t i = 0; i < 12; i++) {
    values[i] = 0.1f * static_cast<float>(i) - 0.5f;
  }
  auto x = sample(values);
  auto out = op->apply({x});
  auto y = forward(out);
  // Patch 1 (inputs 4..7) through the kernel is outputs 8..15.
  const auto& w = op->kernel()->weights();
  const auto& bias = op->kernel()->biases();
  for (uint32_t n = 0; n < 8; n++) {
    float z = bias[n];
    for (uint32_t j = 0; j < 4; j++) {
      // Weights are stored one neuron after another, 4 per neuron, so neuron n starts at n * 4.
      // With the linear activation z is the output itself.
      z += w[n * 4 + j] * values[4 + j];
    }
    EXPECT_NEAR(y[8 + n], z, 1e-6f);
  }
}

TEST(PatchEmbedding, GradientsMatchFiniteDifferences) {
  setSeed(5);
  // Tanh is smooth, so central differences hold everywhere; ReLU's kink at zero could spoil them.
  auto op = PatchEmbedding::make(5, 3, 4, 1.0f, "tanh");
  // Larger weights than the initial ones make every term visible.
  for (auto& w : op->kernel()->weights()) {
    w *= 40.0f;
  }
  op->initOptimizer(std::make_shared<SGDFactory>(), false);
  std::vector<float> values;
  for (int i = 0; i < 12; i++) {
    // The values repeat every 5 entries while patches are 3 long, so the four patches all differ
    // and a gradient written to the wrong patch would show.
    values.push_back(0.3f * static_cast<float>(i % 5) - 0.6f);
  }
  auto out = op->apply({sample(values)});
  forward(out);
  // Parameter arrays and gradient arrays are matched by index, so both lists must come in the same
  // order.
  expectFiniteDifferences(out, op->parameters(), op->gradients(), 1e-2f, 2e-3);
}

TEST(PatchEmbedding, SparseOutputHoldsLocalIdsPerPatch) {
  setSeed(7);
  auto op = PatchEmbedding::make(10000, 6, 3, 0.01f, "relu");
  // A sparsity of 0.01 keeps 100 of the 10000 neurons per patch, and three patches make 300.
  EXPECT_EQ(op->nonzeros({}, true), 300u);
  std::vector<float> values(18);
  for (size_t i = 0; i < 18; i++) {
    values[i] = static_cast<float>((i * 7) % 5) - 2.0f;
  }
  auto out = op->apply({sample(values)});
  // The count is passed on purpose: without it forward() would allocate a dense output of 30000
  // values.
  forward(out, 300);
  auto got = ids(out);
  ASSERT_EQ(got.size(), 300u);
  // The output dim is 30000, yet ids restart for each patch: neuron 5 of patch 1 is stored as 5,
  // not 10005. Which patch an entry belongs to follows from its position.
  for (uint32_t id : got) {
    EXPECT_LT(id, 10000u);
  }

  // A sparse input is refused by both passes, leaving the output alone.
  auto sparse = sample({1.0f}, {3}, 18);
  auto refused = op->apply({sparse});
  refused->setTensor(Tensor::make(1, op->dim(), 300));
  expectMessages<std::invalid_argument>({
      {[&] { refused->forward(0, true); }, "Expected dense patches."},
      {[&] { refused->backpropagate(0); }, "Expected dense patches."},
  });
}

// The op chooses and computes all patches of a sample together; each patch
// must still get the neurons and the bits of the kernel's own forward.
TEST(PatchEmbedding, SparsePatchesMatchTheKernelPatchByPatch) {
  setSeed(8);
  const uint32_t patches = 37, patch_dim = 12, k = 50;
  auto op = PatchEmbedding::make(5000, patch_dim, patches, 0.01f, "relu");
  std::vector<float> values(patches * patch_dim);
  for (size_t i = 0; i < values.size(); i++) {
    // The values repeat every 7 entries and patches are 12 long, so neighbouring patches differ
    // and mixed-up patches would be noticed.
    values[i] = static_cast<float>((i * 13) % 7) * 0.3f - 0.9f;
  }
  auto out = op->apply({sample(values)});
  auto got = forward(out, patches * k);
  auto got_ids = ids(out);
  auto input = TovelVector::makeDenseVector(values);
  for (uint32_t p = 0; p < patches; p++) {
    TovelVector alone(k, /*is_dense=*/false, /*has_gradients=*/false);
    // Chunk p covers inputs p * 12 to p * 12 + 11, which is what the op hands the kernel for that
    // patch.
    op->kernel()->forward(input.viewChunk(p, patch_dim), alone, nullptr);
    // Patch p owns output entries p * 50 to p * 50 + 49. The ids must agree in order too, not just
    // as a set.
    EXPECT_EQ(std::vector<uint32_t>(got_ids.begin() + p * k,
                                    got_ids.begin() + (p + 1) * k),
              std::vector<uint32_t>(alone.active_neurons,
                                    alone.active_neurons + k));
    // The comparison is exact, so the joint computation has to add its terms in an order that
    // rounds the same way as the kernel's own.
    EXPECT_EQ(std::vector<float>(got.begin() + p * k, got.begin() + (p + 1) * k),
              std::vector<float>(alone.activations, alone.activations + k))
        << "patch " << p;
  }
}

TEST(PatchEmbedding, UpdateSchedule) {
  setSeed(9);
  // The last two arguments are the intervals: rebuild after 4 updates, reconstruct after 10.
  auto op = PatchEmbedding::make(64, 4, 2, 0.25f, "relu", nullptr, true, 4, 10);
  op->initOptimizer(std::make_shared<SGDFactory>(), false);
  std::vector<std::pair<uint64_t, uint64_t>> counters;
  // Updates are counted from 1, so counters[i] is the state after update i + 1.
  for (int update = 1; update <= 13; update++) {
    op->updateParameters(0.01f, update);
    counters.emplace_back(op->updatesSinceRebuild(),
                          op->updatesSinceReconstruct());
  }
  // Rebuilds after 4 and 8, the reconstruction (and no rebuild) at 10.
  EXPECT_EQ(counters[3], (std::pair<uint64_t, uint64_t>{0, 4}));
  EXPECT_EQ(counters[7], (std::pair<uint64_t, uint64_t>{0, 8}));
  EXPECT_EQ(counters[8], (std::pair<uint64_t, uint64_t>{1, 9}));
  EXPECT_EQ(counters[9], (std::pair<uint64_t, uint64_t>{0, 0}));
  // The reconstruction cleared both counters, so the rebuild rhythm starts over at 10. Update 12
  // would have been a multiple of 4 but brings no rebuild, and update 13 leaves both at 3.
  EXPECT_EQ(counters[12], (std::pair<uint64_t, uint64_t>{3, 3}));
}

TEST(PatchEmbedding, ApplyArchiveNamesAndSummary) {
  auto op = PatchEmbedding::make(8, 4, 3, 1.0f, "relu", nullptr, false);
  uint32_t n = numberOf(op);
  // Three patches of 4 need an input of 12, so 10 is refused. In the last case 8 x 1073741824 is
  // 8589934592, twice the range of a 32-bit length.
  expectMessages<std::invalid_argument>({
      {[&] { op->apply({Input::make(10)}); },
       "Cannot apply PatchEmbedding op with weight matrix of shape (8, 4) and "
       "n_patches=3 to input tensor with dim 10."},
      {[&] { op->apply(ComputationList{}); },
       "Expected PatchEmbedding op to have one input."},
      {[] { PatchEmbedding::make(0x40000000ull, 4, 8, 1.0f, "relu"); },
       "PatchEmbedding output of 8 x 1073741824 values exceeds the largest "
       "vector length 4294967295."},
  });
  // The refused construction above had already drawn n + 1, so this op is n + 2.
  EXPECT_EQ(numberOf(PatchEmbedding::make(8, 4, 3, 1.0f, "relu")), n + 2);

  EXPECT_EQ(summaryLine(op, {Input::make(12)}, "b"),
            "PatchEmbedding(" + op->name() +
                "): a -> b [dim=8, sparsity=1, activation=ReLU, "
                "n_patches=3, bias=false]");

  op->initOptimizer(AdamFactory::make(), false);
  std::set<std::string> keys = {"name",
                                "type",
                                "n_patches",
                                "dim",
                                "input_dim",
                                "sparsity",
                                "activation",
                                "use_bias",
                                "weights",
                                "biases",
                                "index_frozen",
                                "rebuild_hash_tables",
                                "reconstruct_hash_functions",
                                "disable_sparse_parameter_updates"};
  // Optimizer state is left out when not asked for, although it was initialised. The biases are
  // stored even with the bias turned off.
  EXPECT_EQ(keysOf(op->toArchive(false)), keys);
  auto tree = op->toArchive(true);
  keys.insert({"weight_optimizer", "bias_optimizer"});
  EXPECT_EQ(keysOf(tree), keys);

  auto loaded =
      std::dynamic_pointer_cast<PatchEmbedding>(loadOp(*reloaded(tree)));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->name(), op->name());
  EXPECT_EQ(loaded->kernel()->weights(), op->kernel()->weights());
  EXPECT_EQ(loaded->nPatches(), 3u);
  EXPECT_EQ(loaded->embDim(), 8u);
  EXPECT_EQ(loaded->patchDim(), 4u);
  EXPECT_TRUE(loaded->kernel()->hasOptimizers());
  // Loading drew no number, so the count goes on from n + 2.
  EXPECT_EQ(numberOf(PatchEmbedding::make(8, 4, 3, 1.0f, "relu")), n + 3);

  // 0x40000000 patches of 8 outputs exceed the largest vector length, so the limit is enforced on
  // loading as well as in make().
  auto huge = testing::withKey(reloaded(op->toArchive(false)), "n_patches",
                               ar::value<uint64_t>(0x40000000ull));
  EXPECT_THROW(PatchEmbedding::fromArchive(*huge), std::invalid_argument);

  auto sparse = PatchEmbedding::make(64, 4, 2, 0.25f, "relu");
  // The dense op's key set above has no "neuron_index"; it appears once the sparsity is below 1.
  EXPECT_TRUE(keysOf(sparse->toArchive(false)).count("neuron_index"));
  // All other keys remain valid for a PatchEmbedding, so the type alone must cause the refusal.
  auto patch = testing::withKey(reloaded(sparse->toArchive(false)), "type",
                                ar::value<std::string>("patch_sum"));
  EXPECT_THROW(PatchEmbedding::fromArchive(*patch), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::tovel
