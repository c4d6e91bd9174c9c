#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::tovel {

// Metric name -> one value per training or validation pass.
using MetricHistory =
    std::shared_ptr<std::unordered_map<std::string, std::vector<float>>>;

namespace metrics {

// A measure of a model's outputs against its labels, recorded once per sample
// from many threads at once (its counters are atomic) and read as one value
// over every sample since the last reset.
class Metric {
 public:
  virtual void record(uint32_t index_in_batch) = 0;
  virtual void reset() = 0;
  virtual float value() const = 0;
  virtual float worstValue() const = 0;
  virtual bool betterThan(float a, float b) const = 0;
  virtual ~Metric() = default;

  const std::string& name() const { return _name; }
  void setName(std::string name) { _name = std::move(name); }

 private:
  std::string _name;
};

using MetricPtr = std::shared_ptr<Metric>;
using MetricMap = std::unordered_map<std::string, MetricPtr>;

}  // namespace metrics
}  // namespace velmora::tovel
