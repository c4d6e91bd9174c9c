// The sequence-target backend: output layout and greedy decoding (driven by
// output biases), its refusals, learning a generated task, and the saved
// form.

#include <velmora/automl/python/OVEXRecurrentClassifier.h>
#include <velmora/core/ops/FullyConnected.h>

#include <gtest/gtest.h>
#include <omp.h>

#include <limits>
#include <random>
#include <sstream>

#include "core/MessageCases.h"
#include "core/python/ScratchModule.h"
#include "support/LineSource.h"

namespace velmora::automl::ovex {
namespace {

using tovel::testing::expectMessages;

std::shared_ptr<testing::LineSource> lines(std::vector<std::string> rows) {
  return std::make_shared<testing::LineSource>(std::move(rows));
}

TrainOptions quiet() {
  TrainOptions options;
  options.verbose = false;
  return options;
}

// "cat" (categorical) to "seq" (space-separated tokens).
OVEXRecurrentClassifier makeBackend(uint32_t n_classes,
                                    std::optional<uint32_t> max_length,
                                    OptionMap options = {},
                                    UserTemporalRelationships temporal = {}) {
  auto target = std::make_shared<SequenceDataType>(' ', max_length);
  ColumnDataTypes types = {{"cat", std::make_shared<CategoricalDataType>()},
                           {"seq", target}};
  TabularOptions tabular;
  tabular.input_dim = 2000;
  if (!options.contains("embedding_dimension")) {
    options.set("embedding_dimension", 32u);
  }
  return OVEXRecurrentClassifier(types, temporal, "seq", target, n_classes,
                                 tabular, std::nullopt, options);
}

// Output biases that make the given neurons win their blocks, whatever the
// small random weights say.
void forceNeurons(const tovel::ModelPtr& model,
                  const std::vector<uint32_t>& neurons) {
  auto layer =
      std::dynamic_pointer_cast<tovel::FullyConnected>(model->outputs()[0]->op());
  ASSERT_NE(layer, nullptr);
  std::vector<float> biases(model->outputs()[0]->dim(), 0.0f);
  for (uint32_t neuron : neurons) {
    biases[neuron] = 50.0f;
  }
  layer->setBiases(biases.data());
}

std::vector<std::string> decodeBoth(OVEXRecurrentClassifier& backend,
                                    const MapInputBatch& rows) {
  std::vector<std::string> single;
  for (const auto& row : rows) {
    single.push_back(
        backend.predict(row, false, true, std::nullopt).cast<std::string>());
  }
  auto batch = backend.predictBatch(rows, false, true, std::nullopt)
                   .cast<std::vector<std::string>>();
  EXPECT_EQ(batch, single);
  return single;
}

TEST(OVEXRecurrentClassifier, DecodesBlockByBlock) {
  python::testing::startInterpreter();
  // 3 classes, 4 positions: blocks of 4 neurons, the 4th ending a position.
  auto backend = makeBackend(3, 4);
  auto model = backend.getModel();
  EXPECT_EQ(model->outputs()[0]->dim(), 16u);

  // Before any training no token has an id: the first one comes out unseen.
  forceNeurons(model, {1});
  MapInput row = {{"cat", "x"}};
  EXPECT_EQ(decodeBoth(backend, {row}),
            std::vector<std::string>{"[UNSEEN CLASS]"});

  // Fills the vocabulary with a = 0, b = 1, c = 2.
  backend.train(lines({"cat,seq", "x,a b c"}), 0.0001f, 1, {}, nullptr, {}, {},
                quiet(), nullptr, py::dict());
  auto vocab = backend.recurrentFeaturizer()->vocabulary();
  ASSERT_EQ(vocab->size(), 3u);

  struct Case {
    std::vector<uint32_t> neurons;
    std::string decoded;
  };
  std::vector<Case> cases = {
      // a, b, c, then position 3's end marker (neuron 15).
      {{0, 5, 10, 15}, "a b c"},
      // Position 2's end marker is neuron 11.
      {{2, 4, 11}, "c a"},
      // The end marker first gives nothing.
      {{3, 4, 8}, ""},
      // Without an end marker decoding stops after max_length tokens.
      {{1, 5, 9, 13}, "b b b b"},
  };
  for (const auto& c : cases) {
    forceNeurons(model, c.neurons);
    // Whatever the caller put in the target column does not matter.
    MapInputBatch rows = {row, {{"cat", "y"}, {"seq", "c c c"}}};
    EXPECT_EQ(decodeBoth(backend, rows),
              std::vector<std::string>(2, c.decoded));
  }
  EXPECT_TRUE(backend.predictBatch({}, false, true, std::nullopt)
                  .cast<py::list>()
                  .empty());
}

TEST(OVEXRecurrentClassifier, UnseenIdEndsDecodingAndAddsNothing) {
  python::testing::startInterpreter();
  auto backend = makeBackend(3, 4);
  backend.train(lines({"cat,seq", "x,a b"}), 0.0001f, 1, {}, nullptr, {}, {},
                quiet(), nullptr, py::dict());
  auto vocab = backend.recurrentFeaturizer()->vocabulary();
  ASSERT_EQ(vocab->size(), 2u);

  // Id 2 has no token yet; position 1 would say a, position 2 would end.
  forceNeurons(backend.getModel(), {2, 4, 11});
  for (int repeat = 0; repeat < 2; repeat++) {
    EXPECT_EQ(decodeBoth(backend, {{{"cat", "x"}}}),
              std::vector<std::string>{"[UNSEEN CLASS]"});
  }
  EXPECT_EQ(vocab->size(), 2u);
  EXPECT_EQ(backend.recurrentFeaturizer()->vocabulary()->size(), 2u);

  // A known token before it stays.
  forceNeurons(backend.getModel(), {1, 6, 8});
  EXPECT_EQ(decodeBoth(backend, {{{"cat", "x"}}}),
            std::vector<std::string>{"b [UNSEEN CLASS]"});
  EXPECT_EQ(vocab->size(), 2u);
}

TEST(OVEXRecurrentClassifier, TokensThatAreNotUtf8RaiseInPython) {
  python::testing::startInterpreter();
  auto backend = makeBackend(3, 4);
  backend.train(lines({"cat,seq", "x,\xff"}), 0.0001f, 1, {}, nullptr, {}, {},
                quiet(), nullptr, py::dict());
  forceNeurons(backend.getModel(), {0, 7});
  for (bool batch : {false, true}) {
    try {
      if (batch) {
        backend.predictBatch({{{"cat", "x"}}}, false, true, std::nullopt);
      } else {
        backend.predict({{"cat", "x"}}, false, true, std::nullopt);
      }
      ADD_FAILURE() << "decoded bytes that are not UTF-8";
    } catch (py::error_already_set& e) {
      EXPECT_TRUE(e.matches(PyExc_UnicodeDecodeError));
    }
  }
}

TEST(OVEXRecurrentClassifier, Refusals) {
  python::testing::startInterpreter();
  auto backend = makeBackend(3, 4);
  MapInput row = {{"cat", "x"}};
  auto data = lines({"cat,seq", "x,a"});
  const std::string sparse =
      "OVEX cannot use sparse inference when doing recurrent classification.";

  UserTemporalRelationships temporal = {{"cat", {UserTemporalElement("seq")}}};
  expectMessages<std::invalid_argument>({
      {[&] { backend.predict(row, true, true, std::nullopt); }, sparse},
      {[&] { backend.predictBatch({row}, true, true, std::nullopt); }, sparse},
      {[&] { backend.evaluate(data, {}, true, false, py::dict()); }, sparse},
      {[&] { makeBackend(3, 4, {}, temporal); },
       "OVEX does not support temporal tracking when doing recurrent "
       "classification."},
      {[&] { makeBackend(3, std::nullopt); },
       "Parameter max_length must be specified for target sequence."},
      {[&] { backend.verifyCanDistribute(); },
       "OVEX with a sequence target currently does not support distributed "
       "training."},
      {[&] { makeBackend(3, 4, {{"embedding_dimension", 3.0f}}); },
       "Expected parameter 'embedding_dimension' to have type integer."},
      {[&] { makeBackend(3, 4, {{"use_tanh", 1u}}); },
       "Expected parameter 'use_tanh' to have type bool."},
      {[&] { makeBackend(3, 4, {{"freeze_hash_tables", 1u}}); },
       "Expected parameter 'freeze_hash_tables' to have type boolean."},
  });
  expectMessages<std::runtime_error>({
      {[&] { backend.trainBatch({row}, 0.1f); },
       "Method 'train_batch' is not supported for this type of model."},
      {[&] { backend.setModel(backend.getModel()); },
       "Method 'modifying underlying model' is not supported for this type "
       "of model."},
  });
  EXPECT_EQ(backend.featurizer(), nullptr);
  EXPECT_TRUE(backend.freezeHashTables());
  EXPECT_FALSE(
      makeBackend(3, 4, {{"freeze_hash_tables", false}}).freezeHashTables());
  // This road reads no bias options, so the retired one is not refused.
  makeBackend(3, 4, {{"use_bias", true}});
}

// Category i of 20 maps to three tokens of a vocabulary of 10.
std::vector<std::string> mappedRows(size_t rows, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::string> lines = {"cat,seq"};
  for (size_t r = 0; r < rows; r++) {
    uint32_t c = gen() % 20;
    lines.push_back("c" + std::to_string(c) + ",t" + std::to_string(c % 10) +
                    " t" + std::to_string((3 * c + 1) % 10) + " t" +
                    std::to_string((7 * c + c / 10 + 2) % 10));
  }
  return lines;
}

TEST(OVEXRecurrentClassifier, LearnsGeneratedSequencesAndSaves) {
  python::testing::startInterpreter();
  auto backend = makeBackend(10, 4, {{"embedding_dimension", 64u}});
  TrainOptions options = quiet();
  options.batch_size = 64;
  auto history = backend
                     .train(lines(mappedRows(2000, 1)), 0.01f, 5, {},
                            lines(mappedRows(200, 2)), {"categorical_accuracy"},
                            {}, options, nullptr, py::dict())
                     .cast<py::dict>();
  EXPECT_GT(history["val_categorical_accuracy"].cast<std::vector<float>>().back(),
            0.9f);
  auto evaluated = backend
                       .evaluate(lines(mappedRows(200, 3)),
                                 {"categorical_accuracy"}, false, false,
                                 py::dict())
                       .cast<py::dict>();
  EXPECT_GT(
      evaluated["val_categorical_accuracy"].cast<std::vector<float>>().back(),
      0.9f);

  auto test = mappedRows(101, 4);
  MapInputBatch rows;
  std::vector<std::string> expected;
  for (size_t i = 1; i < test.size(); i++) {
    auto comma = test[i].find(',');
    rows.push_back({{"cat", test[i].substr(0, comma)}});
    expected.push_back(test[i].substr(comma + 1));
  }
  auto decoded = decodeBoth(backend, rows);
  size_t exact = 0;
  for (size_t i = 0; i < rows.size(); i++) {
    exact += decoded[i] == expected[i];
  }
  EXPECT_GE(exact, rows.size() * 9 / 10);
  EXPECT_EQ(backend.recurrentFeaturizer()->vocabulary()->size(), 10u);

  // The thread count does not change a prediction.
  auto decodeBatch = [&](OVEXRecurrentClassifier& b) {
    return b.predictBatch(rows, false, true, std::nullopt)
        .cast<std::vector<std::string>>();
  };
  int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  auto one_thread = decodeBatch(backend);
  omp_set_num_threads(4);
  auto four_threads = decodeBatch(backend);
  omp_set_num_threads(threads);
  EXPECT_EQ(one_thread, decoded);
  EXPECT_EQ(four_threads, decoded);

  for (bool with_optimizer : {false, true}) {
    auto archive = backend.toArchive(with_optimizer);
    EXPECT_EQ(archive->getAs<std::string>("type"), "ovex_recurrent");
    EXPECT_EQ(archive->getAs<uint64_t>("max_length"), 4u);
    std::stringstream bytes;
    ar::serialize(archive, bytes);
    OVEXRecurrentClassifier loaded(*ar::deserialize(bytes));
    EXPECT_EQ(loaded.targetName(), "seq");
    EXPECT_EQ(loaded.target()->delimiter, ' ');
    EXPECT_EQ(loaded.target()->max_length, 4u);
    EXPECT_TRUE(loaded.freezeHashTables());
    EXPECT_EQ(decodeBatch(loaded), decoded);

    // Bit for bit: the activations of the second step.
    MapInputBatch prefixes = rows;
    for (auto& row : prefixes) {
      row["seq"] = "t1";
    }
    auto features =
        backend.recurrentFeaturizer()->featurizeInputBatch(prefixes);
    auto before = backend.getModel()->forward(features, false).at(0);
    auto after = loaded.getModel()->forward(features, false).at(0);
    for (size_t i = 0; i < rows.size(); i++) {
      const auto& a = before->getVector(i);
      const auto& b = after->getVector(i);
      ASSERT_EQ(a.len, b.len);
      for (uint32_t n = 0; n < a.len; n++) {
        ASSERT_EQ(a.activations[n], b.activations[n]);
      }
    }
  }
}

TEST(OVEXRecurrentClassifier, ArchiveRefusals) {
  python::testing::startInterpreter();
  auto backend = makeBackend(3, 4);
  auto withMaxLength = [&](uint64_t max_length) {
    auto saved = backend.toArchive(false);
    auto copy = ar::Map::make();
    for (const auto& [key, value] : saved->map()) {
      if (key != "max_length") {
        copy->set(key, value);
      }
    }
    copy->set("max_length", ar::value(max_length));
    std::stringstream bytes;
    ar::serialize(copy, bytes);
    OVEXRecurrentClassifier loaded(*ar::deserialize(bytes));
  };
  withMaxLength(4);
  expectMessages<std::invalid_argument>({
      {[&] { withMaxLength(0); }, "Sequence max_length cannot be 0."},
      // 2^32 would read as 0, 2^32 + 4 as 4.
      {[&] { withMaxLength(uint64_t{1} << 32); },
       "Sequence max_length cannot be above 4294967295."},
      {[&] { withMaxLength((uint64_t{1} << 32) + 4); },
       "Sequence max_length cannot be above 4294967295."},
      // The model's 16 outputs hold 4 positions, not 5.
      {[&] { withMaxLength(5); },
       "The saved model's output does not match max_length 5 and the target "
       "vocabulary."},
  });
}

}  // namespace
}  // namespace velmora::automl::ovex
