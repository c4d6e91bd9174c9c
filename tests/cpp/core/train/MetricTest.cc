/*
 * Tests the metrics at three levels: single metrics recording hand-made vectors, metrics built
 * from their names for a model, and lists that record whole batches and keep a history. Most tests
 * put output and label tensors straight into Input computations, so no network has to run; a
 * metric then reads sample i from both when record(i) is called. Values accumulate over the
 * recorded samples until reset. Expected values are worked out by hand from hits and totals, or
 * counted again one sample at a time for the threaded case.
 */
#include "core/MessageCases.h"
#include "core/train/TrainingFixtures.h"

#include <velmora/core/Input.h>
#include <velmora/core/sampling/MachIndex.h>
#include <velmora/core/train/Metric.h>
#include <velmora/core/train/MetricList.h>

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <stdexcept>

namespace velmora::tovel::metrics {
namespace {

using testing::expectMessages;
using testing::MessageCases;

// Wraps the vectors as one batch in a computation, in place of a forward pass. Sample i of the
// metrics is vectors[i], and dim must cover every id used in them.
ComputationPtr holding(uint32_t dim, std::vector<TovelVector> vectors) {
  auto computation = Input::make(dim);
  computation->tensor() =
      Tensor::fromBatch(TovelBatch(std::move(vectors)), dim);
  return computation;
}

TovelVector dense(std::vector<float> values) {
  return TovelVector::makeDenseVector(values);
}
TovelVector sparse(std::vector<uint32_t> ids, std::vector<float> values) {
  return TovelVector::makeSparseVector(ids, values);
}

// A loss whose per-sample values are given, failing on one chosen sample.
class FixedLoss final : public Loss {
 public:
  FixedLoss(std::vector<float> values, ComputationPtr out, ComputationPtr lab)
      : _values(std::move(values)),
        _out(std::move(out)),
        _lab(std::move(lab)) {}
  void gradients(uint32_t, uint32_t) const final {}
  // Sample i gets the value at i modulo the number of values, so {0.25, 0.5} alternates over a
  // batch of any size. The list must not be empty, or the modulo divides by zero. The failure is
  // checked first, so the chosen sample never yields a value.
  float loss(uint32_t i) const final {
    if (throw_at && *throw_at == i) {
      throw std::runtime_error("no loss for this sample");
    }
    return _values[i % _values.size()];
  }
  ComputationList outputsUsed() const final { return {_out}; }
  ComputationList labels() const final { return {_lab}; }
  ar::ConstArchivePtr toArchive() const final { return nullptr; }
  // Unset means that no sample fails. It is public so that a test can set it after construction.
  std::optional<uint32_t> throw_at;

