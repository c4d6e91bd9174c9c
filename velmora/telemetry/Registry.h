#pragma once

#include <velmora/telemetry/MetricFamily.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::telemetry {

// The metric families one endpoint publishes, in the order they were added.
// Families stay alive as long as the registry; names are unique.
class Registry {
 public:
  HistogramFamily& addHistogramFamily(const std::string& name,
                                      const std::string& help);
  CounterFamily& addCounterFamily(const std::string& name,
                                  const std::string& help);

  // Appends every family in the text exposition format.
  void writeExposition(std::string& out) const;
  std::string exposition() const;

 private:
  template <typename Family>
  Family& add(const std::string& name, const std::string& help);

  mutable std::mutex _mutex;
  std::vector<std::unique_ptr<Collectable>> _families;
};

}  // namespace velmora::telemetry
