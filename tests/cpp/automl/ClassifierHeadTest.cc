// The batch head against the engine's own dense forward pass.

#include <velmora/automl/ClassifierHead.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/Model.h>

#include <gtest/gtest.h>

#include <random>

namespace velmora::automl {
namespace {

TEST(ClassifierHead, MatchesTheDenseForwardOnEveryBucket) {
  auto input = tovel::Input::make(3000);
  auto embedding = tovel::Embedding::make(64, 3000, "relu", true);
  auto output = tovel::FullyConnected::make(2000, 64, 0.1f, "sigmoid");
  auto scores = output->apply(embedding->apply(input));
  auto model = tovel::Model::make(
      {input}, {scores},
      {tovel::BinaryCrossEntropy::make(scores, tovel::Input::make(2000))});

  std::mt19937 gen(3);
  std::vector<TovelVector> rows;
  for (int r = 0; r < 37; r++) {
    std::vector<uint32_t> ids;
    std::vector<float> values;
    for (int k = 0; k < 9; k++) {
      ids.push_back(gen() % 3000);
      values.push_back(static_cast<float>(gen() % 100) / 50.0f);
    }
    rows.push_back(TovelVector::makeSparseVector(ids, values));
  }
  auto batch = tovel::Tensor::fromBatch(TovelBatch(std::move(rows)), 3000);

  ClassifierHead head(embedding, output);
  auto fast = head.predict(batch);
  auto dense = model->forward({batch}, /* use_sparsity= */ false).at(0);
  ASSERT_EQ(fast->batchSize(), 37u);
  for (size_t i = 0; i < 37; i++) {
    const auto& a = fast->getVector(i);
    const auto& b = dense->getVector(i);
    ASSERT_EQ(a.len, 2000u);
    for (uint32_t j = 0; j < 2000; j++) {
      ASSERT_NEAR(a.activations[j], b.activations[j], 1e-5);
    }
  }

  auto softmax = tovel::FullyConnected::make(2000, 64, 1.0f, "softmax");
  EXPECT_THROW(
      {
        try {
          ClassifierHead(embedding, softmax);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "Unsupported output activation function.");
          throw;
        }
      },
      std::invalid_argument);
  auto narrow = tovel::FullyConnected::make(2000, 32, 1.0f, "sigmoid");
  EXPECT_THROW(ClassifierHead(embedding, narrow), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::automl
