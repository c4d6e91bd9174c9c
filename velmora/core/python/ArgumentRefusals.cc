#include <velmora/core/python/ArgumentRefusals.h>

#include <velmora/core/python/BoundScopes.h>
#include <velmora/core/python/BoundSignatures.h>
#include <velmora/core/python/DescribedObject.h>
#include <velmora/core/python/NamedCast.h>

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace py = pybind11;

namespace velmora::python {

namespace {

using Record = py::detail::function_record;

// The binding library's own dispatcher, which every bound function object
// calls; the one below runs it and explains what it refuses.
using Dispatcher = PyObject* (*)(PyObject*, PyObject*, PyObject*);
Dispatcher bindingDispatcher = nullptr;

// A type as a signature writes it, "Optional[List[str]]": a name and the
// types it holds (Callable's argument list is a nameless one).
struct TypeText {
  std::string name;
  std::vector<TypeText> args;
};

size_t skipSpaces(const std::string& text, size_t at) {
  while (at < text.size() && text[at] == ' ') {
    ++at;
  }
  return at;
}

bool isNameCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' ||
         c == ':';
}

size_t parseType(const std::string& text, size_t at, TypeText& type, int depth);

// The types between the brackets at `at`; returns where they end.
size_t parseArguments(const std::string& text, size_t at,
                      std::vector<TypeText>& args, int depth) {
  ++at;
  while (at < text.size()) {
    at = skipSpaces(text, at);
    if (at >= text.size() || text[at] == ']') {
      return at + 1;
    }
    TypeText arg;
    size_t next = parseType(text, at, arg, depth + 1);
    if (next == at) {
      // Not a type (a default's text, a shape): passed over.
      ++next;
    } else {
      args.push_back(std::move(arg));
    }
    at = skipSpaces(text, next);
    if (at < text.size() && text[at] == ',') {
      ++at;
    }
  }
  return at;
}

size_t parseType(const std::string& text, size_t at, TypeText& type,
                 int depth) {
  at = skipSpaces(text, at);
  if (depth > 32 || at >= text.size()) {
    return text.size();
  }
  if (text[at] == '[') {
    return parseArguments(text, at, type.args, depth);
  }
  size_t start = at;
  while (at < text.size() && isNameCharacter(text[at])) {
    ++at;
  }
  type.name = text.substr(start, at - start);
  size_t next = skipSpaces(text, at);
  if (at > start && next < text.size() && text[next] == '[') {
    return parseArguments(text, next, type.args, depth);
  }
  return at;
}

TypeText parsed(const std::string& annotation) {
  TypeText type;
  parseType(annotation, 0, type, 0);
  return type;
}

// The name as a user knows it: a class without its module, a C++ class
// without its namespaces.
std::string shortName(const std::string& name) {
  size_t cut = name.rfind("::");
  if (cut != std::string::npos) {
    return name.substr(cut + 2);
  }
  if (name.compare(0, 6, "numpy.") == 0) {
    return name;
  }
  cut = name.rfind('.');
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

std::string shown(const TypeText& type) {
  std::string text = shortName(type.name);
  if (!type.args.empty()) {
    text += "[";
    for (size_t i = 0; i < type.args.size(); ++i) {
      text += (i == 0 ? "" : ", ") + shown(type.args[i]);
    }
    text += "]";
  }
  return text;
}

std::string withArticle(const std::string& name) {
  bool vowel = !name.empty() &&
               std::string("AEIOUaeiou").find(name[0]) != std::string::npos;
  return (vowel ? "an " : "a ") + name;
}

// What a value of the type is, as a message says it: "an integer", "None or
// a string", "a list of str", "a DataSource".
std::string described(const TypeText& type) {
  const std::string& name = type.name;
  const TypeText* first = type.args.empty() ? nullptr : &type.args[0];
  std::string inner = first == nullptr ? "" : " of " + shown(*first);
  if (name == "Optional" && first != nullptr) {
    return "None or " + described(*first);
  }
  if (name == "Union") {
    std::vector<std::string> alternatives;
    for (const auto& arg : type.args) {
      std::string text = described(arg);
      if (std::find(alternatives.begin(), alternatives.end(), text) ==
          alternatives.end()) {
        alternatives.push_back(text);
      }
    }
    std::string text;
    for (size_t i = 0; i < alternatives.size(); ++i) {
      text += (i == 0                         ? ""
               : i + 1 == alternatives.size() ? " or "
                                              : ", ") +
              alternatives[i];
    }
    return text;
  }
  static const std::unordered_map<std::string, std::string> words = {
      {"int", "an integer"},       {"float", "a number"},
      {"bool", "a bool"},          {"str", "a string"},
      {"bytes", "bytes"},          {"None", "None"},
      {"os.PathLike", "a path"},   {"object", "any object"},
      {"handle", "any object"},    {"dict", "a dict"},
      {"list", "a list"},          {"tuple", "a tuple"},
      {"iterable", "an iterable"}, {"mapping", "a mapping"},
      {"Callable", "a function"}};
  if (auto word = words.find(name); word != words.end()) {
    return word->second;
  }
  if (name == "List" || name == "Sequence") {
    return "a list" + inner;
  }
  if (name == "Set" || name == "FrozenSet") {
    return "a set" + inner;
  }
  if (name == "Iterable" || name == "Iterator") {
    return "an iterable" + inner;
  }
  if ((name == "Dict" || name == "Mapping") && type.args.size() == 2) {
    return std::string(name == "Dict" ? "a dict" : "a mapping") + " of " +
           shown(type.args[0]) + " to " + shown(type.args[1]);
  }
  if (name == "Tuple") {
    std::string text = "a tuple (";
    for (size_t i = 0; i < type.args.size(); ++i) {
      text += (i == 0 ? "" : ", ") + shown(type.args[i]);
    }
    return text + ")";
  }
  if (name == "numpy.ndarray") {
    std::string dtype = first == nullptr ? "" : first->name;
    if (dtype.compare(0, 6, "numpy.") == 0) {
      dtype.erase(0, 6);
    }
    return "a numpy array" + (dtype.empty() ? "" : " of " + dtype);
  }
  return withArticle(shown(type));
}

// The bound classes by the name signatures give them, "module.Qualname".
const std::unordered_map<std::string, PyTypeObject*>& boundClasses() {
  static auto* classes = [] {
    auto* found = new std::unordered_map<std::string, PyTypeObject*>();
    auto add = [&](const auto& registered) {
      for (const auto& [_, info] : registered) {
        py::handle type(reinterpret_cast<PyObject*>(info->type));
        try {
          std::string name =
              py::str(type.attr("__module__")).cast<std::string>() + "." +
              py::str(type.attr("__qualname__")).cast<std::string>();
          found->emplace(name, info->type);
        } catch (py::error_already_set&) {
          PyErr_Clear();
        }
      }
    };
    add(py::detail::get_internals().registered_types_cpp);
    add(py::detail::get_local_internals().registered_types_cpp);
    // A signature names a class bound after its function by its C++ name.
    auto addNative = [&](const auto& registered) {
      for (const auto& [type, info] : registered) {
        int status = 0;
        char* name =
            abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
        if (status == 0 && name != nullptr) {
          found->emplace(name, info->type);
        }
        std::free(name);
      }
    };
    addNative(py::detail::get_internals().registered_types_cpp);
    addNative(py::detail::get_local_internals().registered_types_cpp);
    return found;
  }();
  return *classes;
}

bool isText(PyObject* value) {
  return PyUnicode_Check(value) || PyBytes_Check(value) ||
         PyByteArray_Check(value);
}

bool isOtherMapping(PyObject* value) {
  return !PyDict_Check(value) && AnyOtherMapping::accepts(value);
}

// Read by index as the binding library reads a list argument.
bool readAsSequence(PyObject* value) {
  return PySequence_Check(value) && !isText(value) && !isOtherMapping(value);
}

// An integer, numpy's among them: what defines __index__. Other numbers
// (a float32, a Decimal) the binding library converts by cutting them, which
// the dispatcher below does not let it do.
bool isInteger(PyObject* value) {
  if (PyFloat_Check(value) || !PyIndex_Check(value)) {
    return false;
  }
  if (PyLong_Check(value)) {
    return true;
  }
  // Its __index__ may refuse (an instance without its object).
  py::object integer = py::reinterpret_steal<py::object>(PyNumber_Index(value));
  if (!integer) {
    PyErr_Clear();
  }
  return static_cast<bool>(integer);
}

bool isNumber(PyObject* value) {
  PyNumberMethods* number = Py_TYPE(value)->tp_as_number;
  return PyFloat_Check(value) || PyLong_Check(value) ||
         (number != nullptr &&
          (number->nb_float != nullptr || number->nb_index != nullptr));
}

// As the binding library reads a bool: True, False, None, numpy's bool,
// and an object whose truth is 0 or 1.
bool isTruthValue(PyObject* value) {
  if (value == Py_None || PyBool_Check(value)) {
    return true;
  }
  PyNumberMethods* number = Py_TYPE(value)->tp_as_number;
  if (number == nullptr || number->nb_bool == nullptr) {
    return false;
  }
  int truth = number->nb_bool(value);
  if (truth < 0) {
    PyErr_Clear();
  }
  return truth == 0 || truth == 1;
}

// Why a value was refused inside a list: its first element that does not
// convert.
struct Why {
  std::string item;
  bool mapping = false;
};

// How a call's values are read: as the calls take them; as the binding
// library converts them (a bare number to an array, say); or as it does
// when left alone, which also cuts a number that is no integer into one.
enum class Reading { exact, converting, cutting };

bool accepts(PyObject* value, const TypeText& type, Why* why,
             Reading reading = Reading::exact);

// The elements of a sequence as the conversion reads them, by index, each
// of the type; the first that is not says why.
// The element at i of a sequence read by index, as a new reference; null
// when it cannot be read.
py::object itemAt(PyObject* sequence, Py_ssize_t i) {
  PyObject* item = PySequence_GetItem(sequence, i);
  if (item == nullptr) {
    PyErr_Clear();
  }
  return py::reinterpret_steal<py::object>(item);
}

// A sequence of a Python class, rather than a list or a tuple.
bool ownSequence(PyObject* value) {
  // A bound class's metaclass is the binding library's, a Python class's is
  // type (or one of its own).
  return !PyList_Check(value) && !PyTuple_Check(value) &&
         PyType_HasFeature(Py_TYPE(value), Py_TPFLAGS_HEAPTYPE) &&
         PySequence_Check(value) &&
         py::detail::get_type_info(Py_TYPE(value)) == nullptr;
}

// The value as a message shows it; a sequence of a Python class by its
// type, as its repr may read every item.
std::string givenText(PyObject* value) {
  if (ownSequence(value)) {
    return std::string("a '") + Py_TYPE(value)->tp_name + "' sequence";
  }
  return shownValue(value);
}

// Read one at a time, up to the first that is not of the type: a sequence
// of a Python class may count its reads, or be long.
bool elementsAccepted(PyObject* value, const TypeText* type, Why* why,
                      Reading reading, Py_ssize_t expected = -1) {
  py::object items;
  if (PyAnySet_Check(value)) {
    items = py::reinterpret_steal<py::object>(PySequence_List(value));
    if (!items) {
      PyErr_Clear();
      return false;
    }
    value = items.ptr();
  }
  Py_ssize_t size = PySequence_Size(value);
  if (size < 0) {
    PyErr_Clear();
    return false;
  }
  if (expected >= 0 && size != expected) {
    return false;
  }
  for (Py_ssize_t i = 0; type != nullptr && i < size; ++i) {
    py::object item = itemAt(value, i);
    if (!item) {
      return false;
    }
    const TypeText& itemType = expected >= 0 ? type[i] : *type;
    Why inner;
    if (!accepts(item.ptr(), itemType, &inner, reading)) {
      if (why != nullptr) {
        why->mapping = isOtherMapping(item.ptr());
        why->item =
            "item " + std::to_string(i) + " is " +
            (why->mapping ? std::string("a mapping ('") +
                                Py_TYPE(item.ptr())->tp_name + "'), not a list"
                          : shownValue(item));
        // What in the item does not convert, where a dict says.
        if (!why->mapping && PyDict_Check(item.ptr()) && !inner.item.empty()) {
          why->item += ": " + inner.item;
        }
      }
      return false;
    }
  }
  return true;
}

// What numpy makes an array of: numbers, nested lists and tuples of them,
// and objects of its own (an array, a scalar, one with __array__).
bool arrayLike(PyObject* value, int depth) {
  if (value == Py_None || isText(value) || PyDict_Check(value) ||
      isOtherMapping(value) || depth > 32) {
    return false;
  }
  if (!PyList_Check(value) && !PyTuple_Check(value)) {
    // Numbers, and objects numpy reads as arrays: its own, those with an
    // array interface and buffers. Any other object would become an array
    // of objects, which no numeric array converts from.
    return PyLong_Check(value) || PyFloat_Check(value) ||
           PyComplex_Check(value) || PyObject_CheckBuffer(value) ||
           PyObject_HasAttrString(value, "__array__") ||
           PyObject_HasAttrString(value, "__array_interface__") ||
           PyObject_HasAttrString(value, "__array_struct__") ||
           std::strncmp(Py_TYPE(value)->tp_name, "numpy.", 6) == 0;
  }
  Py_ssize_t size = PySequence_Fast_GET_SIZE(value);
  for (Py_ssize_t i = 0; i < size; ++i) {
    if (!arrayLike(PySequence_Fast_GET_ITEM(value, i), depth + 1)) {
      return false;
    }
  }
  return true;
}

bool accepts(PyObject* value, const TypeText& type, Why* why, Reading reading) {
  const std::string& name = type.name;
  const TypeText* first = type.args.empty() ? nullptr : &type.args[0];
  if (name == "Optional") {
    return value == Py_None || first == nullptr ||
           accepts(value, *first, why, reading);
  }
  if (name == "Union") {
    for (const auto& arg : type.args) {
      if (accepts(value, arg, nullptr, reading)) {
        return true;
      }
    }
    return type.args.empty();
  }
  if (name == "None") {
    return value == Py_None;
  }
  if (name == "int") {
    return isInteger(value) ||
           (reading == Reading::cutting && cutToInteger(value));
  }
  if (name == "float") {
    return isNumber(value);
  }
  if (name == "bool") {
    // Left alone, the binding library reads any number by its truth (-1 and
    // NaN as True); the calls take bools, None and integers of 0 or 1.
    return reading == Reading::cutting ? isTruthValue(value)
                                       : readsAsBool(value);
  }
  if (name == "str") {
    return isText(value);
  }
  if (name == "bytes") {
    return PyBytes_Check(value);
  }
  if (name == "os.PathLike") {
    return isText(value) || PyObject_HasAttrString(value, "__fspath__");
  }
  if (name == "List" || name == "Sequence") {
    // A sequence of a Python class is not read again: it may count its
    // reads, or be long.
    return readAsSequence(value) &&
           (ownSequence(value) || elementsAccepted(value, first, why, reading));
  }
  if (name == "Tuple") {
    return readAsSequence(value) &&
           elementsAccepted(value, first, why, reading,
                            static_cast<Py_ssize_t>(type.args.size()));
  }
  if (name == "Set" || name == "FrozenSet") {
    return PyAnySet_Check(value) &&
           elementsAccepted(value, first, why, reading);
  }
  if (name == "Dict") {
    if (!PyDict_Check(value)) {
      return false;
    }
    if (type.args.size() != 2) {
      return true;
    }
    PyObject *key = nullptr, *item = nullptr;
    Py_ssize_t at = 0;
    while (PyDict_Next(value, &at, &key, &item)) {
      // Every dict of str to something this library takes is keyed by
      // column names.
      if (!accepts(key, type.args[0], nullptr, reading)) {
        if (why != nullptr) {
          why->item = "key " + shownValue(key) +
                      (type.args[0].name == "str" ? " must be a column name, "
                                                  : " is not ") +
                      described(type.args[0]);
        }
        return false;
      }
      if (!accepts(item, type.args[1], nullptr, reading)) {
        if (why != nullptr) {
          why->item = "the value of " + shownValue(key) + " is " +
                      shownValue(item) + ", not " + described(type.args[1]);
        }
        return false;
      }
    }
    return true;
  }
  if (name == "Mapping" || name == "mapping") {
    return PyDict_Check(value) || isOtherMapping(value);
  }
  if (name == "Iterable" || name == "Iterator" || name == "iterable") {
    return AnyIterable::accepts(value);
  }
  if (name == "Callable") {
    return PyCallable_Check(value) != 0;
  }
  if (name == "numpy.ndarray") {
    // A bare Python number is no array of the element type asked for, though
    // the binding library makes one of it.
    return (reading != Reading::exact ||
            (!PyLong_Check(value) && !PyFloat_Check(value))) &&
           arrayLike(value, 0);
  }
  if (name == "dict") {
    return PyDict_Check(value);
  }
  if (name == "list") {
    return PyList_Check(value);
  }
  if (name == "tuple") {
    return PyTuple_Check(value);
  }
  const auto& classes = boundClasses();
  if (auto found = classes.find(name); found != classes.end()) {
    // None stands for no object where the binding library holds a pointer.
    return value == Py_None || PyObject_TypeCheck(value, found->second);
  }
  if (name.find("::") != std::string::npos) {
    // A native class that is not bound: nothing converts to it.
    return false;
  }
  // Any other name (object, handle, a type this does not know) takes all.
  return true;
}

// How to make what the type takes from a path, where it reads files: a
// path given there is the first mistake most users make. Empty where
// there is no such way.
std::string fromPath(const TypeText& type) {
  std::string name = shortName(type.name);
  if (name.find("DataSource") != std::string::npos) {
    return " To read a file, give dataset.FileDataSource(path).";
  }
  if (name == "ColumnMapIterator") {
    return " To read a file, give data.CsvIterator(path).";
  }
  for (const auto& arg : type.args) {
    std::string hint = fromPath(arg);
    if (!hint.empty()) {
      return hint;
    }
  }
  return "";
}

// An integer the conversion refused for its value: negative where a count
// is taken, or wider than the call takes.
enum class Range { fits, negative, tooLarge };

Range rangeOf(PyObject* value, const TypeText& type, Why* why) {
  const std::string& name = type.name;
  if (name == "Tuple" && (PyTuple_Check(value) || PyList_Check(value)) &&
      PySequence_Fast_GET_SIZE(value) ==
          static_cast<Py_ssize_t>(type.args.size())) {
    for (size_t i = 0; i < type.args.size(); ++i) {
      Range range =
          rangeOf(PySequence_Fast_GET_ITEM(value, i), type.args[i], nullptr);
      if (range != Range::fits) {
        return range;
      }
    }
    return Range::fits;
  }
  if (name == "int" && isInteger(value)) {
    py::object integer =
        py::reinterpret_steal<py::object>(PyNumber_Index(value));
    if (!integer) {
      PyErr_Clear();
      return Range::fits;
    }
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    if (overflow == 0 && number == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return Range::fits;
    }
    if (overflow < 0 || (overflow == 0 && number < 0)) {
      return Range::negative;
    }
    if (overflow > 0 || number > 0xFFFFFFFFLL) {
      return Range::tooLarge;
    }
    return Range::fits;
  }
  if (name == "Optional" || name == "Union") {
    for (const auto& arg : type.args) {
      if (accepts(value, arg, nullptr)) {
        Range range = rangeOf(value, arg, why);
        if (range != Range::fits) {
          return range;
        }
      }
    }
    return Range::fits;
  }
  if ((name == "List" || name == "Sequence" || name == "Set") &&
      !type.args.empty() && !ownSequence(value) &&
      (readAsSequence(value) || PyAnySet_Check(value))) {
    py::object items;
    if (PyAnySet_Check(value)) {
      items = py::reinterpret_steal<py::object>(PySequence_List(value));
      if (!items) {
        PyErr_Clear();
        return Range::fits;
      }
      value = items.ptr();
    }
    Py_ssize_t size = PySequence_Size(value);
    if (size < 0) {
      PyErr_Clear();
    }
    for (Py_ssize_t i = 0; i < size; ++i) {
      py::object item = itemAt(value, i);
      if (!item) {
        break;
      }
      Range range = rangeOf(item.ptr(), type.args[0], nullptr);
      if (range != Range::fits) {
        if (why != nullptr) {
          why->item = "item " + std::to_string(i) + " is " + shownValue(item);
        }
        return range;
      }
    }
  }
  return Range::fits;
}

// Whether the value is the kind of container the type is (a list for a
// List, a dict for a Dict), whatever its items. A sequence of a Python class
// is not read to tell.
bool containerFits(PyObject* value, const TypeText& type) {
  if (ownSequence(value)) {
    return false;
  }
  const std::string& name = type.name;
  if (name == "Optional" || name == "Union") {
    for (const auto& arg : type.args) {
      if (containerFits(value, arg)) {
        return true;
      }
    }
    return false;
  }
  if (name == "List" || name == "Sequence" || name == "Tuple") {
    return readAsSequence(value) && !PyAnySet_Check(value);
  }
  if (name == "Set" || name == "FrozenSet") {
    return PyAnySet_Check(value);
  }
  if (name == "Dict") {
    return PyDict_Check(value);
  }
  if (name == "Mapping" || name == "mapping") {
    return PyDict_Check(value) || isOtherMapping(value);
  }
  if (name == "numpy.ndarray") {
    return readAsSequence(value);  // an array is made of a list
  }
  return false;
}

std::string functionName(const Record& record) {
  std::string name = record.name;
  py::handle scope = record.scope;
  std::string owner;
  try {
    if (scope && PyType_Check(scope.ptr())) {
      owner = py::str(scope.attr("__name__")).cast<std::string>();
    } else if (scope && PyModule_Check(scope.ptr())) {
      owner = py::str(scope.attr("__name__")).cast<std::string>();
      owner = owner.substr(owner.rfind('.') + 1);
      if (owner == "_velmora") {
        owner.clear();
      }
    }
  } catch (py::error_already_set&) {
    PyErr_Clear();
  }
  if (record.is_constructor || name == "__init__") {
    return owner.empty() ? name + "()" : owner + "()";
  }
  return (owner.empty() ? "" : owner + ".") + name + "()";
}

// What one overload makes of the call.
struct Outcome {
  // missing: every argument given converts, and a required one is not
  // given; arity: the count or the names fit no signature.
  enum Kind { arity, missing, type, range, fits } kind = fits;
  // The parameter the outcome is about, its position among the
  // parameters, and the value given for it.
  std::string parameter;
  size_t position = 0;
  PyObject* value = nullptr;
  TypeText annotation;
  Why why;
  std::string arityText;
};

Outcome outcomeOf(const Record& record, PyObject* args, PyObject* kwargs,
                  Reading reading = Reading::exact) {
  Outcome outcome;
  std::vector<Parameter> found;
  if (!parameters(record.signature, found)) {
    outcome.kind = Outcome::arity;
    return outcome;
  }
  // The parameters proper, and which of them take a value by position.
  std::vector<Parameter> named;
  size_t positionalEnd = SIZE_MAX, positionalOnly = 0;
  bool starArgs = false, starKwargs = false;
  for (const auto& parameter : found) {
    if (parameter.name == "/") {
      positionalOnly = named.size();
    } else if (parameter.stars == 2) {
      starKwargs = true;
    } else if (parameter.stars == 1) {
      starArgs = starArgs || !parameter.name.empty();
      positionalEnd = std::min(positionalEnd, named.size());
    } else {
      named.push_back(parameter);
    }
  }
  positionalEnd = std::min(positionalEnd, named.size());
  size_t self = record.is_method || record.is_constructor ? 1 : 0;
  std::vector<PyObject*> values(named.size(), nullptr);
  // Whether **kwargs takes a keyword no parameter names.
  bool swallowed = false;
  Py_ssize_t given = PyTuple_GET_SIZE(args);
  for (Py_ssize_t i = 0; i < given; ++i) {
    if (static_cast<size_t>(i) < positionalEnd) {
      values[i] = PyTuple_GET_ITEM(args, i);
    } else if (!starArgs) {
      outcome.kind = Outcome::arity;
      outcome.arityText =
          "takes at most " + std::to_string(positionalEnd - self) +
          " positional argument" + (positionalEnd - self == 1 ? "" : "s") +
          " (" + std::to_string(given - static_cast<Py_ssize_t>(self)) +
          " given)";
      return outcome;
    } else {
      swallowed = true;
    }
  }
  if (kwargs != nullptr) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t at = 0;
    while (PyDict_Next(kwargs, &at, &key, &value)) {
      const char* keyword = PyUnicode_AsUTF8(key);
      if (keyword == nullptr) {
        PyErr_Clear();
        continue;
      }
      size_t index = positionalOnly;
      while (index < named.size() && named[index].name != keyword) {
        ++index;
      }
      if (index == named.size()) {
        swallowed = true;
        if (!starKwargs) {
          outcome.kind = Outcome::arity;
          outcome.arityText =
              std::string("got an unexpected keyword argument '") + keyword +
              "'";
          return outcome;
        }
      } else if (values[index] != nullptr) {
        outcome.kind = Outcome::arity;
        outcome.arityText =
            std::string("got multiple values for argument '") + keyword + "'";
        return outcome;
      } else {
        values[index] = value;
      }
    }
  }
  for (size_t i = self; i < named.size(); ++i) {
    if (values[i] == nullptr) {
      continue;
    }
    TypeText type = parsed(named[i].annotation);
    Why why;
    // An argument declared not to take None refuses it before any
    // conversion.
    bool noneRefused = values[i] == Py_None &&
                       record.args.size() == named.size() &&
                       !record.args[i].none;
    if (noneRefused || !accepts(values[i], type, &why, reading)) {
      outcome.kind = Outcome::type;
      outcome.parameter = named[i].name;
      outcome.position = i;
      outcome.value = values[i];
      outcome.annotation = std::move(type);
      outcome.why = why;
      return outcome;
    }
  }
  for (size_t i = self; i < named.size(); ++i) {
    // A default of None that the parameter's type does not take (one the
    // binding shows for a count it needs) is no default.
    bool noneDefault = named[i].hasDefault &&
                       record.args.size() == named.size() &&
                       record.args[i].value.ptr() == Py_None &&
                       !accepts(Py_None, parsed(named[i].annotation), nullptr);
    if (values[i] == nullptr && (!named[i].hasDefault || noneDefault)) {
      // Only a call whose every argument this overload names is one it
      // was meant for.
      outcome.kind = swallowed ? Outcome::arity : Outcome::missing;
      outcome.arityText =
          "is missing the required argument '" + named[i].name + "'";
      return outcome;
    }
  }
  for (size_t i = self; i < named.size(); ++i) {
    if (values[i] == nullptr) {
      continue;
    }
    TypeText type = parsed(named[i].annotation);
    Why why;
    Range range = rangeOf(values[i], type, &why);
    if (range != Range::fits) {
      outcome.kind = Outcome::range;
      outcome.parameter = named[i].name;
      outcome.position = i;
      outcome.value = values[i];
      outcome.annotation = std::move(type);
      outcome.why = why;
      outcome.arityText = range == Range::negative ? "negative" : "large";
      return outcome;
    }
  }
  // A sequence of a Python class is not read here: where nothing else is
  // amiss, one of its items is what did not convert.
  for (size_t i = self; i < named.size(); ++i) {
    TypeText type = parsed(named[i].annotation);
    if (values[i] == nullptr || !readAsSequence(values[i]) ||
        !ownSequence(values[i]) ||
        (type.name != "List" && type.name != "Sequence")) {
      continue;
    }
    outcome.kind = Outcome::type;
    outcome.parameter = named[i].name;
    outcome.position = i;
    outcome.value = values[i];
    outcome.annotation = std::move(type);
    outcome.why.item = "an item of it does not convert";
    return outcome;
  }
  // None converts to a class held by pointer, not to one taken by
  // reference: where nothing else is amiss, that is what was refused.
  for (size_t i = self; i < named.size(); ++i) {
    if (values[i] != Py_None) {
      continue;
    }
    TypeText type = parsed(named[i].annotation);
    if (boundClasses().count(type.name) != 0) {
      outcome.kind = Outcome::type;
      outcome.parameter = named[i].name;
      outcome.position = i;
      outcome.value = values[i];
      outcome.annotation = std::move(type);
      return outcome;
    }
  }
  return outcome;
}

// The names a function takes, for a message about a call that fits none of
// its signatures.
std::string namesTaken(const Record& record) {
  std::vector<Parameter> found;
  if (!parameters(record.signature, found)) {
    return "";
  }
  std::string names;
  size_t self = record.is_method || record.is_constructor ? 1 : 0;
  size_t index = 0;
  for (const auto& parameter : found) {
    if (parameter.name.empty() || parameter.name == "/" ||
        parameter.stars != 0 || index++ < self) {
      continue;
    }
    names += (names.empty() ? "" : ", ") + parameter.name;
  }
  return names;
}

struct Explanation {
  std::string message;
  PyObject* type = PyExc_TypeError;
};

using Outcomes = std::vector<std::pair<const Record*, Outcome>>;

// Why none of the overloads took the call, from what each made of it, or
// nothing where it cannot be told.
std::optional<Explanation> explain(const Outcomes& outcomes,
                                   const std::string& function,
                                   bool onlyMappings) {
  const Outcome* best = nullptr;
  for (const auto& [_, outcome] : outcomes) {
    if (outcome.kind == Outcome::range) {
      best = &outcome;
      break;
    }
  }
  for (const auto& [_, outcome] : outcomes) {
    if (best == nullptr && outcome.kind == Outcome::fits) {
      // Every argument looks right to what the signatures say: the binding
      // library's own words stand.
      return std::nullopt;
    }
  }
  // An overload that takes every argument given, but for one it lacks, is
  // the one meant.
  bool missing = false;
  for (const auto& [_, outcome] : outcomes) {
    missing = missing || outcome.kind == Outcome::missing;
  }
  for (const auto& [_, outcome] : outcomes) {
    if (!missing && outcome.kind == Outcome::type &&
        (best == nullptr ||
         (best->kind == Outcome::type && outcome.position > best->position))) {
      best = &outcome;
    }
  }
  // Of the forms refusing the same argument, those taking its kind of
  // container (a list for a list given) are the ones meant: the message
  // names their argument and what they take.
  bool shapeMeant = false;
  if (best != nullptr && best->kind == Outcome::type) {
    for (const auto& [_, outcome] : outcomes) {
      if (outcome.kind == Outcome::type && outcome.value == best->value &&
          outcome.position == best->position &&
          containerFits(outcome.value, outcome.annotation)) {
        if (!shapeMeant) {
          best = &outcome;
        }
        shapeMeant = true;
      }
    }
  }
  if (best == nullptr) {
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& [record, outcome] : outcomes) {
        bool wanted = pass == 0 ? outcome.kind == Outcome::missing
                                : outcome.kind == Outcome::arity;
        if (wanted && !outcome.arityText.empty()) {
          std::string names = namesTaken(*record);
          std::string message = function + " " + outcome.arityText + ".";
          if (outcomes.size() == 1 && !names.empty()) {
            message += " It takes: " + names + ".";
          }
          if (onlyMappings) {
            return std::nullopt;
          }
          return Explanation{message, PyExc_TypeError};
        }
      }
    }
    return std::nullopt;
  }
  if (onlyMappings && !(best->kind == Outcome::type &&
                        (best->why.mapping || isOtherMapping(best->value)))) {
    return std::nullopt;
  }
  // The binding library names a parameter without a name argN.
  const std::string& parameter = best->parameter;
  bool unnamed =
      parameter.size() > 3 && parameter.compare(0, 3, "arg") == 0 &&
      parameter.find_first_not_of("0123456789", 3) == std::string::npos;
  std::string argument =
      unnamed
          ? "argument " + std::to_string(std::stoul(parameter.substr(3)) + 1)
          : "argument '" + parameter + "'";
  if (best->kind == Outcome::range) {
    bool negative = best->arityText == "negative";
    bool item = !best->why.item.empty();
    std::string rule = negative
                           ? (item ? " must hold integers of at least 0"
                                   : " must be an integer of at least 0")
                           : (item ? " holds an integer too large for this call"
                                   : " is an integer too large for this call");
    std::string message = function + ": " + argument + rule + ", got " +
                          givenText(best->value) +
                          (item ? " (" + best->why.item + ")" : "") + ".";
    // A TypeError, as the binding library has always raised for it: callers
    // may catch that.
    return Explanation{message, PyExc_TypeError};
  }
  // What every overload that fails at this argument takes there.
  std::vector<std::string> takes;
  std::string hint;
  for (const auto& [_, outcome] : outcomes) {
    // The same argument, whatever each overload calls it.
    if (outcome.kind == Outcome::type && outcome.value == best->value &&
        (outcome.parameter == best->parameter ||
         outcome.position == best->position) &&
        (!shapeMeant || containerFits(outcome.value, outcome.annotation))) {
      std::string text = described(outcome.annotation);
      if (std::find(takes.begin(), takes.end(), text) == takes.end()) {
        takes.push_back(text);
      }
      if (hint.empty()) {
        hint = fromPath(outcome.annotation);
      }
    }
  }
  std::string must;
  for (size_t i = 0; i < takes.size(); ++i) {
    must += (i == 0 ? "" : i + 1 == takes.size() ? " or " : ", ") + takes[i];
  }
  std::string message = function + ": " + argument + " must be " + must +
                        ", got " + givenText(best->value);
  if (!best->why.item.empty()) {
    message += " (" + best->why.item + ")";
  }
  message += ".";
  if (isText(best->value) ||
      PyObject_HasAttrString(best->value, "__fspath__")) {
    message += hint;
  }
  return Explanation{message, PyExc_TypeError};
}

