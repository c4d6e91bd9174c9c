// The front object: construction over the backend choice, forwarding,
// telemetry reports, temporal trackers, parameters, migration, and a whole
// model's life from training to loading.

#include <velmora/automl/ovex/ConfigFile.h>
#include <velmora/automl/python/OVEXClassifier.h>
#include <velmora/telemetry/TelemetryClient.h>
#include <velmora/utils/Random.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "automl/python/OVEXTesting.h"
#include "core/MessageCases.h"
#include "support/MetricsText.h"
#include "support/ThreadCount.h"

namespace velmora::automl::ovex {
namespace {

using namespace testing;
using tovel::testing::expectMessages;
using velmora::testing::sampleValue;

OVEX frontWithOptions(const OptionMap& options, uint32_t n_classes = 4) {
  return OVEX(tableTypes(), {}, "label", n_classes, false, "d", 0, ',',
              std::nullopt, options);
}

TEST_F(OVEXFront, FeatureHashRangeFromOptions) {
  struct Case {
    OptionMap options;
    uint32_t input_dim;
  };
  for (const auto& c : std::vector<Case>{
           {{{"input_dim", 5000u}, {"fhr", 7000u}}, 7000},
           {{{"fhr", 7000u}}, 7000},
           {{{"input_dim", 5000u}}, 5000},
           {{}, 100000},
       }) {
    auto options = c.options;
    options.set("embedding_dimension", 4u);
    EXPECT_EQ(frontWithOptions(options).modelDims(),
              (std::vector<uint32_t>{c.input_dim, 4, 4}));
  }
  // The default network: embedding 512 over the default hash range.
  EXPECT_EQ(frontWithOptions({}, 10).modelDims(),
            (std::vector<uint32_t>{100000, 512, 10}));
  EXPECT_EQ(
      frontWithOptions({{"embedding_dimension", 8u}, {"normalize_embeddings",
                                                      true}})
          .modelDims(),
      (std::vector<uint32_t>{100000, 8, 8, 4}));
}

TEST_F(OVEXFront, ConstructionRefusals) {
  auto one_neighbors = tableTypes();
  one_neighbors["neighbors"] = std::make_shared<NeighborsDataType>();

  expectMessages<std::invalid_argument>({
      {[] { frontWithOptions({{"input_dim", 5000.0f}}); },
       "Expected parameter 'input_dim' to have type integer."},
      {[] { frontWithOptions({{"fhr", true}}); },
       "Expected parameter 'fhr' to have type integer."},
      // A numerical target, which needs no graph, still fails the count.
      {[&] {
         OVEX(one_neighbors, {}, "amount", std::nullopt, false, "d", 0, ',',
              std::nullopt, {});
       },
       "Expected either 1 of both neighbor and node id data types (for a "
       "graph learning problem) or 0 of both (for a non-graph learning "
       "problem). Instead, found 1 neighbor data types and 0 node id data "
       "types."},
      {[] {
         OVEX(tableTypes(), {}, "missing", 4, false, "d", 0, ',', std::nullopt,
              {});
       },
       "Target column provided was not found in data_types."},
      {[] {
         OVEX(tableTypes(), {}, "label", std::nullopt, false, "d", 0, ',',
              std::nullopt, {});
       },
       "The number of target classes must be specified for categorical "
       "data."},
      {[] { OVEX("CSV", 2, 10, std::nullopt, {}); },
       "File format CSV is not supported."},
      {[] { OVEX(nullptr); }, "OVEX needs a backend."},
  });
}

TEST_F(OVEXFront, UnsupportedOperationsNameTheMethod) {
  auto front = classificationFront();
  MapInputBatch rows = {{{"text", "key1"}}};
  expectMessages<std::runtime_error>({
      {[&] { front->scoreBatch(rows, {{Label(1u)}}, std::nullopt); },
       "Method 'scoring' is not supported for this type of model."},
      {[&] { front->forget(Label(1u)); },
       "Method 'forget' is not supported for this type of model."},
      {[&] { front->predictHashes(rows[0], false, false, std::nullopt); },
       "Method 'predict_hashes' is not supported for this type of model."},
      {[&] { front->getIndex(); },
       "Method 'get_index' is not supported for this type of model."},
  });
}

// The process's telemetry client reports into a registry of the test's own,
// without a server, and is emptied again afterwards.
class OVEXTelemetry : public OVEXFront {
 protected:
  void SetUp() override {
    OVEXFront::SetUp();
    _registry = std::make_shared<telemetry::Registry>();
    telemetry::client = telemetry::TelemetryClient(nullptr, _registry);
  }
  void TearDown() override {
    telemetry::client = telemetry::TelemetryClient();
    OVEXFront::TearDown();
  }

