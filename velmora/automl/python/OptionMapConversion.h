#pragma once

#include <velmora/automl/ovex/OptionMap.h>

#include <pybind11/pybind11.h>

namespace velmora::automl::ovex {

// The options dictionary of the Python constructors as an option map. Values
// are kept by their Python type alone (bool before int); the first bad entry
// in dictionary order decides the error.
OptionMap createOptionMap(const pybind11::dict& options);

}  // namespace velmora::automl::ovex