std::optional<Explanation> explain(const Record* head, PyObject* args,
                                   PyObject* kwargs, bool onlyMappings) {
  Outcomes outcomes;
  for (const Record* record = head; record != nullptr; record = record->next) {
    outcomes.emplace_back(record, outcomeOf(*record, args, kwargs));
  }
  return explain(outcomes, functionName(*head), onlyMappings);
}

// The binding library refuses text of another length for a character only
// once every argument is read, in words that name none: the argument is the
// text given for a str whose default is one character, or, failing that,
// one named as characters are.
std::optional<Explanation> explainCharacter(const Record* head, PyObject* args,
                                            PyObject* kwargs) {
  std::string best;
  PyObject* bestValue = nullptr;
  int bestRank = -1;
  for (const Record* record = head; record != nullptr; record = record->next) {
    std::vector<Parameter> found;
    if (!parameters(record->signature, found)) {
      continue;
    }
    std::vector<Parameter> named;
    for (const auto& parameter : found) {
      if (parameter.stars == 0 && parameter.name != "/" &&
          !parameter.name.empty()) {
        named.push_back(parameter);
      }
    }
    Py_ssize_t given = PyTuple_GET_SIZE(args);
    for (size_t i = 0; i < named.size(); ++i) {
      PyObject* value =
          static_cast<Py_ssize_t>(i) < given ? PyTuple_GET_ITEM(args, i)
          : kwargs == nullptr
              ? nullptr
              : PyDict_GetItemString(kwargs, named[i].name.c_str());
      // None, empty or longer text, or a character past one byte.
      bool refusable =
          value != nullptr &&
          (value == Py_None ||
           (PyBytes_Check(value) && PyBytes_GET_SIZE(value) != 1) ||
           (PyUnicode_Check(value) && (PyUnicode_GetLength(value) != 1 ||
                                       PyUnicode_ReadChar(value, 0) > 0xFF)));
      TypeText type = parsed(named[i].annotation);
      if (type.name == "Optional" && type.args.size() == 1) {
        type = type.args[0];
      }
      if (!refusable || type.name != "str") {
        continue;
      }
      // The signature shows a default as its repr: "delimiter: str = ','".
      std::string signature = record->signature;
      std::string shownDefault = named[i].name + ": str = '";
      size_t at = signature.find(shownDefault);
      bool charDefault = at != std::string::npos &&
                         (at == 0 || !isNameCharacter(signature[at - 1])) &&
                         at + shownDefault.size() + 1 < signature.size() &&
                         signature[at + shownDefault.size() + 1] == '\'';
      const std::string& name = named[i].name;
      bool charName = name.find("delim") != std::string::npos ||
                      name.find("char") != std::string::npos ||
                      name.find("sep") != std::string::npos ||
                      name.find("quote") != std::string::npos;
      int rank = charDefault ? 2 : charName ? 1 : 0;
      if (rank > bestRank) {
        bestRank = rank;
        best = name;
        bestValue = value;
      }
    }
  }
  if (bestValue == nullptr) {
    return std::nullopt;
  }
  bool wide = PyUnicode_Check(bestValue) && PyUnicode_GetLength(bestValue) == 1;
  return Explanation{functionName(*head) + ": argument '" + best +
                         "' must be a single character" +
                         (wide ? " of code point 0 to 255" : "") + ", got " +
                         shownValue(bestValue) + ".",
                     PyExc_ValueError};
}

