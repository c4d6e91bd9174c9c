/*
 * Sums squared differences between output and labels per sample and reports the mean of those
 * sums. Record picks one of three routines by which sides are dense, since a dense vector is
 * indexed by neuron id while a sparse one has to be searched or sorted. In each routine a value
 * one side lacks counts as 0. The sample's error is computed locally and then added atomically to
 * the shared sum.
 */
#include <velmora/core/train/metrics_v1/MeanSquaredErrorMetric.h>

#include <velmora/core/train/metrics_v1/MetricHelpers.h>

#include <algorithm>
#include <limits>

namespace velmora::tovel_v1 {

namespace {

float squared(float x) { return x * x; }

// A dense vector read past its end holds nothing there.
float denseAt(const TovelVector& dense, uint32_t id) {
  return id < dense.len ? dense.activations[id] : 0.0f;
}

// The shorter vector is padded with zeros: output {1, 2} against labels {1, 0, 3} gives 0 + 4 + 9
// = 13.
float bothDense(const TovelVector& output, const TovelVector& labels) {
  uint32_t end = std::max(output.len, labels.len);
  float sum = 0;
  for (uint32_t id = 0; id < end; id++) {
    sum += squared(denseAt(labels, id) - denseAt(output, id));
  }
  return sum;
}

// Ids 0 .. max(len) - 1; the sparse side gives 0 for ids it does not hold.
float denseAndSparse(const TovelVector& output, const TovelVector& labels) {
  bool outputDense = output.isDense();
  const TovelVector& dense = outputDense ? output : labels;
  const TovelVector& sparse = outputDense ? labels : output;
  uint32_t end = std::max(output.len, labels.len);
  auto entries = detail::firstPositionsBelow(sparse, end);
  size_t next = 0;
  float sum = 0;
  for (uint32_t id = 0; id < end; id++) {
    float sparseValue = 0;
    // Entries are sorted by id without duplicates, so one cursor moving forward finds every match
    // in a single pass.
    if (next < entries.size() && entries[next].first == id) {
      sparseValue = sparse.activations[entries[next].second];
      next++;
    }
    float denseValue = denseAt(dense, id);
    float o = outputDense ? denseValue : sparseValue;
    float y = outputDense ? sparseValue : denseValue;
    sum += squared(y - o);
  }
  return sum;
}

// Visits the ids of the output, then those only the labels hold. Output {2: 1.0} against labels
// {2: 0.5, 5: 2.0} gives 0.25 + 4 = 4.25.
float bothSparse(const TovelVector& output, const TovelVector& labels) {
  detail::NeuronLookup labelLookup(labels);
  detail::NeuronLookup outputLookup(output);
  float sum = 0;
  for (uint32_t pos = 0; pos < output.len; pos++) {
    float y = labelLookup.activation(output.active_neurons[pos]);
    sum += squared(y - output.activations[pos]);
  }
  for (uint32_t pos = 0; pos < labels.len; pos++) {
    // Ids the output also holds were compared in the first loop and would be counted twice here.
    if (!outputLookup.find(labels.active_neurons[pos])) {
      sum += squared(labels.activations[pos]);
    }
  }
  return sum;
}

}  // namespace

void MeanSquaredErrorMetric::record(const TovelVector& output,
                                    const TovelVector& labels) {
  float error;
  if (output.isDense() && labels.isDense()) {
    error = bothDense(output, labels);
  } else if (output.isDense() || labels.isDense()) {
    error = denseAndSparse(output, labels);
  } else {
    error = bothSparse(output, labels);
  }
  detail::atomicAdd(_squared_error_sum, error);
  _num_samples.fetch_add(1, std::memory_order_relaxed);
}

double MeanSquaredErrorMetric::value() const {
  // The division is done in float and then widened; with no samples it is 0/0, a NaN.
  return _squared_error_sum.load() / static_cast<float>(_num_samples.load());
}

void MeanSquaredErrorMetric::reset() {
  _squared_error_sum.store(0);
  _num_samples.store(0);
}

std::string MeanSquaredErrorMetric::summary() const {
  auto out = detail::classicStream();
  out << "mean_squared_error"
      << ": " << value();
  return out.str();
}

double MeanSquaredErrorMetric::worstValue() const {
  return std::numeric_limits<double>::max();
}

}  // namespace velmora::tovel_v1
