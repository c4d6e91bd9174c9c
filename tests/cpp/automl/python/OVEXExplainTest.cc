// Explanations of the classification backend: weights, the untrained-model
// message, and that explaining leaves no trace in the model.

#include <velmora/archive/Archive.h>
#include <velmora/automl/python/OVEXClassifier.h>
#include <velmora/utils/Random.h>

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>

#include "automl/python/OVEXFixture.h"
#include "core/MessageCases.h"
#include "core/python/ScratchModule.h"

namespace velmora::automl::ovex {
namespace {

using tovel::testing::expectMessages;

// Rows of labelledRows as a batch, labels included.
MapInputBatch labelledBatch(uint32_t rows, uint32_t seed) {
  std::istringstream csv(labelledRows(rows, seed));
  std::string line;
  std::getline(csv, line);
  MapInputBatch batch;
  while (std::getline(csv, line)) {
    auto comma = line.find(',');
    batch.push_back(
        {{"text", line.substr(0, comma)}, {"label", line.substr(comma + 1)}});
  }
  return batch;
}

// A backend trained by train_batch alone, the same for the same seed.
OVEXClassifier trainedBackend(uint32_t seed) {
  setSeed(seed);
  auto backend = makeBackend(false);
  for (uint32_t step = 0; step < 30; step++) {
    backend.trainBatch(labelledBatch(32, step), 0.01f);
  }
  return backend;
}

std::string checkpointBytes(OVEXClassifier& backend) {
  std::ostringstream bytes;
  ar::serialize(backend.toArchive(/* with_optimizer= */ true), bytes);
  return bytes.str();
}

TEST(OVEXExplain, WeightsSumToOneInOrder) {
  python::testing::startInterpreter();
  auto backend = trainedBackend(11);
  MapInput row = {{"text", "f1 f7 key2"}};
  for (const auto& target :
       {std::optional<Label>(), std::optional<Label>(std::string("red"))}) {
    auto pairs = backend.explain(row, target);
    ASSERT_EQ(pairs.size(), 3u);
    float total = 0.0f;
    for (size_t i = 0; i < pairs.size(); i++) {
      EXPECT_NE(pairs[i].first.find("column 'text'"), std::string::npos)
          << pairs[i].first;
      total += std::abs(pairs[i].second);
      if (i > 0) {
        EXPECT_GE(std::abs(pairs[i - 1].second), std::abs(pairs[i].second));
      }
    }
    EXPECT_NEAR(total, 1.0f, 1e-5f);
  }
  expectMessages<std::invalid_argument>({
      {[&] { backend.explain(row, Label(2u)); },
       "Received an integer but integer_target is set to False (it is False "
       "by default). Target must be passed in as a string."},
  });
}

TEST(OVEXExplain, UntrainedZeroModelHasNothingToSay) {
  python::testing::startInterpreter();
  auto backend = makeBackend(false);
  auto model = backend.getModel();
  std::vector<float> zeros(model->numParams(), 0.0f);
  model->setFlattenedParameters(zeros.data(), zeros.size());
  expectMessages<std::invalid_argument>({
      {[&] {
         backend.explain({{"text", "f1 key0"}}, std::nullopt);
       },
       "The model has not learned enough to give explanations. Try "
       "decreasing the learning rate."},
  });
}

TEST(OVEXExplain, LeavesNoTrace) {
  python::testing::startInterpreter();
  // One thread: gradients of a batch then add up in one order, so two
  // backends trained alike stay equal bit for bit.
  int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  auto explained = trainedBackend(5);
  auto untouched = trainedBackend(5);

  auto before = checkpointBytes(explained);
  explained.explain({{"text", "f3 key1"}}, std::nullopt);
  explained.explain({{"text", "f4 f9 key3"}}, Label(std::string("green")));
  EXPECT_EQ(checkpointBytes(explained), before);

  auto batch = labelledBatch(32, 99);
  explained.trainBatch(batch, 0.01f);
  untouched.trainBatch(batch, 0.01f);
  auto a = explained.getModel()->getFlattenedParameters();
  auto b = untouched.getModel()->getFlattenedParameters();
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
  omp_set_num_threads(threads);
}

}  // namespace
}  // namespace velmora::automl::ovex
