// The shared classifier: single-output check, threshold tuning and its use,
// prediction forms and the saved form.

#include <velmora/automl/ovex/BackendNetworks.h>
#include <velmora/automl/python/Classifier.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/Tensor.h>
#include <velmora/core/ops/FullyConnected.h>

#include <gtest/gtest.h>
#include <omp.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <cmath>
#include <sstream>

#include "core/MessageCases.h"
#include "core/python/ScratchModule.h"

namespace velmora::automl::ovex::utils {
namespace {

using tovel::testing::expectMessages;

using python::testing::startInterpreter;

// Goes through real bytes instead of handing the archive straight to fromArchive, so the result is
// built from what was written and shares no objects with the classifier that was saved.
std::shared_ptr<Classifier> reload(const ar::ConstArchivePtr& archive) {
  std::stringstream bytes;
  ar::serialize(archive, bytes);
  return Classifier::fromArchive(*ar::deserialize(bytes));
}

// Batches held in memory, handed out in order.
class MemoryLoader final : public tovel::TensorLoader {
 public:
  // The two lists in `data`, inputs first and labels second, must have the same length, because
  // next() walks both with one index taken from the first.
  explicit MemoryLoader(tovel::LabeledDataset data) : _data(std::move(data)) {}

  // Hands out up to max_batches batches from the current position and moves past them. With 4
  // batches, position 3 and max_batches 100, the end is min(4, 103) = 4, so one batch comes back.
  // After that each call gives nullopt until restart().
  std::optional<tovel::LabeledDataset> next(size_t max_batches) final {
    if (_pos >= _data.first.size()) {
      return std::nullopt;
    }
    size_t end = std::min(_data.first.size(), _pos + max_batches);
    tovel::LabeledDataset out;
    for (; _pos < end; _pos++) {
      out.first.push_back(_data.first[_pos]);
      out.second.push_back(_data.second[_pos]);
    }
    return out;
  }
  // Needs at least one batch left, since the optional is dereferenced unchecked. From a position
  // past the start it gives just the remaining batches, and it leaves the loader at its end.
  tovel::LabeledDataset all() final { return *next(_data.first.size()); }
  void restart() final { _pos = 0; }