bool isCharacterRefusal(PyObject* value) {
  py::str text = py::reinterpret_steal<py::str>(PyObject_Str(value));
  if (!text) {
    PyErr_Clear();
    return false;
  }
  auto message = text.cast<std::string>();
  return message == "Expected a character, but multi-character string found" ||
         message == "Cannot convert empty string to a character" ||
         message == "Cannot convert None to a character" ||
         message.compare(0, 40, "Character code point not in range(0x100)") ==
             0;
}

bool isBindingRefusal(PyObject* value) {
  py::str text = py::reinterpret_steal<py::str>(PyObject_Str(value));
  if (!text) {
    PyErr_Clear();
    return false;
  }
  auto message = text.cast<std::string>();
  return message.find(
             "(): incompatible function arguments. The following "
             "argument types are supported:") != std::string::npos ||
         message.find(
             "(): incompatible constructor arguments. The following "
             "argument types are supported:") != std::string::npos;
}

// The failure of a call, explained where it can be. The pending error is
// kept unless a better one replaces it.
__attribute__((noinline, cold)) PyObject* explainFailure(PyObject* self,
                                                         PyObject* args,
                                                         PyObject* kwargs) {
  bool refused = PyErr_ExceptionMatches(PyExc_TypeError);
  bool keyError = !refused && PyErr_ExceptionMatches(PyExc_KeyError);
  bool valueError =
      !refused && !keyError && PyErr_ExceptionMatches(PyExc_ValueError);
  if ((!refused && !keyError && !valueError) || self == nullptr ||
      !PyCapsule_CheckExact(self) || !PyTuple_Check(args)) {
    return nullptr;
  }
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  std::optional<Explanation> explanation;
  try {
    auto capsule = py::reinterpret_borrow<py::capsule>(self);
    if (valueError) {
      if (isCharacterRefusal(value)) {
        explanation =
            explainCharacter(capsule.get_pointer<Record>(), args, kwargs);
      }
    } else if (keyError || isBindingRefusal(value)) {
      explanation = explain(capsule.get_pointer<Record>(), args, kwargs,
                            /* onlyMappings= */ keyError);
    }
  } catch (...) {
    explanation.reset();
  }
  PyErr_Clear();
  if (!explanation) {
    PyErr_Restore(type, value, trace);
    return nullptr;
  }
  if (keyError) {
    // The KeyError stays as the cause: it says which index was asked for.
    PyErr_Restore(type, value, trace);
    py::raise_from(explanation->type, explanation->message.c_str());
    return nullptr;
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(trace);
  PyErr_SetString(explanation->type, explanation->message.c_str());
  return nullptr;
}

PyObject* dispatch(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* result = bindingDispatcher(self, args, kwargs);
  if (result != nullptr) {
    return result;
  }
  return explainFailure(self, args, kwargs);
}

// How deep inside lists, tuples, sets and dicts an argument is looked
// through for a number the binding library would cut: as deep as any
// signature nests integers.
constexpr int kNestingLooked = 3;

// Where a function's overloads take integers: nowhere, only as arguments of
// their own, or inside lists, tuples, sets or dicts too.
enum class IntegerPlaces : uint8_t { none, bare, nested };

bool holdsInteger(const TypeText& type) {
  return type.name == "int" ||
         std::any_of(type.args.begin(), type.args.end(), holdsInteger);
}

IntegerPlaces placesOf(const TypeText& type) {
  if (type.name == "int") {
    return IntegerPlaces::bare;
  }
  if (type.name == "Optional" || type.name == "Union") {
    IntegerPlaces places = IntegerPlaces::none;
    for (const auto& arg : type.args) {
      places = std::max(places, placesOf(arg));
    }
    return places;
  }
  return holdsInteger(type) ? IntegerPlaces::nested : IntegerPlaces::none;
}

// Worked out once for each function, when its dispatcher is chosen.
IntegerPlaces integerPlaces(const Record* head) {
  IntegerPlaces places = IntegerPlaces::none;
  for (const Record* record = head; record != nullptr; record = record->next) {
    std::vector<Parameter> found;
    if (!parameters(record->signature, found)) {
      return IntegerPlaces::nested;
    }
    for (const auto& parameter : found) {
      places = std::max(places, placesOf(parsed(parameter.annotation)));
    }
  }
  return places;
}

// Whether the value is, or holds, a number that the binding library would cut
// to an integer, looking as deep as `depth` into containers. Looked at in
// every call: the plain values go by at once.
bool holdsCutNumber(PyObject* value, int depth) {
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyLong_Type || type == &PyFloat_Type ||
      type == &PyUnicode_Type || type == &PyBool_Type || value == Py_None) {
    return false;
  }
  bool list = type == &PyList_Type;
  if (list || type == &PyTuple_Type || type == &PyDict_Type ||
      type == &PySet_Type || type == &PyFrozenSet_Type) {
    if (depth <= 0) {
      return false;
    }
    if (list || type == &PyTuple_Type) {
      // Read by index each time: a number's __index__ may change the list.
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(value); ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(value, i);
        PyTypeObject* itemType = Py_TYPE(item);
        if (itemType == &PyLong_Type || itemType == &PyFloat_Type ||
            itemType == &PyUnicode_Type) {
          continue;
        }
        py::object held = py::reinterpret_borrow<py::object>(item);
        if (holdsCutNumber(held.ptr(), depth - 1)) {
          return true;
        }
      }
      return false;
    }
    // Copied first, for the same reason.
    py::object items = py::reinterpret_steal<py::object>(
        type == &PyDict_Type ? PyDict_Items(value) : PySequence_List(value));
    if (!items) {
      PyErr_Clear();
      return false;
    }
    return holdsCutNumber(items.ptr(), depth);
  }
  // Most other arguments are no numbers at all (int() refuses them).
  PyNumberMethods* number = type->tp_as_number;
  return number != nullptr && number->nb_int != nullptr && cutToInteger(value);
}