  double value(const std::string& family, const std::string& which) const {
    return sampleValue(_registry->exposition(),
                       "velmora_ovex_" + family + "_duration_seconds_" + which +
                           "{");
  }

 private:
  std::shared_ptr<telemetry::Registry> _registry;
};

TEST_F(OVEXTelemetry, PredictBatchCountsEverySample) {
  auto front = classificationFront();
  MapInputBatch rows(
      32, MapInput{{"text", "f1 key2"}, {"colour", "c2"}, {"amount", "21"}});
  front->predictBatch(rows, false, true, std::nullopt);
  EXPECT_EQ(value("batch_prediction", "count"), 32);

  // top_k 0 fails inside the backend: nothing is reported.
  EXPECT_THROW(front->predictBatch(rows, false, false, 0u),
               std::invalid_argument);
  EXPECT_EQ(value("batch_prediction", "count"), 32);
}

TEST_F(OVEXTelemetry, ExactDurationsOnlyForCallsThatReturn) {
  auto backend = std::make_unique<ScriptedBackend>();
  auto* scripted = backend.get();
  OVEX front(std::move(backend));
  scripted->delay = std::chrono::microseconds(200);

  // Under a millisecond, yet not reported as 0 s.
  front.predict({}, false, true, std::nullopt);
  EXPECT_EQ(value("prediction", "count"), 1);
  EXPECT_GE(value("prediction", "sum"), 0.0002);
  front.trainBatch({}, 0.1f);
  front.train(nullptr, 0.1f, 1, {}, nullptr, {}, {}, {}, nullptr, py::dict());
  EXPECT_EQ(value("training", "count"), 2);
  EXPECT_GE(value("training", "sum"), 0.0004);
  front.evaluate(nullptr, {}, false, false, py::dict());
  EXPECT_EQ(value("evaluation", "count"), 1);
  front.predictBatch({{}, {}, {}}, false, true, std::nullopt);
  EXPECT_EQ(value("batch_prediction", "count"), 3);
  EXPECT_GE(value("batch_prediction", "sum"), 3 * 0.0002);

  scripted->fail = true;
  EXPECT_THROW(front.predict({}, false, true, std::nullopt),
               std::runtime_error);
  EXPECT_THROW(front.trainBatch({}, 0.1f), std::runtime_error);
  EXPECT_THROW(front.train(nullptr, 0.1f, 1, {}, nullptr, {}, {}, {}, nullptr,
                           py::dict()),
               std::runtime_error);
  EXPECT_THROW(front.evaluate(nullptr, {}, false, false, py::dict()),
               std::runtime_error);
  EXPECT_THROW(front.predictBatch({{}}, false, true, std::nullopt),
               std::runtime_error);
  EXPECT_THROW(front.scoreBatch({{}}, {{}}, std::nullopt), std::runtime_error);
  EXPECT_THROW(front.explain({}, std::nullopt), std::runtime_error);
  EXPECT_EQ(value("prediction", "count"), 1);
  EXPECT_EQ(value("training", "count"), 2);
  EXPECT_EQ(value("evaluation", "count"), 1);
  EXPECT_EQ(value("batch_prediction", "count"), 3);
  EXPECT_EQ(value("explanation", "count"), 0);
}

TEST_F(OVEXFront, TemporalTrackersWithoutAFeaturizerDoNothing) {
  OVEX front(std::make_unique<ScriptedBackend>());
  front.index({{"text", "a"}});
  front.indexBatch({{{"text", "a"}}});
  front.resetTemporalTrackers();
  EXPECT_FALSE(front.isV1());
}

TEST_F(OVEXFront, ParametersRoundTrip) {
  auto front = classificationFront({{"embedding_dimension", 4u}});
  auto params = front->getParameters();
  ASSERT_EQ(static_cast<uint64_t>(params.size()),
            front->getModel()->numParams());

  py::array_t<float> changed(params.size());
  for (py::ssize_t i = 0; i < params.size(); i++) {
    changed.mutable_data()[i] = static_cast<float>(i % 7) * 0.25f;
  }
  front->setParameters(changed);
  auto read = front->getParameters();
  for (py::ssize_t i = 0; i < params.size(); i++) {
    ASSERT_EQ(read.data()[i], changed.data()[i]) << i;
  }
}

// A first-generation MACH backend that converts into a scripted backend, or
// refuses to.
class FirstGenerationBackend final : public ScriptedBackend {
 public:
  bool isFirstGenerationMach() const final { return true; }
  OVEXBackendPtr toSecondGeneration() final {
    if (refuse) {
      throw std::invalid_argument("cannot convert");
    }
    auto converted = std::make_unique<ScriptedBackend>();
    converted->type = "converted";
    return converted;
  }
  bool refuse = false;
};

TEST_F(OVEXFront, MigrationReplacesOnlyFirstGenerationMach) {
  auto backend = std::make_unique<FirstGenerationBackend>();
  auto* first = backend.get();
  OVEX front(std::move(backend));
  EXPECT_TRUE(front.isV1());

  first->refuse = true;
  EXPECT_THROW(front.migrateToV2(), std::invalid_argument);
  EXPECT_EQ(&front.backend(), first);
  EXPECT_TRUE(front.isV1());

  first->refuse = false;
  front.migrateToV2();
  EXPECT_FALSE(front.isV1());
  EXPECT_EQ(front.backend().toArchive(false)->getAs<std::string>("type"),
            "converted");

  // Any other backend stays.
  auto classifier = classificationFront({{"embedding_dimension", 4u}});
  auto* before = &classifier->backend();
  classifier->migrateToV2();
  EXPECT_EQ(&classifier->backend(), before);
}

float lastValue(const py::object& history, const std::string& metric) {
  auto values =
      history.cast<py::dict>()[metric.c_str()].cast<std::vector<float>>();
  EXPECT_FALSE(values.empty()) << metric;
  return values.empty() ? 0.0f : values.back();
}

// Text, categorical and numerical columns, four classes: train, evaluate,
// predict, save and load; cold start on the text column alone.
TEST_F(OVEXFront, EndToEndOnGeneratedTable) {
  auto front = classificationFront();
  auto train = tableSource("e2e-train.csv", 3000, 11);
  auto valid = tableSource("e2e-valid.csv", 500, 12);

  auto history = front->train(train, 0.01f, 3, {"categorical_accuracy"}, valid,
                              {"categorical_accuracy"}, {}, quietOptions(),
                              nullptr, py::dict());
  EXPECT_GE(lastValue(history, "val_categorical_accuracy"), 0.9f);
  EXPECT_EQ(
      history.cast<py::dict>()["train_categorical_accuracy"].cast<py::list>()
          .size(),
      3u);

  // Cold start needs a model of one text column and its target.
  expectMessages<std::invalid_argument>({
      {[&] {
         front->coldstart(train, {"text"}, {}, std::nullopt, 0.01f, 1, {},
                          nullptr, {}, {}, quietOptions(), nullptr, py::dict());
       },
       "Cold start is not supported for this model."},
  });
  ColumnDataTypes text_only = {
      {"text", std::make_shared<TextDataType>()},
      {"label", std::make_shared<CategoricalDataType>()}};
  OVEX text_front(text_only, {}, "label", 4, false, "d", 0, ',', std::nullopt,
                  {{"embedding_dimension", 32u}, {"input_dim", 5000u}});
  auto cold = text_front.coldstart(train, {"text"}, {}, std::nullopt, 0.01f, 3,
                                   {}, valid, {"categorical_accuracy"}, {},
                                   quietOptions(), nullptr, py::dict());
  EXPECT_GE(lastValue(cold, "val_categorical_accuracy"), 0.85f);

  auto evaluation = front->evaluate(valid, {"categorical_accuracy"}, false,
                                    false, py::dict());
  EXPECT_GE(lastValue(evaluation, "val_categorical_accuracy"), 0.85f);

  MapInput row = {{"text", "f3 f9 key2"}, {"colour", "c2"}, {"amount", "25"}};
  auto id = front->predict(row, false, true, std::nullopt).cast<uint32_t>();
  EXPECT_EQ(front->className(id), "blue");

  auto path = pathOf("e2e.model");
  front->save(path);
  auto loaded = OVEX::load(path);
  MapInputBatch rows = {row,
                        {{"text", "key0"}, {"colour", "c0"}, {"amount", "3"}},
                        {{"text", "f1 key3"}, {"colour", "c1"}, {"amount", ""}}};
  auto before = front->predictBatch(rows, false, false, std::nullopt)
                    .cast<py::array_t<float>>();
  auto after = loaded->predictBatch(rows, false, false, std::nullopt)
                   .cast<py::array_t<float>>();
  ASSERT_EQ(before.size(), after.size());
  for (py::ssize_t i = 0; i < before.size(); i++) {
    EXPECT_EQ(before.data()[i], after.data()[i]) << i;
  }
  EXPECT_EQ(loaded->className(id), "blue");
}

// A network from a configuration file, its output layer sparse with an
// explicit sampling object, trains through the classification backend.
// Three of the four neurons are active: with only one beside the label, the
// tables' buckets (or the top-up's start, taken from the input's first hash)
// give the samples of a class the same other neuron nearly every time, the
// remaining two are almost never pushed down for that class, and the dense
// validation drifts towards them epoch after epoch (0.93, 0.85, 0.76 for some
// seeds, at every thread count).
TEST_F(OVEXFront, ConfiguredNetworkTrainsThroughTheClassifier) {
  auto config = nlohmann::json::parse(R"({
    "inputs": ["x"],
    "nodes": [
      {"name": "hidden", "type": "embedding", "dim": 32,
       "activation": "relu", "predecessor": "x"},
      {"name": "out", "type": "fully_connected",
       "dim": {"param_name": "output_dim"}, "sparsity": 0.75,
       "activation": "softmax", "predecessor": "hidden",
       "sampling_config": {"num_tables": 8, "hashes_per_table": 2,
                           "range_pow": 6, "binsize": 8,
                           "reservoir_size": 16, "permutations": 2}}
    ],
    "output": "out",
    "loss": "CategoricalCrossEntropyLoss"
  })");
  auto path = pathOf("network.config");
  saveJsonFile(config.dump(), path);

