#pragma once

namespace pybind11 {
class module_;
}

namespace velmora::python {

// Validation, TrainOptions, TextDatasetConfig and Ovexor with its
// constructors and methods, in `tovel`.
void createOVEXBindings(pybind11::module_& tovel);

// The column types, `tovel.types`.
void createTypesSubmodule(pybind11::module_& tovel);

// The temporal tracking configurations, `tovel.temporal`.
void createTemporalSubmodule(pybind11::module_& tovel);

// Runs after every other binding function; registers nothing.
void emptyBindingHook(pybind11::module_& module);

}  // namespace velmora::python
