/*
 * Keeps metric families under unique names and renders them as text, with one mutex guarding both
 * adding and writing. The typed adders share one template that does the check and the insertion.
 */
#include <velmora/telemetry/Registry.h>

#include <stdexcept>

namespace velmora::telemetry {

template <typename Family>
Family& Registry::add(const std::string& name, const std::string& help) {
  std::lock_guard<std::mutex> lock(_mutex);
  // Runs under the same lock as the push below, so two threads cannot both add one name.
  for (const auto& family : _families) {
    if (family->name() == name) {
      throw std::invalid_argument("Metric family '" + name +
                                  "' is already registered.");
    }
  }
  auto family = std::make_unique<Family>(name, help);
  // Taken before the move; the family keeps its heap address when the vector grows.
  Family& added = *family;
  _families.push_back(std::move(family));
  return added;
}

HistogramFamily& Registry::addHistogramFamily(const std::string& name,
                                              const std::string& help) {
  return add<HistogramFamily>(name, help);
}

CounterFamily& Registry::addCounterFamily(const std::string& name,
                                          const std::string& help) {
  return add<CounterFamily>(name, help);
}

void Registry::writeExposition(std::string& out) const {
  std::lock_guard<std::mutex> lock(_mutex);
  for (const auto& family : _families) {
    family->write(out);
  }
}

// Takes no lock itself, since writeExposition does and std::mutex is not recursive.
std::string Registry::exposition() const {
  std::string out;
  writeExposition(out);
  return out;
}

}  // namespace velmora::telemetry
