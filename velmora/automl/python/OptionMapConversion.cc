/*
 * Converts a Python dict of options into a typed OptionMap, choosing the stored type from the
 * Python type of each value. Any key or value that does not fit ends the conversion with an
 * exception, so no partly filled map is returned.
 */
#include <velmora/automl/python/OptionMapConversion.h>

#include <velmora/core/python/NamedCast.h>
#include <velmora/utils/QuotedText.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace velmora::automl::ovex {

namespace {

using python::castNamed;

// The key as a message quotes it.
std::string optionName(const std::string& key) {
  return "Option " + quotedText(key);
}

std::vector<int32_t> integerList(const std::string& key,
                                 const py::handle& list) {
  std::vector<int32_t> values;
  try {
    for (const auto& element : list) {
      // Tested ahead of the cast. The throw is caught just below and comes out as the common list
      // message.
      if (python::cutToInteger(element)) {
        throw py::cast_error();
      }
      values.push_back(element.cast<int32_t>());
    }
  } catch (...) {
    // Whatever refused the element (a float, a string, an overflow), the user
    // sees one message.
    throw std::invalid_argument(
        "List argument must contain only integers. " + optionName(key) +
        " must be a list of integers from -2147483648 to 2147483647.");
  }
  return values;
}

OptionMap::Value optionValue(const std::string& key, const py::handle& value) {
  // bool derives from int, so it is tested first; numpy's bool is one too.
  if (python::isBoolean(value)) {
    return value.cast<bool>();
  }
  if (PyLong_Check(value.ptr())) {
    // A plain integer is stored unsigned, so -1 does not fit here although it is accepted inside a
    // list.
    return castNamed<uint32_t>(value, optionName(key));
  }
  if (PyFloat_Check(value.ptr())) {
    // Python floats are doubles and lose precision here: 0.1 becomes the nearest 32-bit float.
    return static_cast<float>(value.cast<double>());
  }
  if (PyUnicode_Check(value.ptr())) {
    // Text holding a lone surrogate has no UTF-8 form.
    if (PyUnicode_AsUTF8AndSize(value.ptr(), nullptr) == nullptr) {
      // The failed call left a Python error set; uncleared, it could surface in a later, unrelated
      // Python call.
      PyErr_Clear();
      throw std::invalid_argument(optionName(key) +
                                  " must be text with a UTF-8 form.");
    }
    return value.cast<std::string>();
  }
  if (PyList_Check(value.ptr())) {
    return integerList(key, value);
  }
  // Tuples and None also end here, since only real lists are taken as lists.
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
    if (PyUnicode_AsUTF8AndSize(key.ptr(), nullptr) == nullptr) {
      PyErr_Clear();
      throw std::invalid_argument(
          "Keys of parameters map must be strings with a UTF-8 form.");
    }
    // Converted only after both key checks, because messages about the value quote this name.
    auto name = key.cast<std::string>();
    map.set(name, optionValue(name, value));
  }
  return map;
}

}  // namespace velmora::automl::ovex
