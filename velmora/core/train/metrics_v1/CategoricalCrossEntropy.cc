#include <velmora/core/train/metrics_v1/CategoricalCrossEntropy.h>

#include <velmora/core/train/metrics_v1/MetricHelpers.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace velmora::tovel_v1 {

namespace {

constexpr float kEpsilon = 1e-7f;
// ln(1e-7) as a float: the term of a label the output does not hold.
constexpr float kLogEpsilon = -16.118095f;

float crossEntropyTerm(float label, float activation) {
  return label * std::log(activation + kEpsilon);
}

}  // namespace

void CategoricalCrossEntropy::record(const TovelVector& output,
                                     const TovelVector& labels) {
  float sum = 0;
  if (output.isDense()) {
    if (labels.isDense()) {
      // Neurons past the end of the labels have no label and add nothing.
      uint32_t end = std::min(output.len, labels.len);
      for (uint32_t j = 0; j < end; j++) {
        sum += crossEntropyTerm(labels.activations[j], output.activations[j]);
      }
    } else {
      // In neuron order, each label neuron once with its first activation.
      for (auto [id, pos] : detail::firstPositionsBelow(labels, output.len)) {
        sum +=
            crossEntropyTerm(labels.activations[pos], output.activations[id]);
      }
    }
  } else {
    detail::NeuronLookup outputLookup(output);
    for (uint32_t pos = 0; pos < labels.len; pos++) {
      float label = labels.activations[pos];
      auto found = outputLookup.find(labels.activeNeuronAtIndex(pos));
      sum += found ? crossEntropyTerm(label, output.activations[*found])
                   : label * kLogEpsilon;
    }
  }
  detail::atomicAdd(_loss_sum, -sum);
  _num_samples.fetch_add(1, std::memory_order_relaxed);
}

double CategoricalCrossEntropy::value() const {
  return static_cast<double>(_loss_sum.load()) /
         static_cast<double>(_num_samples.load());
}

void CategoricalCrossEntropy::reset() {
  _loss_sum.store(0);
  _num_samples.store(0);
}

std::string CategoricalCrossEntropy::summary() const {
  return fmt::format("{}: {:.3f}", name(), value());
}

double CategoricalCrossEntropy::worstValue() const {
  return static_cast<double>(std::numeric_limits<float>::max());
}

}  // namespace velmora::tovel_v1