bool callHoldsCutNumber(PyObject* args, PyObject* kwargs, int depth) {
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
    if (holdsCutNumber(PyTuple_GET_ITEM(args, i), depth)) {
      return true;
    }
  }
  if (kwargs != nullptr) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t at = 0;
    while (PyDict_Next(kwargs, &at, &key, &value)) {
      if (holdsCutNumber(value, depth)) {
        return true;
      }
    }
  }
  return false;
}

// A call holding a number that is no integer. The binding library tries each
// overload as it is, then each again converting its arguments, which cuts
// such a number given for an integer (2.5 as a numpy float becomes 2). Each
// overload that would take the call only by cutting is passed over: the call
// goes to those after it, or, where none is left, is refused as a Python
// float there is.
__attribute__((noinline, cold)) PyObject* dispatchUncut(PyObject* self,
                                                        PyObject* args,
                                                        PyObject* kwargs) {
  const Record* head = nullptr;
  Outcomes cut;
  const Record* rest = nullptr;
  try {
    if (!PyCapsule_CheckExact(self) || !PyTuple_Check(args)) {
      return dispatch(self, args, kwargs);
    }
    head = py::reinterpret_borrow<py::capsule>(self).get_pointer<Record>();
    rest = head;
    for (const Record* record = head; record != nullptr;
         record = record->next) {
      if (outcomeOf(*record, args, kwargs, Reading::cutting).kind !=
          Outcome::fits) {
        continue;
      }
      if (outcomeOf(*record, args, kwargs, Reading::converting).kind ==
          Outcome::fits) {
        break;
      }
      cut.emplace_back(record, outcomeOf(*record, args, kwargs));
      rest = record->next;
    }
  } catch (...) {
    // Nothing is passed over where the call cannot be read.
    PyErr_Clear();
    return dispatch(self, args, kwargs);
  }
  if (rest == head) {
    return dispatch(self, args, kwargs);
  }
  if (rest == nullptr) {
    // In the words a Python float there would have, else in those of the
    // overloads passed over.
    std::optional<Explanation> explanation;
    try {
      explanation = explain(head, args, kwargs, false);
      if (!explanation) {
        explanation = explain(cut, functionName(*head), false);
      }
    } catch (...) {
      explanation.reset();
    }
    PyErr_Clear();
    if (!explanation) {
      return dispatch(self, args, kwargs);
    }
    PyErr_SetString(explanation->type, explanation->message.c_str());
    return nullptr;
  }
  // The overloads after those passed over, as a function of their own; a
  // refusal is still explained from all of them.
  PyObject* later =
      PyCapsule_New(const_cast<Record*>(rest),
                    py::detail::get_function_record_capsule_name(), nullptr);
  if (later == nullptr) {
    return nullptr;
  }
  PyObject* result = bindingDispatcher(later, args, kwargs);
  Py_DECREF(later);
  if (result != nullptr) {
    return result;
  }
  return explainFailure(self, args, kwargs);
}

