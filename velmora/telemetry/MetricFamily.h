#pragma once

#include <velmora/telemetry/Counter.h>
#include <velmora/telemetry/Histogram.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace velmora::telemetry {

// Label names and values of one metric, in the order they are written.
using Labels = std::vector<std::pair<std::string, std::string>>;

// What a registry publishes: one family written in the text format.
class Collectable {
 public:
  virtual ~Collectable() = default;
  virtual const std::string& name() const = 0;
  virtual void write(std::string& out) const = 0;
};

// A named metric with its help text and one member per label set, written in
// the text exposition format (HELP, TYPE, then the members' samples). Members
// live as long as the family; references to them stay valid.
template <typename Metric>
class MetricFamily : public Collectable {
 public:
  MetricFamily(std::string name, std::string help);

  const std::string& name() const final { return _name; }
  const std::string& help() const { return _help; }

  void write(std::string& out) const final;

 protected:
  Metric& addMember(const Labels& labels, std::unique_ptr<Metric> metric);

 private:
  std::string _name;
  std::string _help;
  mutable std::mutex _mutex;
  std::vector<std::pair<Labels, std::unique_ptr<Metric>>> _members;
};

class HistogramFamily final : public MetricFamily<Histogram> {
 public:
  using MetricFamily::MetricFamily;
  Histogram& add(const Labels& labels, std::vector<double> bounds);
};

class CounterFamily final : public MetricFamily<Counter> {
 public:
  using MetricFamily::MetricFamily;
  Counter& add(const Labels& labels);
};

extern template class MetricFamily<Histogram>;
extern template class MetricFamily<Counter>;

}  // namespace velmora::telemetry
