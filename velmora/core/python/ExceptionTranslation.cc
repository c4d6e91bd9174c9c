#include <velmora/core/python/ExceptionTranslation.h>

#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace velmora::python {

namespace {

// The text as valid UTF-8, undecodable bytes replaced as Python's "replace"
// error handler does. An error already pending is set aside meanwhile and
// put back, so the raise below can still chain it.
std::string validText(const char* what) {
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  std::string text;
  PyObject* decoded = PyUnicode_DecodeUTF8(
      what, static_cast<Py_ssize_t>(std::strlen(what)), "replace");
  if (decoded != nullptr) {
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(decoded, &size);
    if (bytes != nullptr) {
      text.assign(bytes, static_cast<size_t>(size));
    }
    Py_DECREF(decoded);
  }
  PyErr_Clear();
  PyErr_Restore(type, value, trace);
  return text;
}

// Words of the C++ library or of the binding layer that say nothing to a
// user: where a message is made of them, a caller's check is missing. The
// user then reads what kind of fault it was instead.
bool isInternalText(const char* what) {
  static const char* const kMarkers[] = {"vector::",
                                         "_M_range_check",
                                         "basic_filebuf",
                                         "basic_string::",
                                         "Unable to cast Python instance",
                                         "PYBIND11_"};
  for (const char* marker : kMarkers) {
    if (std::strstr(what, marker) != nullptr) {
      return true;
    }
  }
  return std::strcmp(what, "vector") == 0 ||
         std::strcmp(what, "std::bad_alloc") == 0 ||
         std::strcmp(what, "std::exception") == 0;
}

const char* readableText(PyObject* type, const char* what) {
  if (!isInternalText(what)) {
    return what;
  }
  if (type == PyExc_MemoryError) {
    return "Not enough memory for this call: a size given is too large.";
  }
  if (type == PyExc_IndexError) {
    return "An index given to this call is out of range.";
  }
  if (std::strstr(what, "Unable to cast Python instance") != nullptr) {
    return "A value given to this call has the wrong type or is out of "
           "range.";
  }
  return "This call failed on a value it was given.";
}

void raise(PyObject* type, const char* what) {
  py::detail::raise_err(type, validText(readableText(type, what)).c_str());
}

void translate(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const py::error_already_set&) {
    throw;  // Already a Python exception: pybind11 restores it.
  } catch (const py::cast_error& e) {
    // An instance without its object reaching a class held by shared
    // pointer, by a road the guard does not see: the binding library's
    // words name a macro, not the fault.
    if (std::strstr(e.what(), "non-held to held") != nullptr) {
      raise(PyExc_TypeError,
            "cannot convert an object that was never initialised");
    } else {
      raise(PyExc_RuntimeError, e.what());
    }
  } catch (const py::builtin_exception& e) {
    // pybind11's own exceptions know their Python class: let one set itself
    // to learn it, then raise that class with the readable text.
    e.set_error();
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    raise(type, e.what());
    Py_XDECREF(type);
  } catch (const std::bad_alloc& e) {
    raise(PyExc_MemoryError, e.what());
  } catch (const std::domain_error& e) {
    raise(PyExc_ValueError, e.what());
  } catch (const std::invalid_argument& e) {
    raise(PyExc_ValueError, e.what());
  } catch (const std::length_error& e) {
    raise(PyExc_ValueError, e.what());
  } catch (const std::out_of_range& e) {
    raise(PyExc_IndexError, e.what());
  } catch (const std::range_error& e) {
    raise(PyExc_ValueError, e.what());
  } catch (const std::overflow_error& e) {
    raise(PyExc_OverflowError, e.what());
  } catch (const std::exception& e) {
    raise(PyExc_RuntimeError, e.what());
  }
  // Anything else goes on to pybind11's own translation.
}

}  // namespace

void registerExceptionTranslation() {
  py::register_local_exception_translator(translate);
}

}  // namespace velmora::python