// A parameter that takes a bool: its place among the call's arguments, self
// included, and its name.
struct BoolSlot {
  size_t position;
  std::string name;
};

// The bool parameters of each function that has some, by its first
// overload's record; filled once, when the dispatchers are chosen.
std::unordered_map<const Record*, std::vector<BoolSlot>>& boolSlots() {
  static auto* slots =
      new std::unordered_map<const Record*, std::vector<BoolSlot>>();
  return *slots;
}

std::vector<BoolSlot> boolSlotsOf(const Record* head) {
  std::vector<BoolSlot> slots;
  for (const Record* record = head; record != nullptr; record = record->next) {
    std::vector<Parameter> found;
    if (!parameters(record->signature, found)) {
      continue;
    }
    size_t position = 0;
    for (const auto& parameter : found) {
      if (parameter.name == "/" || parameter.stars != 0) {
        continue;
      }
      TypeText type = parsed(parameter.annotation);
      bool optional = type.name == "Optional" && type.args.size() == 1;
      if (type.name == "bool" || (optional && type.args[0].name == "bool")) {
        slots.push_back({position, parameter.name});
      }
      ++position;
    }
  }
  return slots;
}

// Whether a value given for a bool parameter of some overload is no bool,
// which the binding library would read by its truth.
bool callHoldsNonBool(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!PyCapsule_CheckExact(self)) {
    return false;
  }
  auto* head = static_cast<const Record*>(PyCapsule_GetPointer(
      self, py::detail::get_function_record_capsule_name()));
  if (head == nullptr) {
    PyErr_Clear();
    return false;
  }
  auto found = boolSlots().find(head);
  if (found == boolSlots().end()) {
    return false;
  }
  Py_ssize_t given = PyTuple_GET_SIZE(args);
  for (const auto& slot : found->second) {
    PyObject* value = nullptr;
    if (static_cast<Py_ssize_t>(slot.position) < given) {
      value = PyTuple_GET_ITEM(args, slot.position);
    } else if (kwargs != nullptr) {
      value = PyDict_GetItemString(kwargs, slot.name.c_str());
    }
    if (value != nullptr && !PyBool_Check(value) && !readsAsBool(value)) {
      return true;
    }
  }
  return false;
}

