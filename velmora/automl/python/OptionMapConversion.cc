#include <velmora/automl/python/OptionMapConversion.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace velmora::automl::ovex {

namespace {

std::vector<int32_t> integerList(const py::handle& list) {
  std::vector<int32_t> values;
  try {
    for (const auto& element : list) {
      values.push_back(element.cast<int32_t>());
    }
  } catch (...) {
    // Whatever refused the element (a float, a string, an overflow), the user
    // sees one message.
    throw std::invalid_argument("List argument must contain only integers.");
  }
  return values;
}

OptionMap::Value optionValue(const py::handle& value) {
  // bool derives from int, so it is tested first.
  if (PyBool_Check(value.ptr())) {
    return value.cast<bool>();
  }
  if (PyLong_Check(value.ptr())) {
    return value.cast<uint32_t>();
  }
  if (PyFloat_Check(value.ptr())) {
    return static_cast<float>(value.cast<double>());
  }
  if (PyUnicode_Check(value.ptr())) {
    return value.cast<std::string>();
  }
  if (PyList_Check(value.ptr())) {
    return integerList(value);
  }
  throw std::invalid_argument(
      "Invalid type '" + py::str(value.get_type()).cast<std::string>() +
      "'. Values of parameters dictionary must be bool, int, float, str, list "
      "of integers or OVEXConfig.");
}

}  // namespace

OptionMap createOptionMap(const py::dict& options) {
  OptionMap map;
  for (const auto& [key, value] : options) {
    if (!PyUnicode_Check(key.ptr())) {
      throw std::invalid_argument("Keys of parameters map must be strings.");
    }
    auto name = key.cast<std::string>();
    map.set(name, optionValue(value));
  }
  return map;
}

}  // namespace velmora::automl::ovex
