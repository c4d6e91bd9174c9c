/*
 * Reports names that a model was given but did not read, through Python's own warning machinery.
 * Keywords are checked against a list from the caller, options against what the option map
 * recorded as read.
 */
#include <velmora/automl/python/IgnoredArguments.h>

#include <Python.h>

#include <algorithm>
#include <array>

namespace py = pybind11;

namespace velmora::python {

namespace {

void warn(const std::string& message) {
  // A nonzero result means the warning became a Python exception that is now pending; throwing
  // error_already_set carries it through the C++ frames.
  if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) {
    throw py::error_already_set();
  }
}

// Keywords that belong on the TrainOptions record, the usual slip.
bool isTrainOptionsField(const std::string& name) {
  static const std::array<const char*, 7> kFields = {
      "batch_size",        "max_in_memory_batches", "steps_per_validation",
      "sparse_validation", "verbose",               "logging_interval",
      "shuffle_config"};
  return std::any_of(kFields.begin(), kFields.end(),
                     [&](const char* field) { return name == field; });
}

}  // namespace

void warnIgnoredKeywords(const py::dict& kwargs,
                         const std::vector<std::string>& read,
                         const std::string& method, bool takes_train_options) {
  for (const auto& item : kwargs) {
    auto name = py::str(item.first).cast<std::string>();
    if (std::find(read.begin(), read.end(), name) != read.end()) {
      continue;
    }
    std::string message = method + "() ignored the keyword argument '" +
                          name + "': this model does not read it.";
    // With options accepted, a stray batch_size gets the hint, while an unknown name gets the
    // plain message.
    if (takes_train_options && isTrainOptionsField(name)) {
      message += " It is a field of TrainOptions, given as options=.";
    }
    warn(message);
  }
}

// Call this after the model is built: before that, options not yet read would be reported as
// ignored.
void warnIgnoredOptions(const py::dict& options,
                        const automl::ovex::OptionMap& map) {
  for (const auto& item : options) {
    auto name = py::str(item.first).cast<std::string>();
    if (!map.wasRead(name)) {
      warn("Ovexor() ignored the option '" + name +
           "': this model does not read it.");
    }
  }
}

}  // namespace velmora::python
