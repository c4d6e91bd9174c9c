// End-to-end: embedding ops feeding a dense softmax layer learn a synthetic
// token task inside a model, and an update leaves untouched rows alone.

#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/Model.h>
#include <velmora/core/ops/Embedding.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/ops/RobeZ.h>
#include <velmora/utils/Random.h>

#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <set>

namespace velmora::tovel {
namespace {

// These sizes are tied to literals in TokenTask: four classes times 50 ids fill 0 to 199, and the
// noise ids 200 to 399 end at kVocab. kTokens must equal the number of ids pushed per sample.
constexpr uint32_t kVocab = 400;
constexpr uint32_t kClasses = 4;
constexpr uint32_t kTokens = 4;
constexpr uint32_t kBatch = 64;

// Each sample has two tokens from its class's band of 50 ids and two noise
// tokens from the ids above all bands.
struct TokenTask {
  std::vector<TensorPtr> inputs;
  std::vector<TensorPtr> labels;
  std::vector<std::vector<uint32_t>> classes;

  // Builds all batches up front from one generator, so the seed decides the whole data set.
  // classes keeps the plain class numbers beside the one-hot labels for scoring.
  TokenTask(uint32_t batches, uint32_t seed) {
    Mt19937 gen(seed);
    for (uint32_t b = 0; b < batches; b++) {
      std::vector<uint32_t> ids;
      std::vector<float> ones(kBatch * kTokens, 1.0f);
      std::vector<float> one_hot(kBatch * kClasses, 0.0f);
      std::vector<uint32_t> cls;
      for (uint32_t i = 0; i < kBatch; i++) {
        uint32_t c = uniformBelow(gen, kClasses);
        cls.push_back(c);
        one_hot[i * kClasses + c] = 1.0f;
        // Class 2, for example, draws its two signal tokens from 100 to 149. The draws may repeat,
        // so a sample can hold the same id twice.
        ids.push_back(c * 50 + uniformBelow(gen, 50));
        ids.push_back(200 + uniformBelow(gen, 200));
        ids.push_back(c * 50 + uniformBelow(gen, 50));
        ids.push_back(200 + uniformBelow(gen, 200));
      }
      inputs.push_back(Tensor::fromArray(ids.data(), ones.data(), kBatch,
                                         kVocab, kTokens, false));
      // With null indices the rows are dense, so the entry count per row equals the dimension.
      labels.push_back(Tensor::fromArray(nullptr, one_hot.data(), kBatch,
                                         kClasses, kClasses, false));
      classes.push_back(cls);
    }
  }
};

// Two threads still share every gradient array, and a tiny model does not
// stall on a busy machine waiting for eight.
struct TwoThreads {
  // This initializer runs before the constructor body, so it records the old thread count. The
  // destructor puts it back for the tests that follow.
  int before = omp_get_max_threads();
  TwoThreads() { omp_set_num_threads(2); }
  ~TwoThreads() { omp_set_num_threads(before); }
};

// Trains the given op under a softmax layer and returns its accuracy on fresh samples. Five epochs
// over 24 batches make 120 updates, one after each batch's gradients.
float trainAndScore(const OpPtr& embedding_op) {
  TwoThreads threads;
  auto x = Input::make(kVocab);
  auto label = Input::make(kClasses);
  auto hidden = embedding_op->apply({x});
  auto out = FullyConnected::make(kClasses, hidden->dim(), 1.0f, "softmax")
                 ->apply(hidden);
  auto model =
      Model::make({x}, {out}, {CategoricalCrossEntropy::make(out, label)});

  TokenTask train(24, 11);
  for (uint32_t epoch = 0; epoch < 5; epoch++) {
    for (size_t b = 0; b < train.inputs.size(); b++) {
      model->trainOnBatch({train.inputs[b]}, {train.labels[b]});
      model->updateParameters(0.01f);
    }
  }

  // A different seed gives samples the model was not trained on: 4 batches of 64, or 256 in all.
  // Guessing would score about 0.25, while the 0.9 bound needs at least 231 correct.
  TokenTask test(4, 99);
  uint32_t correct = 0;
  uint32_t total = 0;
  for (size_t b = 0; b < test.inputs.size(); b++) {
    auto outputs = model->forward({test.inputs[b]}, false);
    for (uint32_t i = 0; i < kBatch; i++) {
      correct += outputs[0]->getVector(i).getHighestActivationId() ==
                 test.classes[b][i];
      total++;
    }
  }
  return static_cast<float>(correct) / static_cast<float>(total);
}

TEST(EmbeddingClassifier, EmbeddingBagLearnsTheTokenTask) {
  // Seeding comes before the op is made, so that random draws during construction already follow
  // the seed.
  setSeed(3);
  EXPECT_GE(trainAndScore(Embedding::make(16, kVocab, "relu", true)), 0.9f);
}

TEST(EmbeddingClassifier, RobeZLearnsTheTokenTask) {
  setSeed(4);
  EXPECT_GE(trainAndScore(RobeZ::make(2, 8, 10, "sum", std::nullopt, 4, 5)),
            0.9f);
}

// One batch that touches only a few ids; everything else must stay bit-exact.
struct OneBatch {
  ComputationPtr x;
  ModelPtr model;

