/*
 * Feeds hand-made output and label vectors to the metrics and compares value(), summary() and
 * error texts with results worked out by hand. The tests follow a metric's life: makeMetric()
 * parses a name and builds the object, record() adds one sample, value() reads the running total
 * and reset() empties it. Dense and sparse vectors are mixed on purpose, as several metrics treat
 * their entries differently. The last test records from eight threads into shared metrics and
 * checks that no sample is lost.
 */
#include <velmora/core/train/metrics_v1/CategoricalAccuracy.h>
#include <velmora/core/train/metrics_v1/CategoricalCrossEntropy.h>
#include <velmora/core/train/metrics_v1/FMeasure.h>
#include <velmora/core/train/metrics_v1/MeanSquaredErrorMetric.h>
#include <velmora/core/train/metrics_v1/Metrics.h>
#include <velmora/core/train/metrics_v1/PrecisionAtK.h>
#include <velmora/core/train/metrics_v1/RecallAtK.h>
#include <velmora/core/train/metrics_v1/WeightedMeanAbsolutePercentageError.h>

#include <gtest/gtest.h>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace velmora::tovel_v1 {
namespace {

TovelVector dense(const std::vector<float>& values) {
  return TovelVector::makeDenseVector(values);
}

// Ids are passed on in the order given, repeats included; several tests depend on unsorted or
// duplicate ids.
TovelVector sparse(const std::vector<uint32_t>& ids,
                   const std::vector<float>& values) {
  return TovelVector::makeSparseVector(ids, values);
}

// Expects std::invalid_argument with exactly this message. Another exception type is not caught
// here and fails the test by leaving it; std::out_of_range is one such type, which is why the
// range tests use EXPECT_THROW.
template <typename F>
void expectInvalidArgument(F&& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "expected: " << message;
  } catch (const std::invalid_argument& e) {
    // Compares contents, not pointers, because one side is a std::string.
    EXPECT_EQ(e.what(), message);
  }
}

TEST(MetricsV1Names, FactoryBuildsEveryMetricByName) {
  struct Case {
    std::string name;
    // The name the built metric reports. It can be shorter than the one asked for: "0.50" comes
    // back as "0.5", and the beta prefix of an F-measure is dropped.
    std::string builtName;
  };
  const std::vector<Case> cases = {
      {"mean_squared_error", "mean_squared_error"},
      {"weighted_mean_absolute_percentage_error",
       "weighted_mean_absolute_percentage_error"},
      {"categorical_accuracy", "categorical_accuracy"},
      {"categorical_cross_entropy", "categorical_cross_entropy"},
      {"recall@5", "recall@5"},
      {"precision@10", "precision@10"},
      {"precision@4294967295", "precision@4294967295"},
      {"f_measure(0.50)", "f_measure(0.5)"},
      {"f2_measure(0.3)", "f_measure(0.3)"},
      {"f0.5_measure(0.25)", "f_measure(0.25)"},
      {"f2._measure(0.1)", "f_measure(0.1)"},
  };
  for (const auto& c : cases) {
    auto metric = makeMetric(c.name);
    EXPECT_EQ(metric->name(), c.builtName) << c.name;
    // A built name is accepted again.
    EXPECT_EQ(makeMetric(metric->name())->name(), c.builtName);
  }

  // The cast reaches betaSquared(), which the test needs because the reported name does not show
  // beta. A beta of 2 gives 4, 0.5 gives 0.25, and no beta means 1.
  auto beta = [](const std::string& name) {
    return std::dynamic_pointer_cast<FMeasure>(makeMetric(name))->betaSquared();
  };
  EXPECT_EQ(beta("f_measure(0.5)"), 1.0f);
  EXPECT_EQ(beta("f2_measure(0.3)"), 4.0f);
  EXPECT_EQ(beta("f0.5_measure(0.3)"), 0.25f);
  EXPECT_EQ(std::dynamic_pointer_cast<RecallAtK>(makeMetric("recall@12"))->k(),
            12u);
}

