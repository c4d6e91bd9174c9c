#include <velmora/core/python/DescribedObject.h>

namespace velmora::python {

bool AnyIterable::accepts(PyObject* object) {
  PyObject* iterator = PyObject_GetIter(object);
  if (iterator == nullptr) {
    PyErr_Clear();
    return false;
  }
  Py_DECREF(iterator);
  return true;
}

}  // namespace velmora::python
