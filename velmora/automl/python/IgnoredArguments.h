#pragma once

#include <velmora/automl/ovex/OptionMap.h>

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace velmora::python {

// Keyword arguments and options that nothing reads are accepted, since
// callers may pass extra ones, but each is named in a Python UserWarning so
// that a misspelled or misplaced name does not pass unseen. A warning that
// the filters turn into an error raises it.

// Warns once for each key of `kwargs` that `read` does not list; `method` is
// the Python method's name. For a method that takes a TrainOptions, a
// keyword naming one of its fields is pointed there.
void warnIgnoredKeywords(const pybind11::dict& kwargs,
                         const std::vector<std::string>& read,
                         const std::string& method, bool takes_train_options);

// Warns once for each key of `options` that building the model never asked
// `map` for.
void warnIgnoredOptions(const pybind11::dict& options,
                        const automl::ovex::OptionMap& map);

}  // namespace velmora::python
