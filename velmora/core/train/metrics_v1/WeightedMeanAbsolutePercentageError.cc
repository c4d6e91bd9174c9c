/*
 * Pairs two vectors by neuron id in two passes, first over the output and then over the labels it
 * left unmatched, and adds each sample's two norms to atomic running sums that value() divides.
 */
#include <velmora/core/train/metrics_v1/WeightedMeanAbsolutePercentageError.h>

#include <velmora/core/train/metrics_v1/MetricHelpers.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace velmora::tovel_v1 {

void WeightedMeanAbsolutePercentageError::record(const TovelVector& output,
                                                 const TovelVector& labels) {
  // Label positions an output neuron has matched; the rest are added after.
  std::vector<bool> matched(labels.len, false);
  detail::NeuronLookup labelLookup(labels);
  float error = 0;
  float labelNorm = 0;
  for (uint32_t pos = 0; pos < output.len; pos++) {
    // Stays 0 for a neuron without a label, so its whole activation counts as error.
    float y = 0;
    if (auto found = labelLookup.find(output.activeNeuronAtIndex(pos))) {
      matched[*found] = true;
      y = labels.activations[*found];
    }
    float difference = y - output.activations[pos];
    error += difference * difference;
    labelNorm += y * y;
  }
  // A label the output lacks is compared with 0. Labels {1: 3, 2: 4} against output {1: 3} give
  // error 16 and label norm 25, so 4 / 5 = 0.8.
  for (uint32_t pos = 0; pos < labels.len; pos++) {
    if (!matched[pos]) {
      float y = labels.activations[pos];
      error += y * y;
      labelNorm += y * y;
    }
  }
  // The roots are taken per sample, before summing.
  detail::atomicAdd(_error_norm_sum, std::sqrt(error));
  detail::atomicAdd(_label_norm_sum, std::sqrt(labelNorm));
}

double WeightedMeanAbsolutePercentageError::value() const {
  // The floor keeps the divisor above zero when every label norm is 0.
  return _error_norm_sum.load() /
         std::max(_label_norm_sum.load(),
                  std::numeric_limits<float>::epsilon());
}

void WeightedMeanAbsolutePercentageError::reset() {
  _error_norm_sum.store(0);
  _label_norm_sum.store(0);
}

std::string WeightedMeanAbsolutePercentageError::summary() const {
  auto out = detail::classicStream();
  out << "weighted_mean_absolute_percentage_error"
      << ": " << value();
  return out.str();
}

double WeightedMeanAbsolutePercentageError::worstValue() const {
  return std::numeric_limits<double>::max();
}

}  // namespace velmora::tovel_v1