TEST(MetricsV1Names, RejectedNames) {
  // Matching is strict: case, spaces and leading zeros matter, k must be a positive whole number,
  // and a threshold must be written as "0." with digits after it. A beta may end in a bare point,
  // as "f2._measure" above, but not start with one.
  for (const std::string name :
       {"f_measure(1.0)", "recall@0", "Categorical_accuracy", "precision@",
        "recall@05", "recall@5 ", " categorical_accuracy", "f_measure(0.)",
        "f_measure(.5)", "fx_measure(0.5)", "f.5_measure(0.5)", "f_measure(0.5",
        "f_measure(0.5))", "loss", "", "recall@-1", "precision@1.5"}) {
    expectInvalidArgument([&] { makeMetric(name); },
                          "'" + name + "' is not a valid metric.");
  }

  // This name has a valid form, so it passes the name match and is refused by FMeasure itself,
  // with a different message.
  expectInvalidArgument(
      [] { makeMetric("f_measure(0.0)"); },
      "FMeasure invoked with threshold = 0. The threshold should be greater "
      "than 0.");
  // Called directly, a class's own make() reports a malformed string in its own words rather than
  // with makeMetric()'s general message.
  expectInvalidArgument(
      [] { RecallAtK::make("recall@x"); },
      "Invoked RecallAtK::make with invalid string 'recall@x'. "
      "RecallAtK::make should be invoked with a string in the format "
      "'recall@k', where k is a positive integer.");
  expectInvalidArgument(
      [] { PrecisionAtK::make("precision@0"); },
      "Invoked PrecisionAtK::make with invalid string 'precision@0'. "
      "PrecisionAtK::make should be invoked with a string in the format "
      "'precision@k', where k is a positive integer.");
  expectInvalidArgument(
      [] { FMeasure::make("f_measure(1.5)"); },
      "Invoked FMeasure::make with invalid string 'f_measure(1.5)'. "
      "FMeasure::make should be invoked with a string in the format "
      "'f_measure(threshold)', where threshold is a positive floating point "
      "number.");
}

TEST(MetricsV1Names, NumbersOutOfRange) {
  // A k past 32 bits would wrap (possibly to 0): refused with the form error.
  expectInvalidArgument(
      [] { makeMetric("recall@4294967296"); },
      "Invoked RecallAtK::make with invalid string 'recall@4294967296'. "
      "RecallAtK::make should be invoked with a string in the format "
      "'recall@k', where k is a positive integer.");
  // Fifty nines are far beyond the largest float, about 3.4e38. The next case, 1e-61, is too small
  // for even a subnormal float.
  EXPECT_THROW(makeMetric("f" + std::string(50, '9') + "_measure(0.5)"),
               std::out_of_range);
  EXPECT_THROW(makeMetric("f_measure(0." + std::string(60, '0') + "1)"),
               std::out_of_range);
  // Too small to be a normal float counts as out of range too, for the
  // threshold and for beta; the smallest normal magnitudes are accepted.
  EXPECT_THROW(makeMetric("f_measure(0." + std::string(39, '0') + "1)"),
               std::out_of_range);
  // A beta of 1e-40 would be a subnormal float. The beta of 2e-19 below is accepted, and its
  // square, 4e-38, is still a normal float.
  EXPECT_THROW(makeMetric("f0." + std::string(39, '0') + "1_measure(0.5)"),
               std::out_of_range);
  EXPECT_FLOAT_EQ(
      std::dynamic_pointer_cast<FMeasure>(
          makeMetric("f0." + std::string(18, '0') + "2_measure(0.5)"))
          ->betaSquared(),
      4e-38f);
  EXPECT_EQ(makeMetric("f_measure(0." + std::string(37, '0') + "2)")->name(),
            "f_measure(2e-38)");
  // Very long names are matched without recursing per character.
  EXPECT_THROW(makeMetric("precision@" + std::string(200000, '7')),
               std::invalid_argument);
}

