#include <velmora/core/python/BoundScopes.h>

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

void walk(py::handle scope, const std::string& root,
          std::unordered_set<PyObject*>& seen,
          const std::function<void(py::handle)>& visit) {
  visit(scope);
  py::object members = scope.attr("__dict__").attr("values")();
  for (py::handle member : members) {
    if (!seen.insert(member.ptr()).second) {
      continue;
    }
    if (PyModule_Check(member.ptr())) {
      std::string name = py::str(member.attr("__name__"));
      if (name.rfind(root + ".", 0) == 0) {
        walk(member, root, seen, visit);
      }
    } else if (PyType_Check(member.ptr()) &&
               py::detail::get_type_info(
                   reinterpret_cast<PyTypeObject*>(member.ptr())) != nullptr &&
               inModule(member, root)) {
      walk(member, root, seen, visit);
    }
  }
}

}  // namespace

void forEachBoundScope(py::module_& module,
                       const std::function<void(py::handle)>& visit) {
  std::unordered_set<PyObject*> seen{module.ptr()};
  std::string root = py::str(module.attr("__name__"));
  walk(module, root, seen, visit);
}

}  // namespace velmora::python
