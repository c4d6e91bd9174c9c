// The graph ops inside models: saving and loading, thread counts, and
// training through them.

#include <gtest/gtest.h>
#include <omp.h>
#include <velmora/core/Adam.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Model.h>
#include <velmora/core/ops/Activation.h>
#include <velmora/core/ops/Concatenate.h>
#include <velmora/core/ops/CosineSimilarity.h>
#include <velmora/core/ops/DlrmAttention.h>
#include <velmora/core/ops/DotProduct.h>
#include <velmora/core/ops/MaxPool1D.h>
#include <velmora/core/ops/PatchEmbedding.h>
#include <velmora/core/ops/PatchSum.h>
#include <velmora/core/ops/QuantileMixing.h>
#include <velmora/core/ops/WeightedSum.h>
#include <velmora/utils/FileHelpers.h>
#include <velmora/utils/Random.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "core/ops/FcTestUtils.h"

namespace velmora::tovel {
namespace {

using namespace fctest;

// Each test passes its own name, so their files do not overwrite one another.
std::string tempPath(const std::string& name) {
  return ::testing::TempDir() + "velmora_graph_ops_" + name;
}

// x -> fc -> (relu, tanh) -> concat -> patch embedding -> patch sum, and
// concat -> weighted sum -> quantile mixing -> (fc, itself) -> DLRM
// attention; patch sum against another fc by dot product and cosine; the
// three scores concatenated into a softmax layer.
ModelPtr everyOpModel(float patch_sparsity = 1.0f) {
  // The sizes have to fit along the way. The concatenation has 8 + 8 = 16 values, read as four
  // patches of 4 and as two rows of 8. The patch sum gives 32, matching fc3. The last layer takes
  // five scores: three from the attention and one each from the dot product and the cosine.
  auto x = Input::make(12);
  auto label = Input::make(5);
  auto fc1 = FullyConnected::make(8, 12, 1.0f, "linear")->apply(x);
  auto relu = Relu::make()->apply({fc1});
  auto tanh = Tanh::make()->apply({fc1});
  auto cat = Concatenate::make()->apply({relu, tanh});
  auto patches =
      PatchEmbedding::make(32, 4, 4, patch_sparsity, "tanh")->apply({cat});
  auto summed = PatchSum::make(4, 32)->apply({patches});
  auto weighted = WeightedSum::make(2, 8)->apply({cat});
  auto mixed = QuantileMixing::make(4, 0.5f)->apply({weighted});
  auto fc2 = FullyConnected::make(4, 8, 1.0f, "linear")->apply(mixed);
  auto dlrm_op = DlrmAttention::make();
  dlrm_op->setName("dlrm");
  auto attention = dlrm_op->apply({fc2, mixed});
  auto fc3 = FullyConnected::make(32, 12, 1.0f, "tanh")->apply(x);
  auto dot_op = DotProduct::make();
  dot_op->setName("dot");
  auto dot = dot_op->apply({summed, fc3});
  auto cos_op = CosineSimilarity::make();
  cos_op->setName("cos");
  auto cosine = cos_op->apply({summed, fc3});
  auto scores = Concatenate::make()->apply({attention, dot, cosine});
  auto out = FullyConnected::make(5, 5, 1.0f, "softmax")->apply(scores);
  return Model::make({x}, {out}, {CategoricalCrossEntropy::make(out, label)},
                     {}, AdamFactory::make());
}

struct Batch {
  TensorPtr x;
  TensorPtr y;
};

// Uses a formula and no generator, so a seed always gives the same batch and drawing one does not
// disturb other random state. For seed 2, row 1, column 3 the sine argument is 0.37 * (262 + 12 +
// 3), and the row's label is (2 + 1) % 5 = 3. The 12 columns and 5 classes must match
// everyOpModel.
Batch batch(uint32_t seed, uint32_t size = 16) {
  std::vector<float> x;
  std::vector<uint32_t> y;
  for (uint32_t i = 0; i < size; i++) {
    for (uint32_t j = 0; j < 12; j++) {
      x.push_back(
          std::sin(0.37f * static_cast<float>(seed * 131 + i * 12 + j)));
    }
    y.push_back((seed + i) % 5);
  }
  return {denseBatch(x, 12), oneHotLabels(y, 5)};
}

// Starts from seed 0 on each call, so a second call repeats the first batches.
void train(const ModelPtr& model, uint32_t steps) {
  for (uint32_t s = 0; s < steps; s++) {
    auto data = batch(s);
    model->trainOnBatch({data.x}, {data.y});
    model->updateParameters(0.01f);
  }
}

TEST(GraphOpModels, EveryOpSavesAndLoadsWithIdenticalPredictions) {
  // The second round makes the patch embedding sparse, with 0.25 * 32 = 8 active neurons per
  // patch.
  for (float sparsity : {1.0f, 0.25f}) {
    SCOPED_TRACE(sparsity);
    setSeed(17);
    auto model = everyOpModel(sparsity);
    train(model, 3);
    std::string path = tempPath("every_op");
    model->save(path, false);
    auto loaded = Model::load(path);
    // Removed before the first check, so a failed ASSERT leaves no file behind.
    std::remove(path.c_str());
    // Seed 99 is not among the three used for training.
    auto test = batch(99, 32).x;
    for (bool sparse : {false, true}) {
      // Compares floats exactly, without a tolerance. In the sparse pass this also requires the
      // loaded model to pick the same active neurons as the saved one.
      EXPECT_EQ(tensorValues(loaded->forward({test}, sparse)[0]),
                tensorValues(model->forward({test}, sparse)[0]));
    }
    ASSERT_EQ(loaded->ops().size(), model->ops().size());
    for (size_t i = 0; i < model->ops().size(); i++) {
      EXPECT_EQ(loaded->ops()[i]->name(), model->ops()[i]->name());
      // Equal names would not reveal an op restored as another class. Dereferencing first makes
      // typeid report the dynamic type.
      EXPECT_EQ(typeid(*loaded->ops()[i]), typeid(*model->ops()[i]));
    }
    // Training goes on from the loaded model.
    train(loaded, 1);
  }
}

TEST(GraphOpModels, SavingAModelWithMaxPoolingLeavesTheFileAlone) {
  auto x = Input::make(8);
  auto label = Input::make(3);
  auto pooled = MaxPool1D::make(2)->apply({x});
  // Takes 4 inputs because pooling in pairs halves the 8 values.
  auto out = FullyConnected::make(3, 4, 1.0f, "softmax")->apply(pooled);
  auto model =
      Model::make({x}, {out}, {CategoricalCrossEntropy::make(out, label)});
  std::string path = tempPath("max_pool");
  {
    // The inner scope closes the stream, so the bytes are on disk before save runs.
    std::ofstream old(path, std::ios::binary);
    old << "old bytes";
  }
  try {
    // The exception must come before save opens the path for writing, because opening it would
    // already cut off the old contents.
    model->save(path, false);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "MaxPool1D toArchive is not implemented.");
  }
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old bytes");
  std::remove(path.c_str());
}

struct Run {
  std::vector<float> outputs;
  std::vector<float> gradients;
};

// Builds a model under the given thread count and records three training steps. The seed is set
// before build and the inputs come from a formula, so two runs differ only in their threads. Each
// step starts from the weights the last one left, so a difference can grow and show up later.
Run runWithThreads(int threads, const std::function<ModelPtr()>& build,
                   uint32_t input_dim, uint32_t classes) {
  int before = omp_get_max_threads();
  omp_set_num_threads(threads);
  setSeed(23);
  auto model = build();
  Run run;
  for (uint32_t s = 0; s < 3; s++) {
    std::vector<float> x;
    std::vector<uint32_t> y;
    for (uint32_t i = 0; i < 32; i++) {
      for (uint32_t j = 0; j < input_dim; j++) {
        x.push_back(std::cos(0.21f * static_cast<float>(s * 977 + i * 31 + j)));
      }
      y.push_back((s + i * 3) % classes);
    }
    model->trainOnBatch({denseBatch(x, input_dim)}, {oneHotLabels(y, classes)});
    // Read between the two calls, so these are the gradients that the following update applies.
    auto grads = model->getFlattenedGradients();
    run.gradients.insert(run.gradients.end(), grads.begin(), grads.end());
    model->updateParameters(0.01f);
    // Runs after the update, so the outputs also reflect the optimizer step.
    auto out =
        tensorValues(model->forward({denseBatch(x, input_dim)}, true)[0]);
    run.outputs.insert(run.outputs.end(), out.begin(), out.end());
  }
  // Puts the setting back so that later tests do not inherit this thread count.
  omp_set_num_threads(before);
  return run;
}

// Allows a small difference because float sums depend on the order in which they are added. The
// ASSERT macros leave only this function, so the calling test goes on to its next comparison.
void expectClose(const std::vector<float>& a, const std::vector<float>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); i++) {
    ASSERT_NEAR(a[i], b[i], 1e-5f) << i;
  }
}

