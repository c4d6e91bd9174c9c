/*
 * Counts true positives, false positives and false negatives over all recorded samples and derives
 * precision, recall and their F-beta score from the totals. Each record adds its sample's counts
 * to shared atomic counters, and nothing is averaged per sample, so samples with many labels weigh
 * more. The score is computed only on reading; a reading taken while records still run may mix
 * counters from different samples.
 */
#include <velmora/core/train/metrics_v1/FMeasure.h>

#include <velmora/core/train/MetricNames.h>
#include <velmora/core/train/metrics_v1/MetricHelpers.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace velmora::tovel_v1 {

std::shared_ptr<FMeasure> FMeasure::make(const std::string& name) {
  if (!metric_names::matchesBetaFMeasure(name)) {
    throw std::invalid_argument(
        "Invoked FMeasure::make with invalid string '" + name +
        "'. FMeasure::make should be invoked with a string in the format "
        "'f_measure(threshold)', where threshold is a positive floating point "
        "number.");
  }
  std::string_view text(name);
  size_t open = text.find('(');
  // Takes the text between the parentheses: in "f_measure(0.5)" open is 9 and the size 14, so 3
  // characters from index 10 give "0.5".
  float threshold = metric_names::readFloat(
      text.substr(open + 1, text.size() - 1 - (open + 1)));
  if (threshold <= 0) {
    auto out = detail::classicStream();
    out << "FMeasure invoked with threshold = " << threshold
        << ". The threshold should be greater than 0.";
    throw std::invalid_argument(out.str());
  }
  size_t underscore = text.find('_');
  // An underscore at index 1 means no beta was written. In "f2_measure(0.3)" it is at index 2, so
  // the text "2" gives beta 2, stored squared as 4.
  float beta = underscore == 1
                   ? 1.0f
                   : metric_names::readFloat(text.substr(1, underscore - 1));
  return std::make_shared<FMeasure>(threshold, beta);
}

void FMeasure::record(const TovelVector& output, const TovelVector& labels) {
  std::vector<uint32_t> predicted = output.neuronIdsAboveThreshold(
      _threshold, /* return_at_least_one= */ true,
      std::numeric_limits<uint32_t>::max());
  detail::NeuronLookup labelLookup(labels);

  uint64_t truePositives = 0;
  uint64_t falsePositives = 0;
  // With predictions {3, 7} and positive labels {7, 9}, 7 is a true positive, 3 a false positive
  // and 9, found by the later loop, a false negative.
  for (uint32_t id : predicted) {
    if (labelLookup.activation(id) > 0) {
      truePositives++;
    } else {
      falsePositives++;
    }
  }

  // binary_search below needs sorted ids; the loop above does not depend on their order.
  std::sort(predicted.begin(), predicted.end());
  uint64_t falseNegatives = 0;
  for (uint32_t pos = 0; pos < labels.len; pos++) {
    uint32_t id = labels.activeNeuronAtIndex(pos);
    if (labelLookup.activation(id) > 0 &&
        !std::binary_search(predicted.begin(), predicted.end(), id)) {
      falseNegatives++;
    }
  }

  _true_positives.fetch_add(truePositives, std::memory_order_relaxed);
  _false_positives.fetch_add(falsePositives, std::memory_order_relaxed);
  _false_negatives.fetch_add(falseNegatives, std::memory_order_relaxed);
}

// With nothing predicted yet this is 0/0, a NaN that passes through value() and makes betterThan
// false.
double FMeasure::precision() const {
  double tp = static_cast<double>(_true_positives.load());
  return tp / (tp + static_cast<double>(_false_positives.load()));
}

double FMeasure::recall() const {
  double tp = static_cast<double>(_true_positives.load());
  return tp / (tp + static_cast<double>(_false_negatives.load()));
}

double FMeasure::fMeasure(double precision, double recall) const {
  double denominator =
      std::fma(static_cast<double>(_beta_squared), precision, recall);
  // Precision and recall both 0 would otherwise divide 0 by 0. For precision 0.5, recall 1 and
  // beta squared 4, the denominator is 3 and the score 2.5 / 3, about 0.83.
  if (denominator == 0) {
    return 0;
  }
  float betaSquaredPlusOne = _beta_squared + 1.0f;
  return precision * static_cast<double>(betaSquaredPlusOne) * recall /
         denominator;
}

double FMeasure::value() const { return fMeasure(precision(), recall()); }

void FMeasure::reset() {
  _true_positives.store(0);
  _false_positives.store(0);
  _false_negatives.store(0);
}

std::string FMeasure::summary() const {
  auto out = detail::classicStream();
  out << "precision(t=" << _threshold << "):" << precision() << ", "
      << "recall(t=" << _threshold << "):" << recall() << ", "
      << "f-measure(t=" << _threshold << "):" << value();
  return out.str();
}

std::string FMeasure::name() const {
  auto out = detail::classicStream();
  out << "f_measure(" << _threshold << ")";
  return out.str();
}

}  // namespace velmora::tovel_v1