 private:
  tovel::LabeledDataset _data;
  size_t _pos = 0;
};

// Each id becomes a row with a single 1.0 at that index, so ids {3} with dim 8 give one row that
// is set at position 3. Every id must be below dim.
tovel::TensorPtr oneHot(const std::vector<uint32_t>& ids, uint32_t dim) {
  std::vector<uint32_t> indices = ids;
  std::vector<float> values(ids.size(), 1.0f);
  return tovel::Tensor::sparseFromRows(std::move(indices), std::move(values),
                                       std::vector<size_t>(ids.size(), 1), dim);
}

// Feature i of 8 has class i % 2; some rows carry a noisy feature 7 of
// class 0 so the best threshold is not trivially 0.5.
std::shared_ptr<MemoryLoader> twoClassData(uint32_t label_dim = 2) {
  // There are 4 batches of 16 rows, each batch starting one feature later. Feature 7 comes up in 8
  // rows, and 3 of them (b = 0, i = 15; b = 1, i = 6; b = 3, i = 12) get label 0 instead of 1. A
  // label_dim of 3 adds a class that no row has.
  tovel::LabeledDataset data;
  for (uint32_t b = 0; b < 4; b++) {
    std::vector<uint32_t> features, labels;
    for (uint32_t i = 0; i < 16; i++) {
      uint32_t feature = (i + b) % 8;
      features.push_back(feature);
      labels.push_back(feature == 7 && i % 3 == 0 ? 0 : feature % 2);
    }
    data.first.push_back({oneHot(features, 8)});
    data.second.push_back({oneHot(labels, label_dim)});
  }
  return std::make_shared<MemoryLoader>(std::move(data));
}

// The 16 is the width of the hidden layer, which PredictionForms expects back as the size of an
// embedding.
tovel::ModelPtr smallModel(uint32_t outputs) {
  return defaultModel(8, 16, outputs, false, false, true, true, false, false);
}

TrainOptions quiet() {
  TrainOptions options;
  options.verbose = false;
  return options;
}

TEST(Classifier, RefusesModelsWithSeveralOutputs) {
  auto input = tovel::Input::make(8);
  auto a = tovel::FullyConnected::make(2, 8, 1.0f, "softmax")->apply(input);
  auto b = tovel::FullyConnected::make(2, 8, 1.0f, "softmax")->apply(input);
  auto model = tovel::Model::make(
      {input}, {a, b},
      {tovel::CategoricalCrossEntropy::make(a, tovel::Input::make(2)),
       tovel::CategoricalCrossEntropy::make(b, tovel::Input::make(2))});
  // The model is built outside the lambda, so only the Classifier constructor can raise the
  // expected exception.
  expectMessages<std::invalid_argument>({
      {[&] { Classifier(model, false); },
       "Classifier utility is intended for single output models."},
  });
}

TEST(Classifier, TunesThresholdOnTwoNeuronOutputs) {
  startInterpreter();
  auto data = twoClassData();

  // Two outputs alone do not set a threshold: without a metric name there is nothing to tune on.
  Classifier untuned(smallModel(2), false);
  untuned.train(data, 1, {}, nullptr, {}, {}, quiet(), 0.01f, nullptr);
  EXPECT_FALSE(untuned.binaryPredictionThreshold());

  // Here a metric is named but the model has three outputs. A threshold decides between two
  // classes, so none may be set.
  Classifier wide(smallModel(3), false);
  wide.train(twoClassData(3), 1, {"categorical_accuracy"}, nullptr, {}, {},
             quiet(), 0.01f, nullptr);
  EXPECT_FALSE(wide.binaryPredictionThreshold());

  // Validation names without validation data tune on the training data.
  Classifier classifier(smallModel(2), false);
  // The untuned run above has already read from this loader, so it goes back to the first batch.
  data->restart();
  auto history =
      classifier
          .train(data, 3, {"categorical_accuracy"}, nullptr,
                 {"categorical_accuracy"}, {}, quiet(), 0.01f, nullptr)
          .cast<py::dict>();
  // The history holds one value per epoch, hence 3, under the metric name with a "train_" prefix.
  auto accuracy = history["train_categorical_accuracy"].cast<py::list>();
  EXPECT_EQ(accuracy.size(), 3u);
  EXPECT_TRUE(py::isinstance<py::float_>(accuracy[0]));
  auto threshold = classifier.binaryPredictionThreshold();
  ASSERT_TRUE(threshold);
  EXPECT_GE(*threshold, 0.001f);
  EXPECT_LE(*threshold, 0.999f);
  // The threshold must be a whole multiple of 0.001: 0.487 gives about 487 steps and passes, while
  // 0.4875 gives about 487.5 and fails. The tolerance covers float rounding in the division.
  float steps = *threshold / 0.001f;
  EXPECT_NEAR(steps, std::round(steps), 1e-3);

  // The same choice whatever the thread count.
  int threads = omp_get_max_threads();
  // The model does not change after training, so tuning again on the same rows must find the
  // threshold that train() stored.
  std::vector<std::optional<float>> tuned;
  for (int n : {1, 4}) {
    omp_set_num_threads(n);
    // Tuning reads from the loader's current position, so without the restart the second round
    // would not see the same rows as the first.
    data->restart();
    tuned.push_back(
        classifier.tuneBinaryPredictionThreshold(data, "categorical_accuracy"));
  }
  // The OpenMP setting holds beyond this test, so the earlier count is put back before the checks.
  omp_set_num_threads(threads);
  EXPECT_EQ(tuned[0], threshold);
  EXPECT_EQ(tuned[1], threshold);

  // Asking for 100 batches uses up all that is left of the 4. "loss" is not a valid metric either,
  // so the expected message also shows that missing data is reported before the metric name is
  // looked at.
  data->next(100);
  expectMessages<std::invalid_argument>({
      {[&] { classifier.tuneBinaryPredictionThreshold(data, "loss"); },
       "No data found for training."},
  });
}

TEST(Classifier, UnknownTuningMetricTrainsNothing) {
  startInterpreter();
  Classifier classifier(smallModel(2), false);
  auto data = twoClassData();
  expectMessages<std::invalid_argument>({
      {[&] {
         classifier.train(data, 1, {"loss"}, nullptr, {}, {}, quiet(), 0.01f,
                          nullptr);
       },
       "'loss' is not a valid metric."},
  });
  // Zero steps show that the metric name is refused before the first batch is trained, not when
  // tuning starts after the last epoch.
  EXPECT_EQ(classifier.model()->trainSteps(), 0u);
  EXPECT_FALSE(classifier.binaryPredictionThreshold());
}

TEST(Classifier, PredictionForms) {
  startInterpreter();
  Classifier classifier(smallModel(2), false);
  tovel::TensorList one = {oneHot({3}, 8)};

  // The fourth argument asks for a single row's result without the batch axis, which is why the
  // array has one dimension.
  auto activations = classifier.predict(one, false, false, true, std::nullopt)
                         .cast<py::array_t<float>>();
  ASSERT_EQ(activations.ndim(), 1);
  float a = activations.at(1);

  // Activation equal to the threshold predicts 1.
  classifier.setBinaryPredictionThreshold(a);
  EXPECT_EQ(
      classifier.predict(one, false, true, true, std::nullopt).cast<uint32_t>(),
      1u);
  // The next float above the activation is the smallest change that must turn the prediction to 0.
  // Together the two cases pin the comparison to `activation >= threshold`.
  classifier.setBinaryPredictionThreshold(std::nextafter(a, 2.0f));
  // Without the single-row flag even one row comes back as an array of ids, not as a plain number.
  auto batch = classifier.predict(one, false, true, false, std::nullopt);
  ASSERT_TRUE(py::isinstance<py::array_t<uint32_t>>(batch));
  EXPECT_EQ(batch.cast<py::array_t<uint32_t>>().at(0), 0u);

  auto top = classifier.predict(one, false, false, true, 2u).cast<py::tuple>();
  EXPECT_EQ(top[0].cast<py::array_t<uint32_t>>().size(), 2);

  // Both ends of the range are tried: 0 is just below the smallest top_k and 3 just above the two
  // classes.
  expectMessages<std::invalid_argument>({
      {[&] { classifier.predict(one, false, false, true, 0u); },
       "top_k must be from 1 to 2 (the number of target classes), got 0."},
      {[&] { classifier.predict(one, false, false, true, 3u); },
       "top_k must be from 1 to 2 (the number of target classes), got 3."},
  });

  auto embedding = classifier.embedding(one).cast<py::array_t<float>>();
  EXPECT_EQ(embedding.ndim(), 1);
  EXPECT_EQ(embedding.size(), 16);
}

TEST(Classifier, SavedForm) {
  startInterpreter();
  Classifier classifier(smallModel(2), true);
  auto saved = classifier.toArchive(false);
  // An unset threshold is left out of the archive altogether, and loading must take the missing
  // key as no threshold.
  EXPECT_FALSE(saved->contains("binary_prediction_threshold"));
  auto loaded = reload(saved);
  EXPECT_FALSE(loaded->binaryPredictionThreshold());
  EXPECT_TRUE(loaded->freezeHashTables());
  // The reloaded model has its own computation objects, so the embedding computation is compared
  // by name, not by pointer.
  EXPECT_EQ(loaded->embeddingComputation()->name(),
            classifier.embeddingComputation()->name());

  classifier.setBinaryPredictionThreshold(0.25f);
  loaded = reload(classifier.toArchive(true));
  EXPECT_EQ(loaded->binaryPredictionThreshold(), 0.25f);

  tovel::TensorList rows = {oneHot({1, 2, 6}, 8)};
  auto before = classifier.predict(rows, false, false, false, std::nullopt)
                    .cast<py::array_t<float>>();
  auto after = loaded->predict(rows, false, false, false, std::nullopt)
                   .cast<py::array_t<float>>();
  ASSERT_EQ(before.size(), after.size());
  // The values are compared exactly, not within a tolerance, because saving and loading must not
  // change a parameter at all.
  for (py::ssize_t i = 0; i < before.size(); i++) {
    EXPECT_EQ(before.data()[i], after.data()[i]);
  }

  // A hand-built archive whose "emb_name" matches no computation of the model. The threshold key
  // may be absent, as shown above, so the unknown name is what has to make loading throw.
  auto map = ar::Map::make();
  map->set("model", classifier.model()->toArchive(false));
  map->set("emb_name", ar::Value<std::string>::make("missing"));
  map->set("freeze_hash_tables", ar::Value<bool>::make(false));
  EXPECT_THROW(reload(map), std::exception);
}

}  // namespace
}  // namespace velmora::automl::ovex::utils