TEST(MetricsV1Constants, WorstValuesAndComparisons) {
  const double nan = std::nan("");
  // The largest float written as a double. Cross-entropy uses it as its worst value, while the two
  // other lower-is-better metrics use the largest double.
  const double maxFloat = 3.4028234663852886e38;
  const double maxDouble = std::numeric_limits<double>::max();
  struct Case {
    std::string name;
    double worst;
    bool higherIsBetter;
  };
  for (const Case& c : std::vector<Case>{
           {"categorical_accuracy", 0, true},
           {"categorical_cross_entropy", maxFloat, false},
           {"mean_squared_error", maxDouble, false},
           {"weighted_mean_absolute_percentage_error", maxDouble, false},
           {"recall@3", 0, true},
           {"precision@3", 0, true},
           {"f_measure(0.5)", 0, true}}) {
    auto metric = makeMetric(c.name);
    EXPECT_EQ(metric->worstValue(), c.worst) << c.name;
    // A tie counts as better, in both directions of comparison.
    EXPECT_TRUE(metric->betterThan(0.25, 0.25)) << c.name;
    EXPECT_EQ(metric->betterThan(0.5, 0.25), c.higherIsBetter) << c.name;
    EXPECT_EQ(metric->betterThan(0.25, 0.5), !c.higherIsBetter) << c.name;
    // A NaN on either side makes the answer false, so a NaN score neither replaces a best value
    // nor is replaced by a number through this call alone.
    EXPECT_FALSE(metric->betterThan(nan, 0.25)) << c.name;
    EXPECT_FALSE(metric->betterThan(0.25, nan)) << c.name;
    // Every finite value beats or ties the worst.
    EXPECT_TRUE(metric->betterThan(c.higherIsBetter ? 0 : maxFloat, c.worst));
  }
}

TEST(MetricsV1Values, EmptyMetrics) {
  for (const std::string name :
       {"categorical_accuracy", "categorical_cross_entropy",
        "mean_squared_error", "recall@2", "precision@2", "f_measure(0.5)"}) {
    // Without samples there is no mean or ratio, so the value is NaN. It needs isnan(), since NaN
    // does not compare equal to itself.
    EXPECT_TRUE(std::isnan(makeMetric(name)->value())) << name;
  }
  // The exception among the metrics: with nothing recorded its value is 0.
  EXPECT_EQ(makeMetric("weighted_mean_absolute_percentage_error")->value(), 0);
}

TEST(MetricsV1Values, CategoricalAccuracy) {
  CategoricalAccuracy metric;
  // The first of equal maxima wins: neuron 1.
  metric.record(dense({0.2, 0.7, 0.7}), dense({0, 1, 0}));
  // The prediction is neuron 1 again but the label is 2, so this sample misses and the accuracy is
  // 1 of 2.
  metric.record(dense({0.2, 0.7, 0.7}), dense({0, 0, 1}));
  EXPECT_EQ(metric.value(), 0.5);
  EXPECT_EQ(metric.summary(), "categorical_accuracy: 0.5");

  // Sparse labels count by membership, dense labels by a positive value.
  metric.reset();
  // The largest value sits at position 1 but has id 3. The label matches by id, and its stored
  // value of 0.0 does not matter because sparse labels count by presence.
  auto output = sparse({7, 3}, {0.1, 0.9});
  metric.record(output, sparse({3}, {0.0}));
  EXPECT_EQ(metric.value(), 1);
  // Neuron 3 is predicted, and its dense label is 0, so this one is wrong.
  metric.record(dense({0, 0, 0, 0.9}), dense({1, 1, 1, 0}));
  EXPECT_EQ(metric.value(), 0.5);
  // A prediction past the end of dense labels is simply not correct.
  metric.record(dense({0, 0, 0, 0, 0, 1}), dense({1, 1}));
  EXPECT_NEAR(metric.value(), 1.0 / 3, 1e-12);

  // No usable maximum: fails and counts nothing.
  const std::string error =
      "Unable to find a output activation larger than the minimum "
      "representable float. This is likely due to a Nan or incorrect "
      "activation function in the final layer.";
  const float nan = std::nanf("");
  const float lowest = std::numeric_limits<float>::lowest();
  // None of these holds a value above the lowest float: comparisons with NaN are false, lowest
  // itself is not greater, and the last output is empty.
  for (const TovelVector& bad :
       {dense({nan, nan}), dense({lowest, -INFINITY}), dense({})}) {
    try {
      metric.record(bad, dense({1, 1}));
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), error);
    }
  }
  // Still 1 of 3, so the failed calls raised neither the hits nor the sample count.
  EXPECT_NEAR(metric.value(), 1.0 / 3, 1e-12);
  // A NaN beside a number never wins.
  metric.reset();
  metric.record(dense({nan, 0.1f, nan}), dense({0, 1, 0}));
  EXPECT_EQ(metric.value(), 1);
}