// For a function whose overloads take integers, as deep as `depth` looks
// (none below 0), or bools.
template <int depth, bool bools>
PyObject* explainingDispatcher(PyObject* self, PyObject* args,
                               PyObject* kwargs) {
  if (PyTuple_Check(args) &&
      ((depth >= 0 && callHoldsCutNumber(args, kwargs, depth)) ||
       (bools && callHoldsNonBool(self, args, kwargs)))) {
    return dispatchUncut(self, args, kwargs);
  }
  return dispatch(self, args, kwargs);
}

PyCFunction asMethod(Dispatcher dispatcher) {
  return reinterpret_cast<PyCFunction>(
      reinterpret_cast<void (*)()>(dispatcher));
}

}  // namespace

void explainArgumentRefusals(py::module_& module) {
  // A function that takes no integer and no bool needs no look at its
  // arguments.
  const PyCFunction none = asMethod(dispatch);
  const PyCFunction methods[2][3] = {
      {none, asMethod(explainingDispatcher<0, false>),
       asMethod(explainingDispatcher<kNestingLooked, false>)},
      {asMethod(explainingDispatcher<-1, true>),
       asMethod(explainingDispatcher<0, true>),
       asMethod(explainingDispatcher<kNestingLooked, true>)}};
  forEachBoundMember(
      module, [&](py::handle member, const std::string&, const std::string&) {
        const Record* head = boundRecord(member);
        if (head == nullptr) {
          return;
        }
        auto* function = reinterpret_cast<PyCFunctionObject*>(
            py::detail::get_function(member).ptr());
        PyMethodDef* definition = function->m_ml;
        PyCFunction method = definition->ml_meth;
        for (const auto& row : methods) {
          for (PyCFunction chosen : row) {
            if (method == chosen) {
              return;
            }
          }
        }
        auto dispatcher = reinterpret_cast<Dispatcher>(
            reinterpret_cast<void (*)()>(method));
        if (bindingDispatcher == nullptr) {
          bindingDispatcher = dispatcher;
        }
        // Every function the binding library makes calls its one dispatcher;
        // anything else is left alone.
        if (dispatcher != bindingDispatcher) {
          return;
        }
        auto slots = boolSlotsOf(head);
        bool bools = !slots.empty();
        if (bools) {
          boolSlots()[head] = std::move(slots);
        }
        definition->ml_meth =
            methods[bools][static_cast<int>(integerPlaces(head))];
      });
}

}  // namespace velmora::python
