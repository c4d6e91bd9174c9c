// Explanations of the classification backend: weights, the untrained-model
// message, and that explaining leaves no trace in the model.

#include <velmora/archive/Archive.h>
#include <velmora/automl/python/OVEXClassifier.h>
#include <velmora/dataset/FileDataSource.h>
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
  // Parses the generated CSV back into maps, so train_batch and file training see rows of the same
  // form.
  std::istringstream csv(labelledRows(rows, seed));
  std::string line;
  // Reads and drops the header, which would otherwise become a row labelled "label".
  std::getline(csv, line);
  MapInputBatch batch;
  while (std::getline(csv, line)) {
    // The first comma is enough because generated text contains none: "f3 f0 f7 f1 f9 key2,blue"
    // splits into the words up to key2 and the label "blue".
    auto comma = line.find(',');
    batch.push_back(
        {{"text", line.substr(0, comma)}, {"label", line.substr(comma + 1)}});
  }
  return batch;
}

// A backend trained by train_batch alone, the same for the same seed.
OVEXClassifier trainedBackend(uint32_t seed) {
  // Seeded before the backend is built, so that the initial weights repeat as well as the training
  // steps.
  setSeed(seed);
  auto backend = makeBackend(false);
  for (uint32_t step = 0; step < 30; step++) {
    // The step number is the data seed: 30 different batches, 960 rows in all, identical for each
    // backend trained this way.
    backend.trainBatch(labelledBatch(32, step), 0.01f);
  }
  return backend;
}

// Includes optimizer state, so comparing two results also catches a change that leaves the weights
// alone.
std::string checkpointBytes(OVEXClassifier& backend) {
  std::ostringstream bytes;
  ar::serialize(backend.toArchive(/* with_optimizer= */ true), bytes);
  return bytes.str();
}

// Runs with and without a target label and expects the same rules of both: one entry per word,
// ordered by size, with sizes that add up to one.
TEST(OVEXExplain, WeightsSumToOneInOrder) {
  python::testing::startInterpreter();
  auto backend = trainedBackend(11);
  MapInput row = {{"text", "f1 f7 key2"}};
  for (const auto& target :
       {std::optional<Label>(), std::optional<Label>(std::string("red"))}) {
    auto pairs = backend.explain(row, target);
    // Three words in the row, three entries.
    ASSERT_EQ(pairs.size(), 3u);
    float total = 0.0f;
    for (size_t i = 0; i < pairs.size(); i++) {
      EXPECT_NE(pairs[i].first.find("column 'text'"), std::string::npos)
          << pairs[i].first;
      total += std::abs(pairs[i].second);
      if (i > 0) {
        // Weights may be negative, so order and total are both taken over absolute values.
        EXPECT_GE(std::abs(pairs[i - 1].second), std::abs(pairs[i].second));
      }
    }
    EXPECT_NEAR(total, 1.0f, 1e-5f);
  }
  // A target follows the same label-kind rule as labelToId, so an integer is refused here.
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
  // With every parameter at zero the output cannot depend on the input. All weights would be zero
  // and could not be scaled to a total of one, so an error is expected instead. Setting the zeros
  // directly avoids relying on what random initial weights happen to give.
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
  // Remains in force for later parallel regions, so the saved count is put back at the end.
  omp_set_num_threads(1);
  auto explained = trainedBackend(5);
  auto untouched = trainedBackend(5);

  auto before = checkpointBytes(explained);
  explained.explain({{"text", "f3 key1"}}, std::nullopt);
  explained.explain({{"text", "f4 f9 key3"}}, Label(std::string("green")));
  EXPECT_EQ(checkpointBytes(explained), before);

  // The checkpoint shows only state that is written to it. Training both backends on one more
  // equal batch brings out anything else, such as leftover gradients, because it would change the
  // update.
  auto batch = labelledBatch(32, 99);
  explained.trainBatch(batch, 0.01f);
  untouched.trainBatch(batch, 0.01f);
  auto a = explained.getModel()->getFlattenedParameters();
  auto b = untouched.getModel()->getFlattenedParameters();
  // Sizes must agree first, or memcmp could read past the shorter buffer.
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
  omp_set_num_threads(threads);
}

