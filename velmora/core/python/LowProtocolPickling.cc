#include <velmora/core/python/LowProtocolPickling.h>

#include <velmora/core/python/BoundScopes.h>
#include <velmora/core/python/PickleHelper.h>
#include <velmora/core/python/UninitialisedInstances.h>

#include <pybind11/pybind11.h>

#include <new>
#include <string>
#include <unordered_set>

namespace py = pybind11;

namespace velmora::python {

namespace {

// The __reduce__ functions given below, as their classes hold them.
std::unordered_set<PyObject*>* given = nullptr;

// object.__getstate__ and copyreg.__newobj__, looked up when the module loads
// and kept for the life of the process. Not function statics: a first pickle
// from two threads at once would wait on the static's guard while the other
// waits for the interpreter lock.
PyObject* plainGetState = nullptr;
PyObject* newObject = nullptr;

// What pickling at protocol 2 or above makes of an instance,
// (copyreg.__newobj__, (cls,), state, None, None), built here rather than
// by object.__reduce_ex__: that one calls a class's own __reduce__, which is
// this, and would never end.
// A function a Python class defines, rather than one the module binds.
bool definedInPython(PyObject* attribute) {
  py::handle function = py::detail::get_function(attribute);
  return function && !PyCFunction_Check(function.ptr()) &&
         !PyObject_TypeCheck(function.ptr(), &PyMethodDescr_Type);
}

py::object reduceAsProtocolTwo(py::handle self, py::handle type,
                               const char* reduction, bool ownReduceFirst) {
  if (!py::isinstance(self, type)) {
    throw py::type_error(std::string("'") + reduction + "' requires a '" +
                         reinterpret_cast<PyTypeObject*>(type.ptr())->tp_name +
                         "' object");
  }
  // An instance made by __new__ alone holds no object yet: its state
  // methods would read through a null pointer.
  if (!holdsObject(self)) {
    throw py::type_error(neverInitialised("cannot pickle", self));
  }
  PyTypeObject* cls = Py_TYPE(self.ptr());
  // A Python subclass that reduces in its own way keeps it, as with
  // object.__reduce_ex__.
  PyObject* reduce = ownReduceFirst
                         ? _PyType_Lookup(cls, py::str("__reduce__").ptr())
                         : nullptr;
  if (reduce != nullptr && given->count(reduce) == 0) {
    return py::reinterpret_borrow<py::object>(self).attr("__reduce__")();
  }
  py::handle classObject = reinterpret_cast<PyObject*>(cls);
  // A class that keeps no state of its own to pickle, as object's reduction
  // says of an instance larger than a plain object.
  if (classObject.attr("__getstate__").ptr() == plainGetState) {
    throw py::type_error(std::string("cannot pickle '") + cls->tp_name +
                         "' object");
  }
  py::object state = self.attr("__getstate__")();
  // A Python subclass's attributes travel with the state, unless its own
  // __getstate__ made the state: that one keeps what it chooses.
  if (py::object attributes = attributesOf(self)) {
    PyObject* getState =
        _PyType_Lookup(cls, py::str("__getstate__").ptr());
    if (getState == nullptr || !definedInPython(getState)) {
      if (!builderTakesAttributes(classObject)) {
        throw py::type_error(
            std::string("cannot pickle '") + cls->tp_name +
            "' object: its attributes would be lost; give the class a "
            "__getstate__ that keeps them");
      }
      state = py::make_tuple(state, attributes);
    }
  }
  return py::make_tuple(py::handle(newObject), py::make_tuple(classObject),
                        state, py::none(), py::none());
}

void giveReductions(py::handle type) {
  py::object cls = py::reinterpret_borrow<py::object>(type);
  // A class that reduces in its own way keeps it.
  py::dict own = cls.attr("__dict__");
  if (own.contains("__reduce_ex__") || own.contains("__reduce__")) {
    return;
  }
  cls.attr("__reduce_ex__") = py::cpp_function(
      [type](py::handle self, int) {
        return reduceAsProtocolTwo(self, type, "__reduce_ex__", true);
      },
      py::name("__reduce_ex__"), py::is_method(cls), py::arg("protocol"));
  cls.attr("__reduce__") = py::cpp_function(
      [type](py::handle self) {
        return reduceAsProtocolTwo(self, type, "__reduce__", false);
      },
      py::name("__reduce__"), py::is_method(cls));
  if (given == nullptr) {
    given = new std::unordered_set<PyObject*>();
  }
  given->insert(py::dict(cls.attr("__dict__"))["__reduce__"].ptr());
}

newfunc boundNew = nullptr;

// The binding library's base type cannot be made from Python: its maker
// throws, and a C++ exception through the interpreter ends the process.
// copyreg's reduction at protocols 0 and 1 calls it on an instance.
PyObject* newOrRefuse(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  try {
    return boundNew(type, args, kwargs);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances",
                 type->tp_name);
  }
  return nullptr;
}

void refuseInsteadOfAborting(py::handle type) {
  auto* object = reinterpret_cast<PyTypeObject*>(type.ptr());
  if (boundNew == nullptr) {
    boundNew = object->tp_new;
  }
  if (object->tp_new == boundNew) {
    object->tp_new = newOrRefuse;
  }
}

}  // namespace

void reduceAtProtocolTwoOrAbove(py::module_& module) {
  plainGetState = py::module_::import("builtins")
                      .attr("object")
                      .attr("__getstate__")
                      .cast<py::object>()
                      .release()
                      .ptr();
  newObject = py::module_::import("copyreg")
                  .attr("__newobj__")
                  .cast<py::object>()
                  .release()
                  .ptr();
  refuseInsteadOfAborting(reinterpret_cast<PyObject*>(
      py::detail::get_internals().instance_base));
  forEachBoundScope(module, [](py::handle scope) {
    if (PyType_Check(scope.ptr())) {
      giveReductions(scope);
      refuseInsteadOfAborting(scope);
    }
  });
}

}  // namespace velmora::python
