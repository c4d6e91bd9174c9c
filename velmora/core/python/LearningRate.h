#pragma once

// A learning rate as Python gives it, checked before it is narrowed to float:
// 1e308 is refused as 1e+308 rather than as inf, 1e-46 as 1e-46 rather than
// as 0, and a bool is refused rather than read as 0 or 1. Every binding that
// takes a learning rate takes a LearningRate; the train state's rate setter
// and the schedules' rates and factors read a GivenRate and check it there.

#include <pybind11/pybind11.h>

namespace velmora::python {

// A Python number read in double precision, or a bool kept as its text.
struct GivenRate {
  double value = 0.0;
  const char* boolean = nullptr;
};

// A learning rate that is a positive finite number also as a float.
struct LearningRate {
  LearningRate() = default;
  // Refuses a rate that is not a positive finite number (checkLearningRate),
  // so native callers get the check too.
  LearningRate(float rate);  // NOLINT(google-explicit-constructor)
  // Passes on wherever the engine takes a float.
  operator float() const { return value; }

  float value = 0.0f;
};

// False when src is no number at all (pybind11's reading of a float).
bool loadGivenRate(pybind11::handle src, bool convert, GivenRate& rate);

// Refuses what loadGivenRate read unless it is a positive finite number,
// with the message of checkLearningRate naming it as given.
LearningRate checkedLearningRate(const GivenRate& rate);

}  // namespace velmora::python

namespace pybind11::detail {

template <>
struct type_caster<velmora::python::GivenRate> {
  PYBIND11_TYPE_CASTER(velmora::python::GivenRate, const_name("float"));

  bool load(handle src, bool convert) {
    return velmora::python::loadGivenRate(src, convert, value);
  }
  static handle cast(const velmora::python::GivenRate& rate,
                     return_value_policy, handle) {
    return PyFloat_FromDouble(rate.value);
  }
};

template <>
struct type_caster<velmora::python::LearningRate> {
  PYBIND11_TYPE_CASTER(velmora::python::LearningRate, const_name("float"));

  bool load(handle src, bool convert) {
    velmora::python::GivenRate given;
    if (!velmora::python::loadGivenRate(src, convert, given)) {
      return false;
    }
    value = velmora::python::checkedLearningRate(given);
    return true;
  }
  static handle cast(velmora::python::LearningRate rate, return_value_policy,
                     handle) {
    return PyFloat_FromDouble(rate.value);
  }
};

}  // namespace pybind11::detail