// Enough classes for a sampled output, whose hash tables training freezes
// after the first epoch; from then on they learn the labels they miss.
constexpr uint32_t kWideClasses = 500;

// Integer targets let the tests name any class from 0 to 499 without first teaching the backend a
// string for it.
OVEXClassifier wideBackend() {
  auto target = std::make_shared<CategoricalDataType>(std::nullopt);
  ColumnDataTypes types = {{"text", std::make_shared<TextDataType>()},
                           {"label", target}};
  TabularOptions tabular;
  tabular.input_dim = 2000;
  OptionMap options;
  options.set("embedding_dimension", 16u);
  return OVEXClassifier(types, {}, "label", target, kWideClasses,
                        /* integer_target= */ true, tabular, std::nullopt,
                        options);
}

// Rows of the first 60 classes, each with its own key word.
std::string wideRows(uint32_t rows) {
  std::string csv = "text,label\n";
  for (uint32_t i = 0; i < rows; i++) {
    // 7 and 60 share no factor, so each 60 rows visit all 60 classes once, and 240 rows hold each
    // class four times. Row 2 gives 14: "w2 key14,14".
    uint32_t label = (i * 7) % 60;
    csv += "w" + std::to_string(i % 13) + " key" + std::to_string(label) +
           "," + std::to_string(label) + "\n";
  }
  return csv;
}

OVEXClassifier trainedWideBackend() {
  setSeed(23);
  auto backend = wideBackend();
  auto data = std::make_shared<dataset::FileDataSource>(
      writeFile("explain-wide.csv", wideRows(240)));
  TrainOptions options;
  options.batch_size = 32;
  options.verbose = false;
  // Two epochs, so the second runs with the tables already frozen. The null source and empty
  // metric list mean no validation.
  backend.train(data, 0.01f, 2, {}, nullptr, {}, {}, options, nullptr,
                py::dict());
  return backend;
}

// Explains once without a target, then for the eleven labels 100, 137, up to 470. All lie beyond
// the 60 classes in the training rows, so these are labels that frozen tables could still take in,
// the change most likely to leave a trace.
void explainClasses(OVEXClassifier& backend) {
  backend.explain({{"text", "w3 key14"}}, std::nullopt);
  for (uint32_t label = 100; label < kWideClasses; label += 37) {
    backend.explain({{"text", "w5 key" + std::to_string(label % 60)}},
                    Label(label));
  }
}

TEST(OVEXExplain, LeavesNoTraceInSampledOutputs) {
  python::testing::startInterpreter();
  int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  // Label 7 occurs in the training rows and 300 does not, so the follow-up step covers both a
  // known and a new label.
  auto batch = MapInputBatch{{{"text", "w1 key7"}, {"label", "7"}},
                             {{"text", "w2 key300"}, {"label", "300"}}};
  auto sameParameters = [](OVEXClassifier& a, OVEXClassifier& b) {
    auto pa = a.getModel()->getFlattenedParameters();
    auto pb = b.getModel()->getFlattenedParameters();
    return pa.size() == pb.size() &&
           std::memcmp(pa.data(), pb.data(), pa.size() * sizeof(float)) == 0;
  };

  auto explained = trainedWideBackend();
  auto untouched = trainedWideBackend();
  // The later comparison means something only if both backends start out equal.
  ASSERT_TRUE(sameParameters(explained, untouched));
  auto before = checkpointBytes(explained);
  explainClasses(explained);
  // Compared inside EXPECT_TRUE so that a failure does not print two long binary strings.
  EXPECT_TRUE(checkpointBytes(explained) == before);
  // The same further step for both shows whether explaining changed state the checkpoint does not
  // hold, such as what affects sampling.
  explained.trainBatch(batch, 0.01f);
  untouched.trainBatch(batch, 0.01f);
  EXPECT_TRUE(sameParameters(explained, untouched));

  // Never trained: explaining makes no optimizer state.
  setSeed(29);
  auto fresh = wideBackend();
  // The bytes include optimizer state, so any created by explaining would make them differ.
  before = checkpointBytes(fresh);
  explainClasses(fresh);
  EXPECT_TRUE(checkpointBytes(fresh) == before);
  omp_set_num_threads(threads);
}

}  // namespace
}  // namespace velmora::automl::ovex