TEST(GraphOpModels, OneAndEightThreadsAgree) {
  // The lambda is needed because everyOpModel has a parameter: its default value does not make it
  // convertible to a function without arguments.
  auto every_op = [] { return everyOpModel(); };
  auto one = runWithThreads(1, every_op, 12, 5);
  auto eight = runWithThreads(8, every_op, 12, 5);
  expectClose(one.outputs, eight.outputs);
  expectClose(one.gradients, eight.gradients);

  // A sparse patch embedding: per-patch active neurons into a patch sum.
  auto sparse_patches = [] {
    // The 32 inputs form four patches of 8. Each patch may activate a different tenth of the 512
    // neurons, and the patch sum has to bring them together by id.
    auto x = Input::make(32);
    auto label = Input::make(10);
    auto patches = PatchEmbedding::make(512, 8, 4, 0.1f, "relu")->apply({x});
    auto summed = PatchSum::make(4, 512)->apply({patches});
    auto weighted = WeightedSum::make(1, 512)->apply({summed});
    auto out = FullyConnected::make(10, 512, 1.0f, "softmax")->apply(weighted);
    return Model::make({x}, {out}, {CategoricalCrossEntropy::make(out, label)},
                       {}, AdamFactory::make());
  };
  one = runWithThreads(1, sparse_patches, 32, 10);
  eight = runWithThreads(8, sparse_patches, 32, 10);
  expectClose(one.outputs, eight.outputs);
  expectClose(one.gradients, eight.gradients);
}