TEST(MetricsV1Values, CategoricalCrossEntropy) {
  CategoricalCrossEntropy metric;
  metric.record(dense({0.5, 0.25}), dense({1, 0}));
  // 1e-7 is added to the activation before the logarithm, which keeps the loss finite at an
  // activation of 0. Neuron 1 has label 0 and adds nothing.
  EXPECT_FLOAT_EQ(metric.value(), -std::log(0.5f + 1e-7f));
  EXPECT_EQ(metric.summary(), "categorical_cross_entropy: 0.693");

  // Dense output, sparse labels: each label neuron once (its first entry),
  // labels past the output's end ignored.
  metric.reset();
  // Id 1 appears twice and its first weight, 2, is the one used; the 5 is ignored, and so is id 9,
  // past the two outputs.
  metric.record(dense({0.5, 0.25}), sparse({1, 1, 9}, {2, 5, 1}));
  EXPECT_FLOAT_EQ(metric.value(), -2 * std::log(0.25f + 1e-7f));

  // Sparse output lacking a label neuron: ln(1e-7) for it.
  metric.reset();
  // Neuron 8 is absent from the output and counts as activation 0: -ln(1e-7) is about 16.118.
  metric.record(sparse({4}, {0.5}), sparse({4, 8}, {1, 1}));
  EXPECT_FLOAT_EQ(metric.value(), -std::log(0.5f + 1e-7f) + 16.118095f);
  metric.reset();
  metric.record(sparse({}, {}), dense({0.5, 0.5}));
  EXPECT_FLOAT_EQ(metric.value(), 16.118095f);

  // Empty labels add nothing but still count.
  metric.reset();
  // The mean runs over two samples: 0 for the empty labels and 2 * -ln(0.5 + 1e-7) for the other,
  // so the factor 2 cancels.
  metric.record(dense({0.5}), dense({}));
  metric.record(dense({0.5}), dense({2}));
  EXPECT_FLOAT_EQ(metric.value(), -std::log(0.5f + 1e-7f));

  // A long sparse output is looked up by id, first entry first.
  metric.reset();
  std::vector<uint32_t> ids;
  std::vector<float> values;
  // Ids run downwards from 1000, so i = 40 is id 960 with 0.25. The repeat of 960 added after the
  // loop has 0.9 and must not be chosen.
  for (uint32_t i = 0; i < 100; i++) {
    ids.push_back(1000 - i);
    values.push_back(i == 40 ? 0.25f : 0.5f);
  }
  ids.push_back(960);
  values.push_back(0.9f);
  metric.record(sparse(ids, values), sparse({960}, {1}));
  EXPECT_FLOAT_EQ(metric.value(), -std::log(0.25f + 1e-7f));
}

