#include <velmora/core/python/ExceptionTranslation.h>

#include <velmora/utils/FileHelpers.h>
#include <velmora/utils/LibraryText.h>

#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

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

// The plain sentence a user reads where a message is the standard
// library's or the binding layer's own words: a caller's check is missing
// there. The library's own messages pass as they are, whatever data they
// quote; a file they name stays named.
std::string readableText(PyObject* type, const char* what) {
  std::string_view message(what);
  size_t named = namedFileStart(message);
  if (!isLibraryText(message.substr(0, named))) {
    return what;
  }
  std::string text;
  if (type == PyExc_MemoryError) {
    text = "Not enough memory for this call: a size given is too large.";
  } else if (type == PyExc_IndexError) {
    text = "An index given to this call is out of range.";
  } else if (message.substr(0, named).find("Unable to cast Python instance") !=
             std::string_view::npos) {
    text =
        "A value given to this call has the wrong type or is out of range.";
  } else {
    text = "This call failed on a value it was given.";
  }
  // The file named, without what a stream failure added after it.
  if (named < message.size()) {
    text.append(message.substr(named, message.rfind("'.") + 2 - named));
  }
  return text;
}

void raise(PyObject* type, const char* what) {
  py::detail::raise_err(type, validText(readableText(type, what).c_str()).c_str());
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
