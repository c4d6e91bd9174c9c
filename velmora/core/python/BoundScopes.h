#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace velmora::python {

// Calls visit once on the module, on each of its submodules and on every
// class bound under them (nested classes and enums included), each scope
// before what it holds. Passes that must reach everything the module binds
// run over this, after every class is bound.
void forEachBoundScope(
    pybind11::module_& module,
    const std::function<void(pybind11::handle scope)>& visit);

// Calls visit on every member of every bound scope that may be a function:
// a property's accessors, a static method's function and any other member
// as it is, with the name a message gives it ("Class.attribute", or the
// attribute alone in a module) and the attribute itself.
void forEachBoundMember(
    pybind11::module_& module,
    const std::function<void(pybind11::handle member, const std::string& name,
                             const std::string& attribute)>& visit);

// The record heading the overload chain of a function the binding library
// made (unwrapping a method), or null for any other object.
pybind11::detail::function_record* boundRecord(pybind11::handle function);

}  // namespace velmora::python