  auto train = tableSource("config-train.csv", 3000, 21);
  auto valid = tableSource("config-valid.csv", 500, 22);
  // The same seed trains the same model on any team: class ids, weights,
  // hashes and shuffles do not depend on how rows were scheduled.
  auto accuracies = [&](int threads) {
    velmora::testing::ThreadCount team(threads);
    setSeed(85);
    // No option is read beside the configuration: this one would fail.
    auto front = classificationFront({{"use_bias", false}}, 4, path);
    EXPECT_EQ(front->modelDims(), (std::vector<uint32_t>{5000, 32, 4}));
    auto history = front->train(train, 0.01f, 3, {}, valid,
                                {"categorical_accuracy"}, {}, quietOptions(),
                                nullptr, py::dict());
    return history.cast<py::dict>()["val_categorical_accuracy"]
        .cast<std::vector<float>>();
  };
  const auto one = accuracies(1);
  ASSERT_EQ(one.size(), 3u);
  // Chance is 0.25; over seeds 1 to 40 it ended at 0.938 or above.
  EXPECT_GE(one.back(), 0.9f);
  for (int threads : {2, 3, 4, 7, 15}) {
    EXPECT_EQ(accuracies(threads), one) << threads << " threads";
  }
}

}  // namespace
}  // namespace velmora::automl::ovex
