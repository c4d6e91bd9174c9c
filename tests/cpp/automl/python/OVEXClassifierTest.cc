// The classification backend: label kinds, training to a useful accuracy,
// prediction, label lookup, distribution checks and the saved form.

#include <velmora/automl/python/OVEXClassifier.h>
#include <velmora/dataset/FileDataSource.h>

#include <gtest/gtest.h>
#include <pybind11/numpy.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "automl/python/OVEXFixture.h"
#include "core/MessageCases.h"
#include "core/python/ScratchModule.h"

namespace velmora::automl::ovex {
namespace {

using tovel::testing::expectMessages;

// Takes small four-class text backends through training, prediction, saving and label handling.
// The first test is one long sequence: it trains on generated CSV files, continues the same model
// with cold start, then compares it with a copy restored from an archive, so its steps depend on
// their order. The other two use single rows to reach the class names and the label values made by
// the featurizer. The integer_target flag decides which kind of Label a backend accepts, and each
// setting is checked to refuse the other kind.
TEST(OVEXClassifier, TrainsPredictsAndSaves) {
  python::testing::startInterpreter();
  auto backend = makeBackend(false);
  // Seeds 1 and 2 give training and validation rows drawn apart from each other but over the same
  // key and filler words.
  auto train = std::make_shared<dataset::FileDataSource>(
      writeFile("train.csv", labelledRows(2000, 1)));
  auto valid = std::make_shared<dataset::FileDataSource>(
      writeFile("valid.csv", labelledRows(400, 2)));

  TrainOptions options;
  // 2000 rows make 31 full batches of 64 in an epoch, with 16 rows over.
  options.batch_size = 64;
  options.verbose = false;
  auto history =
      backend
          .train(train, 0.01f, 3, {}, valid, {"categorical_accuracy"}, {},
                 options, nullptr, py::dict())
          .cast<py::dict>();
  // A validation metric is found under its own name with "val_" in front, as a list whose last
  // entry is judged here.
  auto accuracy =
      history["val_categorical_accuracy"].cast<std::vector<float>>();
  // back() on an empty vector is undefined, so the test stops here if no metric was recorded.
  ASSERT_FALSE(accuracy.empty());
  // The four labels are drawn evenly, so guessing gives about 0.25.
  EXPECT_GE(accuracy.back(), 0.9f);
  EXPECT_TRUE(backend.classifier()->freezeHashTables());

  MapInput row = {{"text", "f1 f2 key2"}};
  // key2 marks "blue" in labelledRows. The id need not be 2, because string labels are numbered as
  // they are seen, so the check goes through labelToId and back through className.
  auto id = backend.predict(row, false, true, std::nullopt).cast<uint32_t>();
  EXPECT_EQ(id, backend.labelToId(Label(std::string("blue"))));
  EXPECT_EQ(backend.className(id), "blue");

  // Goes on from the weights trained above, which is why a single epoch is enough to expect the
  // same accuracy.
  auto cold =
      backend
          .coldstart(train, {"text"}, {}, std::nullopt, 0.01f, 1, {}, valid,
                     {"categorical_accuracy"}, {}, options, nullptr, py::dict())
          .cast<py::dict>();
  EXPECT_GE(cold["val_categorical_accuracy"].cast<std::vector<float>>().back(),
            0.9f);

  auto hidden =
      backend.embeddingRepresentation({row, row}).cast<py::array_t<float>>();
  EXPECT_EQ(hidden.ndim(), 2);
  // 32 is the embedding_dimension set in makeBackend; the two must change together.
  EXPECT_EQ(hidden.shape(1), 32);
  auto entity = backend.getEntityEmbedding(Label(std::string("blue")))
                    .cast<py::array_t<float>>();
  EXPECT_EQ(entity.ndim(), 1);
  EXPECT_EQ(entity.size(), 32);

  expectMessages<std::invalid_argument>({
      {[&] { backend.verifyCanDistribute(); },
       "OVEX with a categorical target cannot be trained in distributed "
       "setting without integer_target=True. Please convert the categorical "
       "target column into an integer target to train OVEX in a distributed "
       "setting."},
      {[&] { backend.labelToId(Label(3u)); },
       "Received an integer but integer_target is set to False (it is False "
       "by default). Target must be passed in as a string."},
  });

  std::stringstream bytes;
  // Saved without optimizer state, which prediction does not need.
  auto archive = backend.toArchive(false);
  EXPECT_EQ(archive->getAs<std::string>("type"), "ovex_classifier");
  ar::serialize(archive, bytes);
  OVEXClassifier loaded(*ar::deserialize(bytes));
  MapInputBatch rows = {row, {{"text", "key0 f3"}}, {{"text", "f9 key3"}}};
  auto before = backend.predictBatch(rows, false, false, std::nullopt)
                    .cast<py::array_t<float>>();
  auto after = loaded.predictBatch(rows, false, false, std::nullopt)
                   .cast<py::array_t<float>>();
  ASSERT_EQ(before.size(), after.size());
  for (py::ssize_t i = 0; i < before.size(); i++) {
    // Exact equality rather than a tolerance: saving must not alter a single weight.
    EXPECT_EQ(before.data()[i], after.data()[i]);
  }
}

TEST(OVEXClassifier, ClassNames) {
  python::testing::startInterpreter();
  // With integer targets the name is the id written in decimal, available before any training.
  EXPECT_EQ(makeBackend(true).className(2), "2");

  auto backend = makeBackend(false);
  // One row teaches the backend its first string, which takes id 0. Id 1 is within the four
  // classes but has no string yet, hence the placeholder name below.
  backend.trainBatch({{{"text", "key1"}, {"label", "red"}}}, 0.01f);
  EXPECT_EQ(backend.className(0), "red");
  EXPECT_EQ(backend.className(1), "[UNSEEN CLASS]");
}

TEST(OVEXClassifier, IntegerTargetsAndLabelFill) {
  python::testing::startInterpreter();
  struct Case {
    OptionMap options;
    float value;
  };
  // By default two labels share a total of 1, so each gets 1 / 2 = 0.5; with sigmoid_bce each
  // label gets the full 1.0.
  for (const auto& c :
       std::vector<Case>{{{}, 0.5f}, {{{"sigmoid_bce", true}}, 1.0f}}) {
    auto backend = makeBackend(true, ';', c.options);
    // The ';' delimiter splits "1;3" into two labels of one row.
    auto [inputs, labels] = backend.featurizer()->featurizeTrainingBatch(
        {{{"text", "key1"}, {"label", "1;3"}}});
    const auto& label = labels.at(0)->getVector(0);
    ASSERT_EQ(label.len, 2u);
    for (uint32_t i = 0; i < label.len; i++) {
      EXPECT_EQ(label.activations[i], c.value);
    }
    EXPECT_TRUE(
        backend.trainBatch({{{"text", "key1"}, {"label", "1;3"}}}, 0.01f)
            .is_none());
  }

  auto backend =
      makeBackend(true, std::nullopt, {{"freeze_hash_tables", false}});
  EXPECT_FALSE(backend.classifier()->freezeHashTables());
  // An integer label is its own id and passes through unchanged: 7 comes back as 7 although
  // makeBackend sets four classes.
  EXPECT_EQ(backend.labelToId(Label(7u)), 7u);
  // Passing means not throwing, in contrast to the string-target backend above.
  backend.verifyCanDistribute();
  backend.setOutputSparsity(0.5f, true);
  expectMessages<std::invalid_argument>({
      {[&] { backend.labelToId(Label(std::string("x"))); },
       "Received a string but integer_target is set to True. Target must be "
       "passed in as an integer."},
  });
}

}  // namespace
}  // namespace velmora::automl::ovex
