#pragma once

#include <pybind11/pybind11.h>

namespace velmora::python {

// A parameter taken as the Python object it is, whose signature names what
// it holds: help() shows that name, and the guard every bound function runs
// reads it to know whether the argument can hold bound instances. Kind
// provides `static constexpr auto name` (a pybind11::detail::const_name) and
// `static bool accepts(PyObject*)`, the argument check.
template <typename Kind>
class DescribedObject : public pybind11::object {
 public:
  DescribedObject() = default;
  DescribedObject(pybind11::handle h, borrowed_t) : object(h, borrowed_t{}) {}
  DescribedObject(pybind11::handle h, stolen_t) : object(h, stolen_t{}) {}

  static bool check_(pybind11::handle h) {
    return h.ptr() != nullptr && Kind::accepts(h.ptr());
  }
};

// Kinds for DescribedObject: any object, and anything Python can iterate.
struct AnyObject {
  static bool accepts(PyObject*) { return true; }
};

struct AnyIterable {
  static bool accepts(PyObject* object);
};

// A mapping other than a dict: one with keys(), as dict() reads it, that is
// not a list or a tuple.
struct AnyOtherMapping {
  static bool accepts(PyObject* object);
};

}  // namespace velmora::python

namespace pybind11::detail {

template <typename Kind>
struct handle_type_name<velmora::python::DescribedObject<Kind>> {
  static constexpr auto name = Kind::name;
};

}  // namespace pybind11::detail