 private:
  std::vector<float> _values;
  ComputationPtr _out, _lab;
};

void recordAll(Metric& metric, uint32_t samples) {
  for (uint32_t i = 0; i < samples; i++) metric.record(i);
}

// The accuracy, precision and recall ratios start at 0, but the loss and the F-measure start as
// NaN, so a caller that compares values before any sample must expect both.
TEST(Metrics, ValuesBeforeAnySampleAndWorstValues) {
  auto out = holding(2, {dense({0.1f, 0.9f})});
  auto lab = holding(2, {dense({0.0f, 1.0f})});
  LossMetric loss(std::make_shared<FixedLoss>(std::vector<float>{1}, out, lab));
  CategoricalAccuracy accuracy(out, lab);
  PrecisionAtK precision(out, lab, 1);
  RecallAtK recall(out, lab, 1);
  FMeasure f(out, lab, 0.5f);
  EXPECT_TRUE(std::isnan(loss.value()));
  EXPECT_TRUE(std::isnan(f.value()));
  EXPECT_EQ(accuracy.value(), 0.0f);
  EXPECT_EQ(precision.value(), 0.0f);
  EXPECT_EQ(recall.value(), 0.0f);
  // The worst loss is the largest finite float, since a lower loss is better; for the F-measure,
  // where higher is better, it is 0.
  EXPECT_EQ(loss.worstValue(), 3.4028235e38f);
  EXPECT_TRUE(loss.betterThan(0.1f, 0.2f));
  EXPECT_TRUE(accuracy.betterThan(0.2f, 0.1f));
  EXPECT_EQ(f.worstValue(), 0.0f);
}

TEST(Metrics, RecordOverDenseAndSparseVectors) {
  // Sample 0: a tie between positions 1 and 2 predicts id 1.
  // Sample 1: a sparse output of three entries, two of them labels.
  // Sample 2: no positive label at all (a zero and a negative one).
  auto out =
      holding(8, {sparse({0, 1, 2}, {0.2f, 0.5f, 0.5f}),
                  sparse({7, 3, 5}, {0.9f, 0.8f, 0.1f}), sparse({4}, {0.3f})});
  auto lab = holding(8, {sparse({1}, {1.0f}), sparse({3, 5, 6}, {1, 1, 1}),
                         sparse({4, 6}, {0.0f, -1.0f})});

  // Sample 0 predicts 1, its label. Sample 1 predicts 7, which is not among 3, 5 and 6. Sample 2
  // predicts 4, which is listed as a label but with value 0, so it does not count: one hit in
  // three.
  CategoricalAccuracy accuracy(out, lab);
  recordAll(accuracy, 3);
  EXPECT_FLOAT_EQ(accuracy.value(), 1.0f / 3);

  // k is 5 but the output has three entries. The total still grows by k, not by the entries
  // present, which gives 2/5 and not 2/3.
  PrecisionAtK precision(out, lab, 5);
  precision.record(1);  // correct += 2, total += 5
  EXPECT_FLOAT_EQ(precision.value(), 0.4f);

  RecallAtK recall(out, lab, 2);
  recall.record(2);  // nothing to recall: no counter moves
  EXPECT_EQ(recall.value(), 0.0f);
  recall.record(1);  // top 2 is {7, 3}: one of three labels
  EXPECT_FLOAT_EQ(recall.value(), 1.0f / 3);

  // Every activation below 0.9: the highest is still predicted.
  FMeasure strict(out, lab, 0.9f);
  strict.record(0);  // predicts 1 (first of the tie): tp 1
  EXPECT_FLOAT_EQ(strict.value(), 1.0f);

  // Sample 1 at threshold 0.5: predicts 7 and 3; tp 1, fp 1, fn 2.
  FMeasure half(out, lab, 0.5f);
  half.record(1);
  // Precision is 1/2 and recall 1/3, so the result is 0.4.
  EXPECT_FLOAT_EQ(half.value(), 2 * 0.5f * (1.0f / 3) / (0.5f + 1.0f / 3));
}

TEST(Metrics, FMeasureValues) {
  // precision 0.5, recall 1 with beta 1.
  auto out = holding(2, {dense({0.6f, 0.7f}), dense({0.9f, 0.1f})});
  auto lab = holding(2, {dense({0.0f, 1.0f}), dense({0.0f, 1.0f})});
  // Both activations of sample 0 reach 0.5 but only id 1 is a label: tp 1, fp 1, fn 0, hence 2 *
  // 0.5 * 1 / 1.5.
  FMeasure f(out, lab, 0.5f);
  f.record(0);
  EXPECT_FLOAT_EQ(f.value(), 0.6666667f);
  // tp 0 with fp and fn above 0 gives 0, not NaN.
  FMeasure none(out, lab, 0.5f);
  // Only id 0 reaches the threshold and the label is id 1, so fp and fn are both 1.
  none.record(1);
  EXPECT_EQ(none.value(), 0.0f);
  // A reset goes back to the state before any sample, where the value is NaN and not 0.
  f.reset();
  EXPECT_TRUE(std::isnan(f.value()));
}

// GoogleTest builds a new fixture for each test, so the tensors that one test writes into the
// model do not reach the next.
struct TwoClassModel : ::testing::Test {
  ModelPtr model = testing::makeClassifier(2, 4);
};

TEST_F(TwoClassModel, NamesBuildTheirMetrics) {
  auto metrics =
      fromMetricNames(model,
                      {"loss", "categorical_accuracy", "precision@10",
                       "recall@3", "f_measure(0.35)", "loss"},
                      "val_");
  // Six names give five metrics: the second "loss" falls on the same prefixed key as the first.
  EXPECT_EQ(metrics.size(), 5u);
  EXPECT_TRUE(std::dynamic_pointer_cast<LossMetric>(metrics.at("val_loss")));
  EXPECT_TRUE(std::dynamic_pointer_cast<CategoricalAccuracy>(
      metrics.at("val_categorical_accuracy")));
  EXPECT_TRUE(std::dynamic_pointer_cast<RecallAtK>(metrics.at("val_recall@3")));

  // k and the threshold show in what the metrics record.
  auto& out = model->outputs()[0]->tensor();
  // These are references into the model's own computations. The metrics were built before the
  // tensors are assigned, so they must look the tensors up when recording and not when they are
  // constructed.
  auto& lab = model->labels()[0]->tensor();
  out = Tensor::fromBatch(TovelBatch({dense({0.3f, 0.4f, 0.2f, 0.1f})}), 4);
  lab = Tensor::fromBatch(TovelBatch({dense({1.0f, 1.0f, 0.0f, 0.0f})}), 4);
  auto precision = metrics.at("val_precision@10");
  ASSERT_TRUE(std::dynamic_pointer_cast<PrecisionAtK>(precision));
  precision->record(0);
  // Both labels are among the four outputs, and the total grows by the 10 of the name. A k cut
  // down to the output size would give 2/4.
  EXPECT_FLOAT_EQ(precision->value(), 2.0f / 10);
  auto f = metrics.at("val_f_measure(0.35)");
  ASSERT_TRUE(std::dynamic_pointer_cast<FMeasure>(f));
  f->record(0);  // only id 1 reaches 0.35: precision 1, recall 0.5
  EXPECT_FLOAT_EQ(f->value(), 2.0f / 3);
}

TEST_F(TwoClassModel, UnsupportedNamesAndModels) {
  MessageCases cases;
  // Each name is asked for together with the valid "loss", so one bad name fails the whole call.
  // The last three fit the F-measure pattern and fail only when the number is read: 1e50 and a
  // 40-digit hexadecimal number are too large, and 1e-40 is below the normal floats. They get the
  // same message as a name of the wrong shape.
  for (const std::string& name : std::vector<std::string>{
           "precision@0", "precision@", "Loss", "f_measure(1.5)",
           "f_measure(0.)", " loss", "recall@01", "precision@4294967296",
           "accuracy",
           // Names of any length are matched without recursing per character.
           "precision@" + std::string(35000, '3'),
           "precision@" + std::string(200000, '7'),
           "recall@1" + std::string(200000, '0') + "x",
           "f_measure(0." + std::string(200000, '5'),
           // The character after the 0 may be anything but a line break.
           "f_measure(0\n5)", "f_measure(0\r5)",
           // Thresholds beyond the float range, or too small to be normal.
           "f_measure(01" + std::string(50, '0') + ")",
           "f_measure(0x" + std::string(40, '9') + ")",
           "f_measure(0." + std::string(39, '0') + "1)"}) {
    // The name is captured by value because the vector looped over is gone by the time
    // expectMessages runs the cases; a reference would dangle.
    cases.emplace_back(
        [&, name] {
          fromMetricNames(model, {"loss", name}, "");
        },
        "Metric '" + name + "' is not yet supported.");
  }

  auto x = Input::make(2);
  auto a = FullyConnected::make(2, 2, 1.0f, "softmax")->apply(x);
  auto b = FullyConnected::make(2, 2, 1.0f, "softmax")->apply(x);
  auto two_losses =
      Model::make({x}, {a, b},
                  {CategoricalCrossEntropy::make(a, Input::make(2)),
                   CategoricalCrossEntropy::make(b, Input::make(2))});
  // The list of names is empty, so it is the shape of the model alone that is rejected.
  cases.emplace_back(
      [&] { fromMetricNames(two_losses, {}, "train_"); },
      "Can only specify metrics by their name for models with a single loss "
      "function which is applied to a single output/label.");
  expectMessages<std::invalid_argument>(cases);
}

TEST_F(TwoClassModel, ThresholdsAreReadAsTheCLibraryReadsFloats) {
  // Reading stops where the number stops; "0x" starts a hexadecimal float.
  const std::vector<std::pair<std::string, float>> cases = {
      {"f_measure(0.35)", 0.35f},
      {"f_measure(0." + std::string(37, '0') + "2)", 2e-38f},
      {"f_measure(0." + std::string(100000, '5') + ")", 0.5555556f},
      {"f_measure(0x5)", 5.0f},
      {"f_measure(0X10)", 16.0f},
      {"f_measure(005)", 5.0f},
      {"f_measure(0,5)", 0.0f},
      {"f_measure(0e5)", 0.0f},
      {"f_measure(0)5)", 0.0f},
  };
  // In "0,5", "0e5" and "0)5" the second character is the one the pattern leaves open. Reading
  // gives 0 for all three: it stops at the comma and at the bracket, and 0e5 is 0 times 100000. In
  // "005" that character is a digit, and the value is 5.
  for (const auto& [name, threshold] : cases) {
    auto metrics = fromMetricNames(model, {name}, "");
    auto f = std::dynamic_pointer_cast<FMeasure>(metrics.at(name));
    // The message is cut to 40 characters because one name has 100000 digits.
    ASSERT_TRUE(f) << name.substr(0, 40);
    EXPECT_FLOAT_EQ(f->threshold(), threshold) << name.substr(0, 40);
  }
}

TEST(MetricList, SummaryHistoryAndReplacement) {
  EXPECT_EQ(MetricList(MetricMap{}).summary(), "");
  auto loss = std::make_shared<testing::CountingMetric>(0.6931472f);
  auto accuracy = std::make_shared<testing::CountingMetric>(0.5f);
  // The value is printed with six significant digits, and a space follows each entry, the last one
  // included.
  EXPECT_EQ(MetricList({{"train_loss", loss}}).summary(),
            "train_loss=0.693147 ");

  MetricList list({{"val_loss", loss}, {"val_accuracy", accuracy}});
  EXPECT_TRUE(list.hasMetrics());
  // The same metric was in a list as "train_loss" just above; the key in the later list is the
  // name it now has.
  EXPECT_EQ(loss->name(), "val_loss");
  HistoryMap history;
  list.updateHistory(history);
  list.updateHistory(history);
  EXPECT_EQ(history.at("val_accuracy"), (std::vector<float>{0.5f, 0.5f}));
  // This copy shows that a rejected replacement changes nothing. In the second and third case the
  // first pair is valid, so writing values while still checking the rest would leave val_loss at
  // 1.
  HistoryMap before = history;

  MessageCases cases = {
      {[&] {
         list.replaceLastValues(
             history, {{"val_loss", 1}, {"val_accuracy", 1}, {"x", 1}});
       },
       "The number of metric values must match the number of metrics."},
      {[&] {
         list.replaceLastValues(history, {{"val_loss", 1}, {"x", 2}});
       },
       "Cannot replace the value of metric 'x': it is not a metric of this "
       "run, or it is named twice, or it has no value yet."},
      {[&] {
         list.replaceLastValues(history, {{"val_loss", 1}, {"val_loss", 2}});
       },
       "Cannot replace the value of metric 'val_loss': it is not a metric of "
       "this run, or it is named twice, or it has no value yet."},
  };
  expectMessages<std::invalid_argument>(cases);
  EXPECT_EQ(history, before);

  // Pairs are matched by name, here in another order than in the list, and only the last value of
  // each history changes.
  list.replaceLastValues(history, {{"val_accuracy", 0.25f}, {"val_loss", 2}});
  EXPECT_EQ(history.at("val_accuracy"), (std::vector<float>{0.5f, 0.25f}));
  EXPECT_EQ(history.at("val_loss"), (std::vector<float>{0.6931472f, 2.0f}));

  list.reset();
  EXPECT_EQ(loss->resets, 1u);
}

// Every counter must come out exact when eight threads record into the same
// metrics at once.
TEST(MetricList, CountersAreExactUnderEightThreads) {
  constexpr uint32_t kSamples = 20000;
  std::vector<TovelVector> outputs, labels;
  uint64_t correct = 0;
  for (uint32_t i = 0; i < kSamples; i++) {
    uint32_t predicted = i % 3;
    outputs.push_back(sparse(
        {0, 1, 2}, {predicted == 0 ? 0.9f : 0.1f, predicted == 1 ? 0.9f : 0.1f,
                    predicted == 2 ? 0.9f : 0.1f}));
    // Every seventh sample, starting at 0, is labelled with its prediction and the others with the
    // next class. That makes 2858 hits in 20000 samples.
    uint32_t label = i % 7 == 0 ? predicted : (predicted + 1) % 3;
    correct += label == predicted;
    labels.push_back(sparse({label}, {1.0f}));
  }
  auto out = holding(3, std::move(outputs));
  auto lab = holding(3, std::move(labels));
  auto accuracy = std::make_shared<CategoricalAccuracy>(out, lab);
  auto precision = std::make_shared<PrecisionAtK>(out, lab, 2);
  auto recall = std::make_shared<RecallAtK>(out, lab, 1);
  auto loss = std::make_shared<LossMetric>(
      std::make_shared<FixedLoss>(std::vector<float>{0.25f, 0.5f}, out, lab));
  MetricList list(
      {{"a", accuracy}, {"p", precision}, {"r", recall}, {"l", loss}});

  // The thread count outlives this test, so the old maximum is kept here and put back after
  // recording.
  int threads = omp_get_max_threads();
  omp_set_num_threads(8);
  // Recording the batch twice shows that the counters carry on across batches, hence the factor 2
  // in the expected values.
  list.recordBatch(kSamples);
  list.recordBatch(kSamples);
  omp_set_num_threads(threads);

  EXPECT_EQ(accuracy->value(),
            static_cast<float>(2 * correct) / static_cast<float>(2 * kSamples));
  // Each sample has a single label and k is 1, so a recall hit is the same event as a correct
  // prediction.
  EXPECT_EQ(recall->value(), accuracy->value());
  // Sums of quarters and halves are exact in float at this size.
  EXPECT_EQ(loss->value(), 0.375f);
  // Hits among the top two, counted one sample at a time.
  uint64_t hits = 0;
  for (uint32_t i = 0; i < kSamples; i++) {
    // The two lower activations tie at 0.1, so the second place depends on how topKNeurons breaks
    // ties. Counting through it avoids writing an assumed order into the expected value.
    auto top = out->tensor()->getVector(i).topKNeurons(2);
    uint32_t label = lab->tensor()->getVector(i).active_neurons[0];
    for (; !top.empty(); top.pop()) hits += top.top().second == label;
  }
  EXPECT_EQ(precision->value(), static_cast<float>(2 * hits) /
                                    static_cast<float>(2 * 2 * kSamples));
}

// OpenMP does not let an exception leave a parallel region, so a failure in one sample has to be
// caught inside the loop and thrown again after it, with its type and message kept.
TEST(MetricList, AFailingRecordIsRethrownAfterTheLoop) {
  auto out = holding(2, std::vector<TovelVector>(64, dense({0.1f, 0.9f})));
  auto lab = holding(2, std::vector<TovelVector>(64, dense({0.0f, 1.0f})));
  auto failing = std::make_shared<FixedLoss>(std::vector<float>{1}, out, lab);
  failing->throw_at = 17;
  auto accuracy = std::make_shared<CategoricalAccuracy>(out, lab);
  MetricList list({{"loss", std::make_shared<LossMetric>(failing)},
                   {"accuracy", accuracy}});
  try {
    list.recordBatch(64);
    // Reached only when recordBatch returns without throwing.
    FAIL() << "expected the loss's failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no loss for this sample");
  }
  // The other samples were still recorded.
  EXPECT_GT(accuracy->value(), 0.0f);
}

TEST(Metrics, MachMetricsCountDecodedEntities) {
  // Entity e lives in buckets {e, e + 1} of 6; bucket scores favour entities
  // 1 and 2 (buckets 1, 2, 3), so the top-2 decode is {2, 1}.
  dataset::mach::MachIndex::EntityToHashes hashes;
  // Adding the scores of its two buckets gives entities 0 to 4 the sums 0.5, 1.4, 1.4, 0.5 and 0.
  // The labels below are entity ids and so have dimension 5, while the outputs have one score for
  // each of the 6 buckets.
  for (uint32_t e = 0; e < 5; e++) hashes[e] = {e, e + 1};
  auto index = std::make_shared<dataset::mach::MachIndex>(hashes, 6, 2);
  auto outputs = holding(
      6, {dense({0, 0.5, 0.9, 0.5, 0, 0}), dense({0, 0.5, 0.9, 0.5, 0, 0})});
  // Sample 0 labels entities 2 and 4; sample 1 labels entity 0.
  auto labels = holding(5, {sparse({2, 4}, {1, 1}), sparse({0}, {1})});

  // Both samples decode to {2, 1}. Sample 0 finds its label 2 but not 4, and sample 1 misses its
  // label 0.
  MachPrecision precision(index, 3, outputs, labels, 2);
  MachRecall recall(index, 3, outputs, labels, 2);
  recordAll(precision, 2);
  recordAll(recall, 2);
  EXPECT_FLOAT_EQ(precision.value(), 1.0f / 4.0f);  // one hit over 4 decoded
  EXPECT_FLOAT_EQ(recall.value(), 1.0f / 3.0f);     // one hit over 3 labels
  precision.reset();
  EXPECT_EQ(precision.value(), 0.0f);
}

}  // namespace
}  // namespace velmora::tovel::metrics