// An input with a fixed count of nonzeros stays sparse in a pass without
// sparsity, while the activations and the concatenation over it are dense.
TEST(GraphOpModels, SparseInputsGiveTheSameOutputsWithAndWithoutSparsity) {
  setSeed(23);
  // Built by hand to pass the count of 3 nonzeros per sample along with the dimension.
  auto x = Computation::make(std::make_shared<Input>(20, 3), {});
  auto label = Input::make(2);
  auto relu = Relu::make()->apply({x});
  auto tanh = Tanh::make()->apply({x});
  auto cat = Concatenate::make()->apply({relu, tanh});
  auto out = FullyConnected::make(2, 40, 1.0f, "softmax")->apply(cat);
  auto model =
      Model::make({x}, {out}, {CategoricalCrossEntropy::make(out, label)}, {},
                  AdamFactory::make());
  // Two samples of three entries each; the second lists ids 4, 0, 12, so they need not be sorted.
  // Both activations map 0 to 0, which is why the entries left out contribute nothing in either
  // pass.
  auto test = sparseBatch({1, 7, 19, 4, 0, 12},
                          {0.5f, -2.0f, 1.5f, 3.0f, -0.25f, 0.75f}, 3, 20);
  auto sparse = tensorValues(model->forward({test}, true)[0]);
  auto dense = tensorValues(model->forward({test}, false)[0]);
  ASSERT_EQ(sparse.size(), dense.size());
  for (size_t i = 0; i < sparse.size(); i++) {
    EXPECT_NEAR(sparse[i], dense[i], 1e-6f) << i;
  }
}

// Two towers embed a pair of noisy prototypes; their dot product says
// whether both came from the same prototype.
TEST(GraphOpModels, DotProductTowersLearnMatching) {
  setSeed(31);
  const uint32_t dim = 16;
  const uint32_t protos = 8;
  Mt19937 gen(5);
  std::vector<float> prototypes(protos * dim);
  for (auto& v : prototypes) {
    // Every coordinate is -1 or 1, while the noise added later stays within 0.15, so a sample
    // keeps the signs of its prototype.
    v = uniformFloat(gen) < 0.5f ? -1.0f : 1.0f;
  }
  auto a = Input::make(dim);
  auto b = Input::make(dim);
  auto label = Input::make(1);
  auto left = FullyConnected::make(16, dim, 1.0f, "tanh")->apply(a);
  auto right = FullyConnected::make(16, dim, 1.0f, "tanh")->apply(b);
  auto dot_op = DotProduct::make();
  dot_op->setName("match");
  auto score = dot_op->apply({left, right});
  auto model =
      Model::make({a, b}, {score}, {BinaryCrossEntropy::make(score, label)}, {},
                  AdamFactory::make());
  // Clears and refills labels on each call, so they always belong to the latest batch of pairs.
  auto pairs = [&](uint32_t size, std::vector<float>& labels) {
    std::vector<float> xa;
    std::vector<float> xb;
    labels.clear();
    for (uint32_t i = 0; i < size; i++) {
      uint32_t p = uniformBelow(gen, protos);
      bool same = uniformFloat(gen) < 0.5f;
      // The offset runs from 1 to 7, so a pair marked different never gets the same prototype
      // twice. With p = 6 and a draw of 3, q is (6 + 1 + 3) % 8 = 2.
      uint32_t q = same ? p : (p + 1 + uniformBelow(gen, protos - 1)) % protos;
      for (uint32_t j = 0; j < dim; j++) {
        xa.push_back(prototypes[p * dim + j] +
                     0.3f * (uniformFloat(gen) - 0.5f));
        xb.push_back(prototypes[q * dim + j] +
                     0.3f * (uniformFloat(gen) - 0.5f));
      }
      labels.push_back(same ? 1.0f : 0.0f);
    }
    return TensorList{denseBatch(xa, dim), denseBatch(xb, dim)};
  };
  std::vector<float> labels;
  for (int step = 0; step < 300; step++) {
    auto inputs = pairs(64, labels);
    model->trainOnBatch(inputs, {denseBatch(labels, 1)});
    model->updateParameters(0.01f);
  }
  // Drawn after training from the same generator: the prototypes are known to the towers, but the
  // noise is new. This also replaces the training labels.
  auto test = pairs(500, labels);
  auto scores = tensorValues(model->forward(test, false)[0]);
  uint32_t correct = 0;
  for (size_t i = 0; i < labels.size(); i++) {
    correct += (scores[i] > 0.5f) == (labels[i] > 0.5f);
  }
  // About half of the pairs match, so guessing would get about 250 of 500 right; 450 asks for 90
  // percent.
  EXPECT_GE(correct, 450u);
}

}  // namespace
}  // namespace velmora::tovel
