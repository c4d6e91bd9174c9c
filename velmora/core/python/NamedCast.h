#pragma once

// Python values converted for a named argument or option: a value of the
// wrong type or out of range fails with a TypeError or ValueError that names
// it and says what it must be, never with the binding layer's cast error.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace velmora::python {

// What a value of T must be, as a message says it: "an integer from 0 to
// 4294967295", "None or a bool", "a list of strings".
template <typename T>
struct ValueDescription {
  static std::string text() {
    if constexpr (std::is_same_v<T, bool>) {
      return "a bool";
    } else if constexpr (std::is_same_v<T, char>) {
      return "a single character";
    } else if constexpr (std::is_integral_v<T>) {
      return "an integer from " +
             std::to_string(std::numeric_limits<T>::lowest()) + " to " +
             std::to_string(std::numeric_limits<T>::max());
    } else if constexpr (std::is_floating_point_v<T>) {
      return "a number";
    } else if constexpr (std::is_same_v<T, std::string>) {
      return "a string";
    } else {
      const auto* info = pybind11::detail::get_type_info(typeid(T));
      if (info == nullptr) {
        return "an instance of its class";
      }
      return "an instance of " +
             pybind11::str(
                 pybind11::handle(reinterpret_cast<PyObject*>(info->type))
                     .attr("__name__"))
                 .template cast<std::string>();
    }
  }
};

template <typename T>
struct ValueDescription<std::optional<T>> {
  static std::string text() { return "None or " + ValueDescription<T>::text(); }
};

template <typename T>
struct ValueDescription<std::shared_ptr<T>> {
  static std::string text() { return ValueDescription<T>::text(); }
};

template <typename T>
struct ValueDescription<std::vector<T>> {
  static std::string text() {
    return "a list of values, each " + ValueDescription<T>::text();
  }
};

template <typename A, typename B>
struct ValueDescription<std::pair<A, B>> {
  static std::string text() {
    return "a pair of " + ValueDescription<A>::text() + " and " +
           ValueDescription<B>::text();
  }
};

// The result of a Python method that a C++ interface calls, as T: a result
// of another type fails naming the method and what it must return.
template <typename T, typename Call>
T returnedBy(const std::string& method, Call&& call) {
  try {
    return call();
  } catch (const pybind11::cast_error&) {
    throw pybind11::type_error(method + " must return " +
                               ValueDescription<T>::text() + ".");
  }
}

// A value as a message shows it: its repr, cut short (it may be a megabyte
// of text), followed by its type where the repr does not show it, as in
// "True (a numpy.bool_)".
std::string shownValue(const pybind11::handle& value);

// True and False, and numpy's bools, which a bool parameter takes alike and
// a number refuses alike.
bool isBoolean(const pybind11::handle& value);

// What a bool parameter takes: a bool, None (False), and an integer of 0 or
// 1, Python's or numpy's. A number read by its truth (-1, 2, 0.5, NaN) is
// refused, as is anything else.
bool readsAsBool(const pybind11::handle& value);

// Whether the binding layer's integer conversion would take `value` only by
// cutting it: a number that is no integer, but that int() turns into one
// (numpy's floats, a float array of one element, a Decimal). Python's float
// it refuses itself; numpy's integers and bools are integers.
bool cutToInteger(const pybind11::handle& value);

// Whether a value cast to T would have such a number cut: one given for an
// integer, or for one inside an optional or a list.
template <typename T>
struct IntegerCut {
  static bool in(const pybind11::handle& value) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                  !std::is_same_v<T, char>) {
      return cutToInteger(value);
    } else {
      (void)value;
      return false;
    }
  }
};

template <typename T>
struct IntegerCut<std::optional<T>> : IntegerCut<T> {};

template <typename T>
struct IntegerCut<std::vector<T>> {
  static bool in(const pybind11::handle& value) {
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) {
      return false;
    }
    for (pybind11::handle item : value) {
      if (IntegerCut<T>::in(item)) {
        return true;
      }
    }
    return false;
  }
};

// Whether a value cast to T would be read as a bool by its truth though it is
// none: -1, 2, 0.5, NaN given for a bool.
template <typename T>
struct NotABool {
  static bool in(const pybind11::handle& value) {
    if constexpr (std::is_same_v<T, bool>) {
      return !readsAsBool(value);
    } else {
      (void)value;
      return false;
    }
  }
};

template <typename T>
struct NotABool<std::optional<T>> {
  static bool in(const pybind11::handle& value) {
    return !value.is_none() && NotABool<T>::in(value);
  }
};

// Raises the refusal of `value` for `name`: a ValueError when the value is
// of the right kind but out of range (`wrong_value`), else a TypeError.
[[noreturn]] void throwNotConvertible(const pybind11::handle& value,
                                      const std::string& name,
                                      const std::string& must_be,
                                      bool wrong_value);

// Whether `value` is of the kind T reads, so that refusing it is about its
// value: an int for an integer, text for a character.
template <typename T>
struct ValueKind {
  static bool holds(const pybind11::handle& value) {
    if constexpr (std::is_same_v<T, char>) {
      return PyUnicode_Check(value.ptr());
    } else if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
      return PyLong_Check(value.ptr()) && !isBoolean(value);
    } else {
      return false;
    }
  }
};

template <typename T>
struct ValueKind<std::optional<T>> : ValueKind<T> {};

template <typename T>
bool isOfKind(const pybind11::handle& value) {
  return ValueKind<T>::holds(value);
}

// `value` as T, or the refusal above.
template <typename T>
T castNamed(const pybind11::handle& value, const std::string& name) {
  if (IntegerCut<T>::in(value) || NotABool<T>::in(value)) {
    throwNotConvertible(value, name, ValueDescription<T>::text(),
                        /* wrong_value= */ false);
  }
  try {
    return value.cast<T>();
  } catch (const pybind11::value_error&) {
    // The binding layer refuses text of another length as a character in
    // words of its own.
    if constexpr (std::is_same_v<T, char>) {
      throwNotConvertible(value, name, ValueDescription<T>::text(),
                          isOfKind<T>(value));
    }
    throw;
  } catch (const pybind11::cast_error&) {
    throwNotConvertible(value, name, ValueDescription<T>::text(),
                        isOfKind<T>(value));
  } catch (const pybind11::reference_cast_error&) {
    // None for a class held by value; left to the binding layer, it would
    // be taken for a call that matches no signature.
    throwNotConvertible(value, name, ValueDescription<T>::text(),
                        /* wrong_value= */ false);
  }
}

}  // namespace velmora::python
