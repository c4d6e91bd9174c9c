#include <velmora/core/python/LowProtocolPickling.h>

#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>
#include <unordered_set>

namespace py = pybind11;

namespace velmora::python {

namespace {

bool inModule(py::handle object, const std::string& root) {
  py::object name = py::getattr(object, "__module__", py::none());
  if (!py::isinstance<py::str>(name)) {
    return false;
  }
  auto text = name.cast<std::string>();
  return text == root || text.rfind(root + ".", 0) == 0;
}

void giveReduceEx(py::handle type) {
  py::object cls = py::reinterpret_borrow<py::object>(type);
  // A class that reduces in its own way keeps it.
  if (py::dict(cls.attr("__dict__")).contains("__reduce_ex__")) {
    return;
  }
  cls.attr("__reduce_ex__") = py::cpp_function(
      [](py::handle self, int protocol) {
        // An instance made by __new__ alone holds no object yet: its state
        // methods would read through a null pointer.
        py::detail::values_and_holders parts(
            reinterpret_cast<py::detail::instance*>(self.ptr()));
        for (const auto& part : parts) {
          if (part.value_ptr() == nullptr) {
            throw py::type_error("cannot pickle '" +
                                 std::string(Py_TYPE(self.ptr())->tp_name) +
                                 "' object: it was never initialised");
          }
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

// Every bound class under scope (a module or a class), once.
void visit(py::handle scope, const std::string& root,
           std::unordered_set<PyObject*>& seen) {
  py::object members = scope.attr("__dict__").attr("values")();
  for (py::handle member : members) {
    if (!seen.insert(member.ptr()).second) {
      continue;
    }
    if (PyModule_Check(member.ptr())) {
      std::string name = py::str(member.attr("__name__"));
      if (name.rfind(root + ".", 0) == 0) {
        visit(member, root, seen);
      }
    } else if (PyType_Check(member.ptr()) &&
               py::detail::get_type_info(
                   reinterpret_cast<PyTypeObject*>(member.ptr())) != nullptr &&
               inModule(member, root)) {
      giveReduceEx(member);
      visit(member, root, seen);
    }
  }
}

}  // namespace

void reduceAtProtocolTwoOrAbove(py::module_& module) {
  std::unordered_set<PyObject*> seen;
  std::string root = py::str(module.attr("__name__"));
  visit(module, root, seen);
}

}  // namespace velmora::python