TEST(MetricsV1Values, MeanSquaredError) {
  struct Case {
    TovelVector output;
    TovelVector labels;
    float expected;
  };
  std::vector<Case> cases;
  // expected is the sum of squared differences. Dense labels longer than the output count against
  // 0, so the third label adds 9.
  cases.push_back({dense({1, 2}), dense({1, 0, 3}), 4 + 9});
  // Here label id 5 lies past the dense output and is ignored; otherwise it would add 49. In the
  // next case output id 4 is likewise ignored past the dense labels.
  cases.push_back({dense({1, 2, 0}), sparse({1, 5}, {1, 7}), 1 + 1});
  cases.push_back({sparse({0, 4}, {2, 1}), dense({1, 1, 1}), 1 + 1 + 1});
  // With both sides sparse, an id found on one side is compared with 0: 2 squared for id 0, (1 -
  // 3) squared for id 4 and 2 squared for id 9.
  cases.push_back({sparse({0, 4}, {2, 1}), sparse({4, 9}, {3, 2}), 4 + 4 + 4});
  cases.push_back({sparse({}, {}), sparse({2}, {3}), 9});
  for (size_t i = 0; i < cases.size(); i++) {
    MeanSquaredErrorMetric metric;
    metric.record(cases[i].output, cases[i].labels);
    // A second sample without error halves the result, which shows that the sum is divided by the
    // number of samples.
    metric.record(dense({0}), dense({0}));
    EXPECT_FLOAT_EQ(metric.value(), cases[i].expected / 2) << "case " << i;
  }
  MeanSquaredErrorMetric metric;
  metric.record(dense({0.5}), dense({0}));
  EXPECT_EQ(metric.summary(), "mean_squared_error: 0.25");
}

TEST(MetricsV1Values, WeightedMeanAbsolutePercentageError) {
  WeightedMeanAbsolutePercentageError metric;
  // |(3,4) - 0| / |(3,4)| over one sample, |0| / |(0, 0)| over the other.
  metric.record(sparse({}, {}), sparse({1, 2}, {3, 4}));
  metric.record(dense({0, 0}), dense({0, 0}));
  EXPECT_FLOAT_EQ(metric.value(), 1);
  // Matched neurons compare values; unmatched output and label entries add
  // their squares.
  metric.reset();
  // Id 1 matches and gives (1 - 4) squared = 9; output id 7 adds 4 and label id 3 adds 16. The
  // root of 29 over the root of 32 is 0.951972.
  metric.record(sparse({1, 7}, {1, 2}), sparse({1, 3}, {4, 4}));
  EXPECT_FLOAT_EQ(metric.value(), std::sqrt(9.0f + 4 + 16) / std::sqrt(32.0f));
  EXPECT_EQ(metric.summary(),
            "weighted_mean_absolute_percentage_error: 0.951972");
}

TEST(MetricsV1Values, RecallAndPrecisionAtK) {
  RecallAtK recall(5);
  // One of three positive labels among the top 5.
  recall.record(dense({0.9, 0.8, 0.1, 0.7, 0.6, 0.5, 0.0, 0.0}),
                dense({1, 0, 1, 0, 0, 0, 1, 0}));
  EXPECT_EQ(recall.summary(), "Recall@5: 0.333");

  PrecisionAtK precision(5);
  // k is larger than the output. All three neurons hit, but the divisor stays at k: 3 / 5 = 0.6.
  precision.record(dense({0.1, 0.2, 0.3}), dense({1, 1, 1}));
  EXPECT_EQ(precision.value(), 0.6);
  EXPECT_EQ(precision.summary(), "Precision@5: 0.6");

  // Ties: the larger id wins the last place.
  PrecisionAtK top1(1);
  top1.record(sparse({4, 9, 2}, {0.5, 0.5, 0.1}), sparse({9}, {1}));
  EXPECT_EQ(top1.value(), 1);

  RecallAtK noPositive(2);
  // Neither 0 nor -1 is a positive label, so recall has nothing to divide by and is NaN although a
  // sample was recorded.
  noPositive.record(dense({1, 0}), dense({0, -1}));
  EXPECT_TRUE(std::isnan(noPositive.value()));
}

