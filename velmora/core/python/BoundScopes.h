#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace velmora::python {

// Calls visit once on the module, on each of its submodules and on every
// class bound under them (nested classes and enums included), each scope
// before what it holds. Passes that must reach everything the module binds
// run over this, after every class is bound.
void forEachBoundScope(
    pybind11::module_& module,
    const std::function<void(pybind11::handle scope)>& visit);

}  // namespace velmora::python
