// The regression backend: bins and their centres, the labels a value trains,
// its refusals, learning y = 2x + 1, and the saved form.

#include <velmora/automl/python/OVEXRegression.h>
#include <velmora/core/ops/FullyConnected.h>

#include <gtest/gtest.h>
#include <omp.h>
#include <pybind11/numpy.h>

#include <cmath>
#include <random>
#include <sstream>

#include "core/MessageCases.h"
#include "core/python/ScratchModule.h"
#include "support/LineSource.h"

namespace velmora::automl::ovex {
namespace {

using tovel::testing::expectMessages;

// Builds small regression backends over a chosen target range and checks what they decode, label,
// refuse and reload. makeBackend supplies the construction arguments, and predictAll turns a batch
// prediction into a plain vector that can be compared exactly. Each test starts the interpreter
// before it creates a backend, because predictions come back as Python objects. The last test
// trains on rows from linearRows, then uses one prediction vector as the reference for single
// calls, other thread counts and reloaded copies.
OVEXRegression makeBackend(std::pair<double, double> range,
                           std::optional<uint32_t> n_bins,
                           OptionMap options = {}) {
  auto target = std::make_shared<NumericalDataType>(range);
  ColumnDataTypes types = {
      {"x", std::make_shared<NumericalDataType>(std::make_pair(0.0, 10.0), "s")},
      {"y", target}};
  TabularOptions tabular;
  tabular.input_dim = 2000;
  // Fills in a width when the caller gave none, so the 64 passed by LearnsALineAndSaves is kept.
  if (!options.contains("embedding_dimension")) {
    options.set("embedding_dimension", 32u);
  }
  return OVEXRegression(types, {}, "y", target, n_bins, tabular, std::nullopt,
                        options);
}

std::vector<float> predictAll(OVEXRegression& backend,
                              const MapInputBatch& rows) {
  auto array = backend.predictBatch(rows, false, false, std::nullopt)
                   .cast<py::array_t<float>>();
  EXPECT_EQ(array.ndim(), 1);
  EXPECT_EQ(array.shape(0), static_cast<py::ssize_t>(rows.size()));
  return {array.data(), array.data() + array.size()};
}

TEST(OVEXRegression, BinCentres) {
  python::testing::startInterpreter();
  // 100 bins by default.
  auto backend = makeBackend({0.0, 10.0}, std::nullopt);
  auto model = backend.getModel();
  ASSERT_EQ(model->outputs()[0]->dim(), 100u);
  auto layer =
      std::dynamic_pointer_cast<tovel::FullyConnected>(model->outputs()[0]->op());
  ASSERT_NE(layer, nullptr);

  MapInput row = {{"x", "3"}};
  // The range 0 to 10 over 100 bins gives a width of 0.1, so bin 10 spans 1.0 to 1.1 and decodes
  // to 1.05.
  for (auto [bin, centre] : std::vector<std::pair<uint32_t, float>>{
           {0, 0.05f}, {10, 1.05f}, {99, 9.95f}}) {
    std::vector<float> biases(100, 0.0f);
    // A bias of 50 on one output outweighs what the untrained weights add for this row, so that
    // bin wins. The vector is rebuilt for each case, which clears the bias of the previous one.
    biases[bin] = 50.0f;
    layer->setBiases(biases.data());
    // top_k and return_predicted_class change nothing.
    auto value =
        backend.predict(row, false, false, 5u).cast<double>();
    EXPECT_FLOAT_EQ(value, centre);
    EXPECT_EQ(value, static_cast<double>(backend.binning()->unbin(bin)));
    EXPECT_EQ(predictAll(backend, {row, row}),
              std::vector<float>(2, static_cast<float>(value)));
  }
}

TEST(OVEXRegression, ValuesTrainNeighbouringBins) {
  python::testing::startInterpreter();
  // first is the lowest bin labelled and count the length of the run. 1.05 falls in bin 10 and
  // trains 8 to 12; 0.15 falls in bin 1, whose run would begin at -1 and is cut to 0 to 3; 12.5
  // counts as the last bin, 99, and trains 97 to 99.
  struct Case {
    std::string value;
    uint32_t first;
    uint32_t count;
  };
  // Bin width 0.1; up to two bins on either side, clipped at the ends.
  std::vector<Case> cases = {
      {"10", 97, 3}, {"12.5", 97, 3}, {"1.05", 8, 5},
      {"0", 0, 3},   {"-4", 0, 3},    {"0.15", 0, 4},
  };
  auto backend = makeBackend({0.0, 10.0}, 100);
  MapInputBatch rows;
  for (const auto& c : cases) {
    rows.push_back({{"x", "1"}, {"y", c.value}});
  }
  auto [inputs, labels] =
      backend.tabularFeaturizer()->featurizeTrainingBatch(rows);
  for (size_t i = 0; i < cases.size(); i++) {
    const auto& label = labels.at(0)->getVector(i);
    ASSERT_EQ(label.len, cases[i].count) << cases[i].value;
    for (uint32_t k = 0; k < label.len; k++) {
      // Labels are in ascending bin order without gaps. With five of them each carries 0.2, with
      // four 0.25, so a row's labels sum to 1.
      EXPECT_EQ(label.active_neurons[k], cases[i].first + k);
      // Softmax output: the labels share one unit.
      EXPECT_FLOAT_EQ(label.activations[k], 1.0f / cases[i].count);
    }
  }
}

TEST(OVEXRegression, Refusals) {
  python::testing::startInterpreter();
  auto backend = makeBackend({0.0, 10.0}, 100);
  MapInput row = {{"x", "1"}};
  // The range is checked during construction, with or without a bin count. 32-bit floats just
  // above 1 are about 1.2e-7 apart, so 1 + 1e-12 rounds back to 1.
  expectMessages<std::invalid_argument>({
      {[&] { makeBackend({5.0, 5.0}, 100); },
       "min must be < max in RegressionBinning."},
      {[&] { makeBackend({6.0, 5.0}, std::nullopt); },
       "min must be < max in RegressionBinning."},
      // Equal once narrowed to 32-bit floats.
      {[&] { makeBackend({1.0, 1.0 + 1e-12}, 100); },
       "min must be < max in RegressionBinning."},
      {[&] { makeBackend({0.0, 10.0}, 100, {{"use_bias", false}}); },
       "Option 'use_bias' has been depreciated. Please use 'hidden_bias' or "
       "'output_bias'."},
  });
  auto message = [](const std::string& name) {
    return "Method '" + name + "' is not supported for this type of model.";
  };
  expectMessages<std::runtime_error>({
      {[&] { backend.forget(Label(1u)); }, message("forget")},
      {[&] { backend.trainBatch({row}, 0.1f); }, message("train_batch")},
      {[&] { backend.setModel(backend.getModel()); },
       message("modifying underlying model")},
      {[&] { backend.verifyCanDistribute(); }, message("train_distributed")},
      {[&] { backend.explain(row, std::nullopt); }, message("explain")},
      {[&] { backend.embeddingRepresentation({row}); }, message("embedding")},
  });
  // Null here, although tabularFeaturizer() returns the one that ValuesTrainNeighbouringBins uses.
  EXPECT_EQ(backend.featurizer(), nullptr);
}

// y = 2x + 1 for x in [0, 10].
std::vector<std::string> linearRows(size_t rows, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> x(0.0, 10.0);
  std::vector<std::string> lines = {"x,y"};
  for (size_t r = 0; r < rows; r++) {
    double v = x(gen);
    // std::to_string keeps six decimals, so the written y strays from the line by about a
    // millionth, far less than a bin width.
    lines.push_back(std::to_string(v) + "," + std::to_string(2 * v + 1));
  }
  return lines;
}

TEST(OVEXRegression, LearnsALineAndSaves) {
  python::testing::startInterpreter();
  // Bins 0.22 wide.
  auto backend = makeBackend({0.0, 22.0}, 100, {{"embedding_dimension", 64u}});
  TrainOptions options;
  options.verbose = false;
  options.batch_size = 64;
  // Targets run from 1 to 21, inside the 0 to 22 range, so none is clamped to an end bin. Seeds 1,
  // 2 and 3 keep the training, evaluation and prediction rows apart.
  backend.train(std::make_shared<testing::LineSource>(linearRows(4000, 1)),
                0.01f, 5, {}, nullptr, {}, {}, options, nullptr, py::dict());
  auto evaluated =
      backend
          .evaluate(std::make_shared<testing::LineSource>(linearRows(200, 2)),
                    {"categorical_accuracy"}, false, false, py::dict())
          .cast<py::dict>();
  EXPECT_EQ(evaluated["val_categorical_accuracy"].cast<std::vector<float>>().size(),
            1u);

  auto test = linearRows(300, 3);
  MapInputBatch rows;
  std::vector<double> truth;
  for (size_t i = 1; i < test.size(); i++) {
    auto comma = test[i].find(',');
    rows.push_back({{"x", test[i].substr(0, comma)}});
    truth.push_back(std::stod(test[i].substr(comma + 1)));
  }
  auto predicted = predictAll(backend, rows);
  double error = 0;
  for (size_t i = 0; i < rows.size(); i++) {
    error += std::abs(predicted[i] - truth[i]);
  }
  // The mean error must stay below 0.66, three bins. Decoding to a centre costs up to 0.11 by
  // itself, even when the right bin wins.
  EXPECT_LT(error / rows.size(), 3 * 0.22);
  for (size_t i = 0; i < 10; i++) {
    EXPECT_EQ(backend.predict(rows[i], false, true, std::nullopt).cast<double>(),
              static_cast<double>(predicted[i]));
  }

  // The thread count does not change a prediction.
  int threads = omp_get_max_threads();
  // The setting would outlast this test, so the earlier count is put back before the comparisons.
  omp_set_num_threads(1);
  auto one_thread = predictAll(backend, rows);
  omp_set_num_threads(4);
  auto four_threads = predictAll(backend, rows);
  omp_set_num_threads(threads);
  EXPECT_EQ(one_thread, predicted);
  EXPECT_EQ(four_threads, predicted);

  for (bool with_optimizer : {false, true}) {
    auto archive = backend.toArchive(with_optimizer);
    EXPECT_EQ(archive->getAs<std::string>("type"), "ovex_regression");
    EXPECT_EQ(archive->get("regression_binning")->getAs<uint64_t>("num_bins"),
              100u);
    std::stringstream bytes;
    ar::serialize(archive, bytes);
    OVEXRegression loaded(*ar::deserialize(bytes));
    EXPECT_EQ(predictAll(loaded, rows), predicted);
    // Its binning is its own, equal to the saved one.
    EXPECT_NE(loaded.binning(), backend.binning());
    // Bin 37 decodes to about 37.5 * 0.22 = 8.25 in both.
    EXPECT_EQ(loaded.binning()->unbin(37), backend.binning()->unbin(37));
  }
}

}  // namespace
}  // namespace velmora::automl::ovex
