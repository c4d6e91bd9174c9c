/*
 * Walks the module given and what it holds, depth first, through submodules and bound classes
 * defined under the module's name. A set of objects already met, shared by the whole walk, keeps
 * aliases and cycles from being followed twice. The member walk is built on the scope walk and
 * hands over each string-named attribute, with properties and static methods unwrapped, in a form
 * whose pybind11 record can then be looked up.
 */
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
  // The dot keeps siblings out: under root "a.b", "a.b.c" matches but "a.bc" does not.
  return text == root || text.rfind(root + ".", 0) == 0;
}

void walk(py::handle scope, const std::string& root,
          std::unordered_set<PyObject*>& seen,
          const std::function<void(py::handle)>& visit) {
  // Runs before the members are listed, so whatever the visitor adds to this scope is walked too.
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

void forEachBoundMember(
    py::module_& module,
    const std::function<void(py::handle, const std::string&,
                             const std::string&)>& visit) {
  forEachBoundScope(module, [&](py::handle scope) {
    // Only the innermost class is named: method f of Outer.Inner is reported as "Inner.f", and a
    // module's function as plain "f".
    std::string prefix =
        PyType_Check(scope.ptr())
            ? py::str(scope.attr("__name__")).cast<std::string>() + "."
            : std::string();
    // For a module this is the live dict, so a visitor may replace values but must not add or
    // remove keys; a class's mapping proxy is copied into a new dict.
    py::dict members = scope.attr("__dict__");
    for (auto [key, value] : members) {
      if (!py::isinstance<py::str>(key)) {
        continue;
      }
      auto attribute = key.cast<std::string>();
      std::string name = prefix + attribute;
      if (PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) {
        // An accessor the property lacks arrives as None, for which boundRecord returns null.
        for (const char* accessor : {"fget", "fset", "fdel"}) {
          visit(value.attr(accessor), name, attribute);
        }
      } else if (PyObject_TypeCheck(value.ptr(), &PyStaticMethod_Type)) {
        visit(value.attr("__func__"), name, attribute);
      } else {
        visit(value, name, attribute);
      }
    }
  });
}

py::detail::function_record* boundRecord(py::handle function) {
  function = py::detail::get_function(function);
  if (!function || !PyCFunction_Check(function.ptr())) {
    return nullptr;
  }
  PyObject* self = PyCFunction_GET_SELF(function.ptr());
  // pybind11 keeps the record in a capsule as the function's self; an ordinary builtin such as len
  // has its module there.
  if (self == nullptr || !PyCapsule_CheckExact(self)) {
    return nullptr;
  }
  auto capsule = py::reinterpret_borrow<py::capsule>(self);
  if (!py::detail::is_function_record_capsule(capsule)) {
    return nullptr;
  }
  // The capsule still owns the record, so the pointer is valid only while the function lives.
  return capsule.get_pointer<py::detail::function_record>();
}

}  // namespace velmora::python