  OneBatch(const OpPtr& op, uint32_t vocab) {
    x = Input::make(vocab);
    auto label = Input::make(2);
    auto hidden = op->apply({x});
    auto out =
        FullyConnected::make(2, hidden->dim(), 1.0f, "softmax")->apply(hidden);
    model =
        Model::make({x}, {out}, {CategoricalCrossEntropy::make(out, label)});
  }

  // Turns each id into a sample of its own with a single token, and alternates the labels between
  // the two classes. Then it runs exactly one training pass and one update.
  void step(const std::vector<uint32_t>& ids) {
    std::vector<float> ones(ids.size(), 1.0f);
    std::vector<float> labels(ids.size() * 2, 0.0f);
    for (size_t i = 0; i < ids.size(); i++) {
      labels[i * 2 + i % 2] = 1.0f;
    }
    model->trainOnBatch(
        {Tensor::fromArray(ids.data(), ones.data(), ids.size(), x->dim(), 1,
                           false)},
        {Tensor::fromArray(nullptr, labels.data(), ids.size(), 2, 2, false)});
    model->updateParameters(0.1f);
  }
};

TEST(EmbeddingClassifier, EmbeddingUpdateLeavesUntouchedRowsBitIdentical) {
  auto op = Embedding::make(8, 50, "linear", false);
  OneBatch net(op, 50);
  // Must be a copy, since the update changes the op's own array.
  std::vector<float> before = op->embeddings();
  // Id 17 appears twice, as samples 1 and 2 with opposite labels, so two samples add to the same
  // row's gradient.
  net.step({3, 17, 17, 42});
  std::set<uint32_t> touched = {3, 17, 42};
  for (uint32_t r = 0; r < 50; r++) {
    bool same =
        std::memcmp(before.data() + r * 8, op->embeddings().data() + r * 8,
                    8 * sizeof(float)) == 0;
    // Checks both directions: a touched row has to change and any other row has to keep its exact
    // bits.
    EXPECT_EQ(same, touched.count(r) == 0) << "row " << r;
  }
  // The update also clears the touched marks, so the next batch starts with none set.
  EXPECT_EQ(
      std::count(op->touchedRows().begin(), op->touchedRows().end(), true), 0);
}

TEST(EmbeddingClassifier, RobeZUpdateLeavesUntouchedChunksBitIdentical) {
  auto op = RobeZ::make(2, 6, 8, "sum", std::nullopt, 4, 21);
  OneBatch net(op, 1000);
  const EmbeddingLayer& layer = op->kernel();
  std::vector<float> before = layer.embeddingBlock();
  std::vector<uint32_t> tokens = {5, 600, 999};
  std::vector<bool> in_span(before.size(), false);
  for (uint32_t t : tokens) {
    // Each token reads two runs of 6 floats from the shared block. Runs may start anywhere within
    // a chunk and may overlap, hence a mark per float.
    for (uint64_t i = 0; i < 2; i++) {
      uint64_t s = layer.lookupOffset(t, i);
      std::fill_n(in_span.begin() + s, 6, true);
    }
  }
  net.step(tokens);
  const auto& after = layer.embeddingBlock();
  // Chunks hold 4 floats. A run starting at 5 covers 5 to 10 and so touches chunks 1 and 2, floats
  // 4 to 11. Floats 4 and 11 share those chunks without being looked up by that run; unless
  // another run covers them, nothing is asserted about them.
  for (size_t c = 0; c < layer.numChunks(); c++) {
    bool chunk_touched = false;
    for (size_t k = c * 4; k < c * 4 + 4; k++) {
      chunk_touched |= in_span[k];
    }
    for (size_t k = c * 4; k < c * 4 + 4; k++) {
      if (!chunk_touched) {
        EXPECT_EQ(std::memcmp(&before[k], &after[k], sizeof(float)), 0) << k;
      } else if (in_span[k]) {
        // Every looked-up entry moved, including those across a chunk edge.
        EXPECT_NE(before[k], after[k]) << k;
      }
    }
  }
}

}  // namespace
}  // namespace velmora::tovel
