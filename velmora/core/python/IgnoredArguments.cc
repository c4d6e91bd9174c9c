/*
 * Walks a dict in insertion order and warns about each key that the caller's list or predicate
 * does not claim. If a warning is raised as an error, the walk stops there and later keys go
 * unnamed.
 */
#include <velmora/core/python/IgnoredArguments.h>
#include <velmora/core/python/UserWarning.h>

#include <algorithm>

namespace py = pybind11;

namespace velmora::python {

void warnIgnoredKeywords(const py::dict& kwargs,
                         const std::vector<std::string>& read,
                         const std::string& method,
                         const IgnoredNameHint& hint) {
  for (const auto& item : kwargs) {
    // str() also lets a key that is not a string be compared and named: 3 becomes '3'.
    auto name = py::str(item.first).cast<std::string>();
    if (std::find(read.begin(), read.end(), name) != read.end()) {
      continue;
    }
    std::string message = method + "() ignored the keyword argument '" +
                          name + "': this model does not read it.";
    // An empty std::function, the default, tests false and must not be called.
    if (hint) {
      std::string where = hint(name);
      if (!where.empty()) {
        message += " " + where;
      }
    }
    warnUser(message);
  }
}

void warnIgnoredOptions(const py::dict& options,
                        const std::function<bool(const std::string&)>& was_read,
                        const std::string& owner) {
  for (const auto& item : options) {
    auto name = py::str(item.first).cast<std::string>();
    // Asked at this moment, so a predicate that tracks reads needs them finished first.
    if (!was_read(name)) {
      warnUser(owner + "() ignored the option '" + name +
               "': this model does not read it.");
    }
  }
}

}  // namespace velmora::python
