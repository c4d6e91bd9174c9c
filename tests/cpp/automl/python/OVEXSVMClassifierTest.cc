// The SVM-input backend: training to a useful accuracy on generated lines,
// sample parsing, multi-label targets, model replacement and the saved form.

#include <velmora/automl/python/OVEXSVMClassifier.h>
#include <velmora/dataset/SvmFeaturizer.h>

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "automl/python/BackendTesting.h"
#include "core/MessageCases.h"

namespace velmora::automl::ovex {
namespace {

using testing::floats;
using testing::notSupportedMessage;
using testing::quietTraining;
using tovel::testing::expectMessages;

// Trains small classifiers on generated SVM text and checks that single samples, batches and
// reloaded copies agree. svmLines writes the text and source makes it readable by train and
// evaluate, while predictions take maps of index and value strings, which sampleVector parses.
// probes() supplies fixed samples for comparing a model with its saved copy. The parsing tests
// match whole error messages, and the missing-value test sends the same spellings through the line
// featurizer and the sample path. Models built with the same class count and input dimension can
// replace one another.
class OVEXSVMClassifierTest : public testing::BackendFiles {};

// The classes own 10 * 20 = 200 features, which must fit below kInputDim. Class 9 ends at 199, so
// 200 to 999 belong to no class.
constexpr uint32_t kClasses = 10;
constexpr uint32_t kInputDim = 1000;

// Class c owns features 20c .. 20c + 19; each line holds six of its class's
// features and four random ones.
std::string svmLines(uint32_t rows, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> value(0.5f, 1.5f);
  std::string text;
  for (uint32_t i = 0; i < rows; i++) {
    uint32_t label = gen() % kClasses;
    text += std::to_string(label);
    for (int k = 0; k < 10; k++) {
      // For label 2 the first six picks fall in 40 to 59 and the last four anywhere in 0 to 999,
      // so a line can repeat an index or hold another class's feature.
      uint32_t feature = k < 6 ? label * 20 + gen() % 20 : gen() % kInputDim;
      text += " " + std::to_string(feature) + ":" +
              std::to_string(value(gen)).substr(0, 5);
    }
    text += "\n";
  }
  return text;
}

OptionMap smallNetwork() {
  OptionMap options;
  options.set("embedding_dimension", 64u);
  return options;
}

// The samples differ in length and their indices are all below kInputDim; the second mixes class 2
// features with 900, which no class owns.
MapInputBatch probes() {
  return {{{"3", "0.5"}, {"17", "2"}},
          {{"45", "1"}, {"50", "1.25"}, {"900", "0.7"}},
          {{"181", "1"}}};
}

TEST_F(OVEXSVMClassifierTest, TrainsEvaluatesPredictsAndSaves) {
  OVEXSVMClassifier backend(kClasses, kInputDim, std::nullopt, smallNetwork());
  // smallNetwork() does not set freeze_hash_tables, so this is the default.
  EXPECT_TRUE(backend.classifier()->freezeHashTables());

  auto train = source("train.svm", svmLines(3000, 1));
  auto test = source("test.svm", svmLines(500, 2));
  // test serves as validation data here and is read again by evaluate, so the source has to be
  // readable more than once. Guessing among ten classes would score about 0.1.
  auto history = backend
                     .train(train, 0.01f, 3, {}, test, {"categorical_accuracy"},
                            {}, quietTraining(), nullptr, py::dict())
                     .cast<py::dict>();
  EXPECT_GE(
      history["val_categorical_accuracy"].cast<std::vector<float>>().back(),
      0.9f);
  auto evaluated =
      backend.evaluate(test, {"categorical_accuracy"}, false, false, py::dict())
          .cast<py::dict>();
  EXPECT_GE(
      evaluated["val_categorical_accuracy"].cast<std::vector<float>>().back(),
      0.9f);

  // Features of class 2 only.
  MapInput row = {{"40", "1"}, {"45", "1"}, {"52", "0.8"}};
  EXPECT_EQ(backend.predict(row, false, true, std::nullopt).cast<uint32_t>(),
            2u);
  auto ids = backend
                 .predictBatch({row, {{"181", "1"}, {"190", "1"}}}, false, true,
                               std::nullopt)
                 .cast<py::array_t<uint32_t>>();
  ASSERT_EQ(ids.size(), 2);
  EXPECT_EQ(ids.data()[0], 2u);
  EXPECT_EQ(ids.data()[1], 9u);

  auto archive = backend.toArchive(/* with_optimizer= */ true);
  EXPECT_EQ(archive->getAs<std::string>("type"), "ovex_svm");
  // The saved form has no featurizer, yet loaded must still read string samples; sampleVector is
  // static and needs no stored state.
  EXPECT_FALSE(archive->contains("featurizer"));
  OVEXSVMClassifier loaded(*testing::throughBytes(archive));
  auto before = floats(backend.predictBatch(probes(), false, false, {}));
  EXPECT_EQ(floats(loaded.predictBatch(probes(), false, false, {})), before);
  EXPECT_EQ(floats(loaded.predict(probes()[1], false, false, {})),
            floats(backend.predict(probes()[1], false, false, {})));

  testing::expectSameOnThreads(
      [&] { return floats(loaded.predictBatch(probes(), false, false, {})); },
      before);
}

TEST_F(OVEXSVMClassifierTest, SampleEntries) {
  auto vector = OVEXSVMClassifier::sampleVector({{"3", "0.5"}, {"17", "2"}});
  ASSERT_EQ(vector.len, 2u);
  std::map<uint32_t, float> entries;
  // Collected into a map so that the order of entries does not matter; with the length already
  // checked, a repeated index would still show.
  for (uint32_t i = 0; i < vector.len; i++) {
    entries[vector.active_neurons[i]] = vector.activations[i];
  }
  EXPECT_EQ(entries, (std::map<uint32_t, float>{{3, 0.5f}, {17, 2.0f}}));
  // The largest 32-bit index passes here because sampleVector is given no input_dim; the backend's
  // predictions apply that limit.
  EXPECT_EQ(OVEXSVMClassifier::sampleVector({{"4294967295", "-1e3"}})
                .active_neurons[0],
            4294967295u);
  // An index as a line takes it; a value too small for a float is the
  // nearest one.
  auto tiny = OVEXSVMClassifier::sampleVector({{"+3.0", "1e-40"}});
  // +3.0 names a whole number and is taken, while 3.5 below is refused. 1e-40 is under the
  // smallest normal float, about 1.2e-38, and must stay subnormal instead of becoming zero.
  ASSERT_EQ(tiny.len, 1u);
  EXPECT_EQ(tiny.active_neurons[0], 3u);
  EXPECT_EQ(tiny.activations[0], 1e-40f);

  auto bad_index = [](const std::string& key, const std::string& value) {
    return "Invalid SVM sample entry '" + key + "': '" + value +
           "'. Feature indices must be unsigned decimal integers below "
           "4294967296.";
  };
  auto bad_value = [](const std::string& key, const std::string& value) {
    return "Invalid SVM sample entry '" + key + "': '" + value +
           "'. Feature values must be decimal numbers within the range of a "
           "32-bit float.";
  };
  // Captures copies because the returned lambda runs after the arguments of parse are gone.
  auto parse = [](const std::string& key, const std::string& value) {
    return [key, value] { OVEXSVMClassifier::sampleVector({{key, value}}); };
  };
  // 4294967299 is 2^32 + 3 and would turn into feature 3 if cut to 32 bits; the long run of nines
  // does not fit 64 bits either. 1e50 exceeds the float maximum of about 3.4e38.
  expectMessages<std::invalid_argument>({
      {parse("4294967299", "1"), bad_index("4294967299", "1")},
      {parse("4294967296", "1"), bad_index("4294967296", "1")},
      {parse("99999999999999999999999", "1"),
       bad_index("99999999999999999999999", "1")},
      {parse("-3", "1"), bad_index("-3", "1")},
      {parse("3.5", "1"), bad_index("3.5", "1")},
      {parse(" 3", "1"), bad_index(" 3", "1")},
      {parse("3x", "1"), bad_index("3x", "1")},
      {parse("abc", "1"), bad_index("abc", "1")},
      {parse("", "1"), bad_index("", "1")},
      {parse("3", "0.5x"), bad_value("3", "0.5x")},
      {parse("3", "abc"), bad_value("3", "abc")},
      {parse("3", ""), bad_value("3", "")},
      {parse("3", "1e50"), bad_value("3", "1e50")},
  });

  OVEXSVMClassifier backend(kClasses, kInputDim, std::nullopt, smallNetwork());
  expectMessages<std::invalid_argument>({
      {[&] {
         // 1000 is the first index outside the model, whose features run from 0 to 999.
         backend.predict({{"1000", "1"}}, false, true, {});
       },
       "Invalid SVM sample entry '1000': '1'. Feature index 1000 is not below "
       "input_dim (1000)."},
      {[&] {
         // One bad entry fails the whole batch, though the sample before it is valid.
         backend.predictBatch({{{"1", "1"}}, {{"2", "x"}}}, false, true, {});
       },
       bad_value("2", "x")},
  });
  EXPECT_EQ(
      backend.predictBatch(probes(), false, true, {}).cast<py::array>().size(),
      3);
}

// A sample's value is read as a training line's: every NaN spelling that a
// line drops as missing leaves the sample without that feature, and what a
// line refuses a sample refuses.
TEST_F(OVEXSVMClassifierTest, SamplesReadMissingValuesAsTrainingLinesDo) {
  OVEXSVMClassifier backend(kClasses, kInputDim, std::nullopt, smallNetwork());
  auto train = source("train.svm", svmLines(1000, 3));
  backend.train(train, 0.01f, 1, {}, nullptr, {}, {}, quietTraining(), nullptr,
                py::dict());
  dataset::SvmFeaturizer lines;
  const MapInput without = {{"45", "1"}, {"50", "1.25"}};
  const auto expected = floats(backend.predict(without, false, false, {}));
  const auto expected_batch =
      floats(backend.predictBatch({without, {{"181", "1"}}}, false, false, {}));
  for (const std::string spelling :
       {"nan", "NaN", "NAN", "nAn", "-nan", "+nan", "-NaN", "+NAN", "nan()",
        "nan(123)", "nan(x_1)", "-nan(0x7f)", "+nan(abc)", "NAN(ff)"}) {
    SCOPED_TRACE(spelling);
    // The line drops feature 7 and keeps 45 and 50, hence a length of 2. The sample must come out
    // the same.
    auto [data, labels] = lines.featurizeLine("1 45:1 7:" + spelling + " 50:1.25");
    ASSERT_EQ(data.len, 2u);
    MapInput sample = without;
    sample["7"] = spelling;
    EXPECT_EQ(OVEXSVMClassifier::sampleVector(sample).len, 2u);
    EXPECT_EQ(floats(backend.predict(sample, false, false, {})), expected);
    // The second sample shows that dropping an entry from the first does not disturb its
    // neighbour.
    EXPECT_EQ(floats(backend.predictBatch({sample, {{"181", "1"}}}, false,
                                          false, {})),
              expected_batch);
    // Alone, it leaves an empty sample.
    EXPECT_EQ(OVEXSVMClassifier::sampleVector({{"7", spelling}}).len, 0u);
  }
  // Infinite values, and what is not a NaN spelling, are refused by both.
  for (const std::string refused :
       {"inf", "-inf", "+INF", "Infinity", "-infinity", "INFINITY", "1e999",
        "-1e999", "nanx", "nan(", "nan(1 2)", "na", "-", "+"}) {
    SCOPED_TRACE(refused);
    // The line's refusal is checked by type alone, the sample's by its full text.
    EXPECT_THROW(lines.featurizeLine("1 45:1 7:" + refused), std::invalid_argument);
    MapInput sample = without;
    sample["7"] = refused;
    const std::string message = "Invalid SVM sample entry '7': '" + refused +
                                "'. Feature values must be decimal numbers "
                                "within the range of a 32-bit float.";
    expectMessages<std::invalid_argument>({
        {[&] { backend.predict(sample, false, false, {}); }, message},
        {[&] { backend.predictBatch({without, sample}, false, false, {}); },
         message},
    });
  }
}

TEST_F(OVEXSVMClassifierTest, SeveralLabelsShareTheTarget) {
  OVEXSVMClassifier backend(5, 4, std::nullopt, smallNetwork());
  std::string lines;
  // Every line names classes 1, 2 and 3 together, so the target is a third for each of them and
  // nothing for 0 and 4.
  for (int i = 0; i < 256; i++) lines += "1,2,3 0:1\n";
  auto data = source("multi.svm", lines);
  backend.train(data, 0.01f, 20, {}, nullptr, {}, {}, quietTraining(), nullptr,
                py::dict());
  auto scores = floats(backend.predict({{"0", "1"}}, false, false, {}));
  ASSERT_EQ(scores.size(), 5u);
  for (uint32_t c : {1, 2, 3}) EXPECT_NEAR(scores[c], 1.0f / 3, 0.02f) << c;
  EXPECT_LT(scores[0] + scores[4], 0.03f);
}

TEST_F(OVEXSVMClassifierTest, ModelReplacementOptionsAndRefusals) {
  OVEXSVMClassifier backend(kClasses, kInputDim, std::nullopt, smallNetwork());
  auto original = backend.getModel();
  OVEXSVMClassifier wider(kClasses + 1, kInputDim, std::nullopt,
                          smallNetwork());
  OVEXSVMClassifier same(kClasses, kInputDim, std::nullopt, smallNetwork());

  expectMessages<std::invalid_argument>({
      {[&] { backend.setModel(wider.getModel()); },
       "Output dim mismatch in set_model."},
  });
  // The refused wider model, with 11 outputs against 10, has left the old one in place.
  EXPECT_EQ(backend.getModel(), original);
  backend.setModel(same.getModel());
  // Compares pointers: the backend now holds the very model that same holds, not a copy.
  EXPECT_EQ(backend.getModel(), same.getModel());

  OptionMap no_freeze = smallNetwork();
  no_freeze.set("freeze_hash_tables", false);
  EXPECT_FALSE(OVEXSVMClassifier(kClasses, kInputDim, std::nullopt, no_freeze)
                   .classifier()
                   ->freezeHashTables());
  OptionMap wrong_type = smallNetwork();
  // An unsigned 1 is not converted to a boolean; the constructor refuses it below.
  wrong_type.set("freeze_hash_tables", 1u);

  // The refusals are reached through the base class. A null argument is enough for indexNodes,
  // which reports the operation as unsupported.
  OVEXBackend& b = backend;
  EXPECT_EQ(b.featurizer(), nullptr);
  expectMessages<std::runtime_error>({
      {[&] {
         b.trainBatch({{{"1", "1"}}}, 0.1f);
       },
       notSupportedMessage("train_batch")},
      {[&] {
         b.explain({{"1", "1"}}, std::nullopt);
       },
       notSupportedMessage("explain")},
      {[&] { b.indexNodes(nullptr); }, notSupportedMessage("index_nodes")},
  });
  expectMessages<std::invalid_argument>({
      {[&] {
         OVEXSVMClassifier(kClasses, kInputDim, std::nullopt, wrong_type);
       },
       "Expected parameter 'freeze_hash_tables' to have type boolean."},
  });
}

}  // namespace
}  // namespace velmora::automl::ovex
