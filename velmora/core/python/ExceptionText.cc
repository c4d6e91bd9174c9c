/*
 * Steps in for pybind11's default translation only when a message is not valid UTF-8. Translators
 * run newest first, and rethrowing passes the exception to the next one, which is how all other
 * errors keep their usual handling.
 */
#include <velmora/core/python/ExceptionText.h>

#include <pybind11/pybind11.h>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

namespace py = pybind11;

namespace velmora::python {

namespace {

// Raises `type` with the message unless it is valid UTF-8, which the default
// translation handles; then the exception goes on to that translation.
void raiseEscaped(PyObject* type, const char* message) {
  // Must be called from inside a catch block, since the bare `throw` rethrows the exception being
  // handled there.
  Py_ssize_t length = static_cast<Py_ssize_t>(std::strlen(message));
  PyObject* valid = PyUnicode_DecodeUTF8(message, length, "strict");
  if (valid != nullptr) {
    Py_DECREF(valid);
    throw;
  }
  PyErr_Clear();
  // A Latin-1 byte 0xE9 comes out as the four characters `\xe9`.
  PyObject* text = PyUnicode_DecodeUTF8(message, length, "backslashreplace");
  if (text == nullptr) {
    throw;
  }
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

}  // namespace

void registerExceptionText() {
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) {
        std::rethrow_exception(error);
      }
    } catch (const py::error_already_set&) {
      throw;
    } catch (const py::builtin_exception&) {
      // builtin_exception derives from std::runtime_error, so it has to be caught before
      // std::exception, which would turn its Python class into RuntimeError.
      throw;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::invalid_argument& e) {
      raiseEscaped(PyExc_ValueError, e.what());
    } catch (const std::domain_error& e) {
      raiseEscaped(PyExc_ValueError, e.what());
    } catch (const std::length_error& e) {
      raiseEscaped(PyExc_ValueError, e.what());
    } catch (const std::out_of_range& e) {
      raiseEscaped(PyExc_IndexError, e.what());
    } catch (const std::range_error& e) {
      raiseEscaped(PyExc_ValueError, e.what());
    } catch (const std::overflow_error& e) {
      raiseEscaped(PyExc_OverflowError, e.what());
    } catch (const std::exception& e) {
      raiseEscaped(PyExc_RuntimeError, e.what());
    }
  });
}

}  // namespace velmora::python
