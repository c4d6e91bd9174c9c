#include <velmora/core/train/metrics_v1/CategoricalAccuracy.h>

#include <velmora/core/train/metrics_v1/MetricHelpers.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>

namespace velmora::tovel_v1 {

void CategoricalAccuracy::record(const TovelVector& output,
                                 const TovelVector& labels) {
  // A NaN never compares greater, so it can never be the prediction.
  float best = std::numeric_limits<float>::lowest();
  std::optional<uint32_t> bestPos;
  for (uint32_t pos = 0; pos < output.len; pos++) {
    if (output.activations[pos] > best) {
      best = output.activations[pos];
      bestPos = pos;
    }
  }
  if (!bestPos) {
    throw std::runtime_error(
        "Unable to find a output activation larger than the minimum "
        "representable float. This is likely due to a Nan or incorrect "
        "activation function in the final layer.");
  }
  uint32_t predicted = output.activeNeuronAtIndex(*bestPos);

  bool correct;
  if (labels.isDense()) {
    // A prediction past the end of dense labels has no label to match.
    correct = predicted < labels.len && labels.activations[predicted] > 0;
  } else {
    // Sparse labels count by membership alone, whatever their value.
    correct =
        std::find(labels.active_neurons, labels.active_neurons + labels.len,
                  predicted) != labels.active_neurons + labels.len;
  }
  if (correct) {
    _correct.fetch_add(1, std::memory_order_relaxed);
  }
  _num_samples.fetch_add(1, std::memory_order_relaxed);
}

double CategoricalAccuracy::value() const {
  return static_cast<double>(_correct.load()) /
         static_cast<double>(_num_samples.load());
}

void CategoricalAccuracy::reset() {
  _correct.store(0);
  _num_samples.store(0);
}

std::string CategoricalAccuracy::summary() const {
  auto out = detail::classicStream();
  out << "categorical_accuracy"
      << ": " << value();
  return out.str();
}

}  // namespace velmora::tovel_v1
