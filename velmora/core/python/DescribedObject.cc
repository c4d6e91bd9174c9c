/*
 * Tests arguments by probing the object, clearing any Python error so that a refusal leaves none
 * pending.
 */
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

bool AnyOtherMapping::accepts(PyObject* object) {
  // Lists and tuples need naming because PyMapping_Check accepts them too: it only looks for
  // subscripting.
  if (PyDict_Check(object) || PyList_Check(object) || PyTuple_Check(object) ||
      !PyMapping_Check(object)) {
    return false;
  }
  // Created once and kept for the life of the process.
  static PyObject* keys = PyUnicode_InternFromString("keys");
  if (keys == nullptr) {
    PyErr_Clear();
    return false;
  }
  int found = PyObject_HasAttr(object, keys);
  PyErr_Clear();
  return found == 1;
}

}  // namespace velmora::python
