/*
 * Turns a Python number into a checked float rate in two steps: loadGivenRate keeps it in double
 * precision and judges only its kind, then checkedLearningRate refuses or narrows it.
 */
#include <velmora/core/python/LearningRate.h>

#include <velmora/core/python/NamedCast.h>
#include <velmora/utils/ParameterCheck.h>

namespace py = pybind11;

namespace velmora::python {

LearningRate::LearningRate(float rate) : value(rate) {
  checkLearningRate(rate);
}

bool loadGivenRate(py::handle src, bool convert, GivenRate& rate) {
  if (!src) {
    return false;
  }
  // Tested before the number caster, which can read True as 1.0.
  if (isBoolean(src)) {
    int truth = PyObject_IsTrue(src.ptr());
    if (truth < 0) {
      // A false return means a plain mismatch, so no Python error may stay set.
      PyErr_Clear();
      return false;
    }
    rate.boolean = truth != 0 ? "True" : "False";
    return true;
  }
  py::detail::make_caster<double> number;
  if (!number.load(src, convert)) {
    return false;
  }
  rate.value = static_cast<double>(number);
  rate.boolean = nullptr;
  return true;
}

LearningRate checkedLearningRate(const GivenRate& rate) {
  if (rate.boolean != nullptr) {
    refuseLearningRate(rate.boolean);
  }
  return LearningRate(narrowLearningRate(rate.value));
}

}  // namespace velmora::python