TEST(MetricsV1Values, FMeasure) {
  // 15 predicted neurons of which 12 labelled, 8 labelled neurons missed.
  std::vector<float> output(23, 0);
  std::vector<float> labels(23, 0);
  for (int i = 0; i < 15; i++) {
    output[i] = 1;
  }
  for (int i = 0; i < 12; i++) {
    labels[i] = 1;
  }
  // Neurons 12 to 14 are predicted without a label, and 15 to 22 are labelled without being
  // predicted. Precision is 12 / 15 = 0.8, recall 12 / 20 = 0.6.
  for (int i = 15; i < 23; i++) {
    labels[i] = 1;
  }
  auto f1 = FMeasure::make("f_measure(0.5)");
  f1->record(dense(output), dense(labels));
  EXPECT_EQ(
      f1->summary(),
      "precision(t=0.5):0.8, recall(t=0.5):0.6, f-measure(t=0.5):0.685714");
  auto f2 = FMeasure::make("f2_measure(0.5)");
  f2->record(dense(output), dense(labels));
  // (1 + b) * P * R / (b * P + R) with b = beta squared = 4: 2.4 / 3.8, about 0.632. That is
  // closer to the recall than the 0.686 of beta 1.
  EXPECT_NEAR(f2->value(), 0.8 * 5 * 0.6 / (4 * 0.8 + 0.6), 1e-12);

  // Below the threshold the highest neuron is still predicted.
  FMeasure metric(0.9f);
  metric.record(dense({0.2, 0.6}), sparse({1}, {1}));
  EXPECT_EQ(metric.value(), 1);
  // Beta 0 gives the precision whenever the recall is not 0.
  FMeasure precisionOnly(0.5f, 0.0f);
  // One of two predicted neurons is labelled, and one of two labels is found. With beta 0 the
  // recall cancels out of the formula, leaving 0.5.
  precisionOnly.record(dense({1, 1, 0}), dense({1, 0, 1}));
  EXPECT_EQ(precisionOnly.value(), 0.5);
  // No true positive: both ratios 0, so the value is 0.
  FMeasure none(0.5f);
  none.record(dense({1, 0}), dense({0, 1}));
  // Precision and recall are both 0, which would make the formula 0 / 0; the value is defined as 0
  // here, not NaN.
  EXPECT_EQ(none.value(), 0);
}

// Many threads recording into one metric lose no update. The float sums use
// values whose totals are exact in any order.
TEST(MetricsV1Concurrency, CountersAreExactUnderEightThreads) {
  // An even number, so that hits and misses are exactly half each and the expected values are
  // exact fractions.
  constexpr int kSamples = 20000;
  auto accuracy = makeMetric("categorical_accuracy");
  auto mse = makeMetric("mean_squared_error");
  auto wmape = makeMetric("weighted_mean_absolute_percentage_error");
  auto recall = makeMetric("recall@1");
  auto precision = makeMetric("precision@4");
  auto fmeasure = makeMetric("f_measure(0.5)");
  auto hit = dense({0, 1});
  auto miss = dense({1, 0});
  auto zero = dense({0, 0});
  auto labels = dense({0, 1});

#pragma omp parallel for num_threads(8) schedule(static, 1)
  for (int i = 0; i < kSamples; i++) {
    // Iterations are dealt out one by one to the eight threads, so hits and misses, which
    // alternate with i, are recorded at the same time by different threads.
    const TovelVector& output = i % 2 == 0 ? hit : miss;
    accuracy->record(output, labels);
    mse->record(output, labels);                     // 0 or 2
    wmape->record(i % 2 == 0 ? hit : zero, labels);  // error 0 or 1, label 1
    recall->record(output, labels);
    precision->record(output, labels);
    fmeasure->record(output, labels);
  }
  EXPECT_EQ(accuracy->value(), 0.5);
  EXPECT_EQ(mse->value(), 1.0);
  EXPECT_EQ(wmape->value(), 0.5);
  EXPECT_EQ(recall->value(), 0.5);
  // k = 4 covers both neurons, so the labelled one is found in hits and misses alike: 1 / 4 for
  // each sample.
  EXPECT_EQ(precision->value(), 0.25);
  // Counts are summed over samples before dividing: 10000 true positives, 10000 false positives
  // and 10000 false negatives give precision and recall 0.5.
  EXPECT_EQ(fmeasure->value(), 0.5);

  // wmape is left out of this list because its empty value is 0, not NaN; it is checked separately
  // below.
  for (const auto& metric : {accuracy, mse, recall, precision, fmeasure}) {
    metric->reset();
    EXPECT_TRUE(std::isnan(metric->value())) << metric->name();
  }
  wmape->reset();
  EXPECT_EQ(wmape->value(), 0);
}

}  // namespace
}  // namespace velmora::tovel_v1
