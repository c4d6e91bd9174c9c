/*
 * Decides which Python values the binding layer's casts would take wrongly, and words the
 * refusals. castNamed asks cutToInteger and readsAsBool first, because the cast itself would
 * accept such values by truncating them or by reading their truth, and it ends in
 * throwNotConvertible when a check or the cast fails. The checks clear the error a value's own
 * __index__ raises, so they answer true or false and leave no exception pending. Everything here
 * touches Python objects and so needs the interpreter lock.
 */
#include <velmora/core/python/NamedCast.h>

#include <velmora/utils/QuotedText.h>

#include <pybind11/numpy.h>

#include <cstring>

namespace py = pybind11;

namespace velmora::python {

namespace {

// A Decimal gives "decimal.Decimal" while an int stays plain "int"; a __module__ that is not a
// string is left out.
std::string typeName(const py::handle& value) {
  py::handle type = value.get_type();
  std::string name = py::str(type.attr("__qualname__")).cast<std::string>();
  py::object module = py::getattr(type, "__module__", py::none());
  if (py::isinstance<py::str>(module) &&
      module.cast<std::string>() != "builtins") {
    name = module.cast<std::string>() + "." + name;
  }
  return name;
}

}  // namespace

std::string shownValue(const py::handle& value) {
  PyObject* object = value.ptr();
  // Exact type checks: a subclass of int or str may print just like its base, so it still gets its
  // type appended.
  bool plain = object == Py_None || PyBool_Check(object) ||
               PyLong_CheckExact(object) || PyFloat_CheckExact(object) ||
               PyUnicode_CheckExact(object) || PyBytes_CheckExact(object) ||
               PyList_CheckExact(object) || PyTuple_CheckExact(object) ||
               PyDict_CheckExact(object);
  try {
    std::string shown = quotedText(py::repr(value).cast<std::string>(), "", "");
    if (plain || shown.compare(0, 1, "<") == 0) {
      return shown;
    }
    return shown + " (" + (typeName(value)) + ")";
  } catch (const py::error_already_set&) {
    // Looking up the type's name runs Python code and may raise as well; tp_name is a plain C
    // string and cannot.
    try {
      return "a '" + typeName(value) + "' object";
    } catch (const py::error_already_set&) {
      return std::string("a '") + Py_TYPE(object)->tp_name + "' object";
    }
  }
}

bool isBoolean(const py::handle& value) {
  if (PyBool_Check(value.ptr())) {
    return true;
  }
  // Numpy's bool, told by its name and module: numpy need not be imported,
  // nor is it imported here.
  PyTypeObject* type = Py_TYPE(value.ptr());
  // tp_name may carry the module, so "numpy.bool_" is compared as "bool_". The cheap name test
  // spares most values the attribute lookup below.
  const char* name = std::strrchr(type->tp_name, '.');
  name = name == nullptr ? type->tp_name : name + 1;
  if (std::strcmp(name, "bool_") != 0 && std::strcmp(name, "bool") != 0) {
    return false;
  }
  py::object module = py::getattr(reinterpret_cast<PyObject*>(type),
                                  "__module__", py::none());
  return py::isinstance<py::str>(module) &&
         module.cast<std::string>() == "numpy";
}

bool readsAsBool(const py::handle& value) {
  PyObject* object = value.ptr();
  if (PyBool_Check(object) || object == Py_None || isBoolean(value)) {
    return true;
  }
  // Floats go first: numpy's float64 is a subclass of Python's float, and even 1.0 is refused.
  if (PyFloat_Check(object) || !PyIndex_Check(object)) {
    return false;
  }
  // An integer, numpy's among them (its __index__ may refuse).
  py::object integer = py::reinterpret_steal<py::object>(PyNumber_Index(object));
  if (!integer) {
    PyErr_Clear();
    return false;
  }
  int overflow = 0;
  long number = PyLong_AsLongAndOverflow(integer.ptr(), &overflow);
  // -1 is both a real value and the error mark, so only a pending error tells them apart.
  if (number == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return overflow == 0 && (number == 0 || number == 1);
}

bool cutToInteger(const py::handle& value) {
  PyObject* object = value.ptr();
  if (PyLong_Check(object) || PyFloat_Check(object)) {
    return false;
  }
  // int() reads a number through __int__ (or __index__, which is exact).
  PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
  if (number == nullptr || number->nb_int == nullptr) {
    return false;
  }
  // Without __index__ there is only the lossy way: Decimal("1.7") would become 1.
  if (number->nb_index == nullptr) {
    return true;
  }
  if (isBoolean(value)) {
    return false;
  }
  if (py::isinstance<py::array>(value)) {
    // int() takes an array of one element, whatever its shape.
    auto* array = py::detail::array_proxy(object);
    // An array with no axes keeps the product at 1, so it is treated like one of shape (1, 1).
    py::ssize_t size = 1;
    for (int axis = 0; axis < array->nd; ++axis) {
      size *= array->dimensions[axis];
    }
    char kind = py::detail::array_descriptor_proxy(array->descr)->kind;
    return size == 1 && (kind == 'f' || kind == 'c');
  }
  // An __index__ that refuses leaves __int__ to cut.
  py::object integer =
      py::reinterpret_steal<py::object>(PyNumber_Index(object));
  if (!integer) {
    PyErr_Clear();
    return true;
  }
  return false;
}

void throwNotConvertible(const py::handle& value, const std::string& name,
                         const std::string& must_be, bool wrong_value) {
  // The value as Python shows it, cut short: it may be a megabyte of text.
  std::string shown;
  try {
    shown = quotedText(py::repr(value).cast<std::string>(), "", "");
  } catch (const py::error_already_set&) {
    shown =
        "a " + py::str(value.get_type().attr("__name__")).cast<std::string>();
  }
  std::string message = name + " must be " + must_be + ", got " + shown + ".";
  if (wrong_value) {
    throw py::value_error(message);
  }
  throw py::type_error(message);
}

}  // namespace velmora::python
