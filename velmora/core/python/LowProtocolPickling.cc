#include <velmora/core/python/LowProtocolPickling.h>

#include <velmora/core/python/BoundScopes.h>
#include <velmora/core/python/UninitialisedInstances.h>

#include <pybind11/pybind11.h>

#include <algorithm>

namespace py = pybind11;

namespace velmora::python {

namespace {

void giveReduceEx(py::handle type) {
  py::object cls = py::reinterpret_borrow<py::object>(type);
  // A class that reduces in its own way keeps it.
  if (py::dict(cls.attr("__dict__")).contains("__reduce_ex__")) {
    return;
  }
  cls.attr("__reduce_ex__") = py::cpp_function(
      [type](py::handle self, int protocol) {
        // An instance made by __new__ alone holds no object yet: its state
        // methods would read through a null pointer.
        if (py::isinstance(self, type) && !holdsObject(self)) {
          throw py::type_error(neverInitialised("cannot pickle", self));
        }
        // Kept for the life of the process, as the module's own functions.
        static PyObject* reduce = py::module_::import("builtins")
                                      .attr("object")
                                      .attr("__reduce_ex__")
                                      .cast<py::object>()
                                      .release()
                                      .ptr();
        return py::handle(reduce)(self, std::max(protocol, 2));
      },
      py::name("__reduce_ex__"), py::is_method(cls), py::arg("protocol"));
}

}  // namespace

void reduceAtProtocolTwoOrAbove(py::module_& module) {
  forEachBoundScope(module, [](py::handle scope) {
    if (PyType_Check(scope.ptr())) {
      giveReduceEx(scope);
    }
  });
}

}  // namespace velmora::python
