#pragma once

// Objects of classes written in Python are two halves: the native object and
// the Python instance whose methods it calls. The native half can outlive the
// Python one when only native code holds it, and its calls then fail. A
// binding that keeps such an object past the call stores the pointer this
// returns instead: it holds the Python instance for as long as any copy of it
// lives.

#include <pybind11/pybind11.h>

#include <memory>
#include <typeinfo>
#include <utility>
#include <vector>

namespace velmora::python {

// `ptr` itself when it has no Python instance of its own class T (a native
// object, or null); else a pointer to the same object that also owns a
// reference to that instance. Needs the interpreter lock.
template <class T>
std::shared_ptr<T> keepPythonAlive(std::shared_ptr<T> ptr) {
  namespace py = pybind11;
  if (!ptr) {
    return ptr;
  }
  // Instances of T's own registered class are those made from Python: for
  // T with a trampoline, exactly the Python subclasses. Native subclasses
  // are registered as classes of their own.
  const auto* type = py::detail::get_type_info(typeid(T));
  py::handle self =
      type ? py::detail::get_object_handle(ptr.get(), type) : py::handle();
  if (!self) {
    return ptr;
  }
  T* raw = ptr.get();
  PyObject* owner = self.inc_ref().ptr();
  return std::shared_ptr<T>(raw, [ptr = std::move(ptr), owner](T*) mutable {
    // The last copy may go on any thread; after shutdown there is no
    // interpreter left to give the reference back to.
    if (Py_IsInitialized()) {
      py::gil_scoped_acquire gil;
      Py_DECREF(owner);
      ptr.reset();
    }
  });
}

template <class T>
std::vector<std::shared_ptr<T>> keepPythonAlive(
    std::vector<std::shared_ptr<T>> ptrs) {
  for (auto& ptr : ptrs) {
    ptr = keepPythonAlive(std::move(ptr));
  }
  return ptrs;
}

}  // namespace velmora::python
