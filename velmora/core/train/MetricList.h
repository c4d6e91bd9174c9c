#pragma once

#include <velmora/core/train/Metric.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora::tovel {

class Model;

namespace metrics {

using MetricValues = std::vector<std::pair<std::string, float>>;
using HistoryMap = std::unordered_map<std::string, std::vector<float>>;

// The metrics of one run under their names. Its order is the iteration order
// of the map it was built from, which nobody may depend on.
class MetricList {
 public:
  // Names every metric after its key.
  explicit MetricList(const MetricMap& metrics);

  // Records samples 0..batch_size-1 in one parallel loop. A failing record
  // is carried out of the loop and rethrown after it.
  void recordBatch(uint32_t batch_size);

  // Appends every metric's value under its name.
  void updateHistory(HistoryMap& history) const;

  // "name=value " for every metric.
  std::string summary() const;

  MetricValues values() const;

  // Replaces the values updateHistory just appended. Every name must be one
  // of this list's metrics, once, with a value in the history, and there must
  // be one pair per metric; otherwise nothing changes.
  void replaceLastValues(HistoryMap& history,
                         const MetricValues& new_values) const;

  bool hasMetrics() const { return !_metrics.empty(); }

  void reset();

 private:
  std::vector<MetricPtr> _metrics;
};

// Metrics by name ("loss", "categorical_accuracy", "precision@k",
// "recall@k", "f_measure(0.x)") over the one loss of a model whose single
// loss reads one output and one label; keys are prefix + name.
MetricMap fromMetricNames(const std::shared_ptr<Model>& model,
                          const std::vector<std::string>& names,
                          const std::string& prefix);

}  // namespace metrics
}  // namespace velmora::tovel
