#include <velmora/core/python/UninitialisedInstances.h>

#include <velmora/core/python/BoundScopes.h>

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace velmora::python {

namespace {

using Impl = py::handle (*)(py::detail::function_call&);
using Record = py::detail::function_record;

struct Guarded {
  Record* record;
  Impl impl;
  // The name the function is reached by, for the message.
  std::string name;
  // The first argument checked: __init__ and __setstate__ take an instance
  // without its object as self.
  size_t firstChecked;
  // Bit i: argument i may carry bound instances inside a container, so its
  // elements are looked at too. The last bit stands for every later one.
  uint64_t searched;
};

// Every guarded function, found by its record in a table open-addressed by
// a multiplicative hash: the lookup sits on every call. Filled while the
// module is made, read only afterwards; never freed, as the functions it
// serves live as long as the process.
class GuardedTable {
 public:
  const Guarded& find(const Record* record) const {
    for (size_t slot = slotOf(record);; slot = (slot + 1) & _mask) {
      const Guarded* entry = _slots[slot];
      if (entry == nullptr) {
        py::pybind11_fail("a guarded function is missing from its table");
      }
      if (entry->record == record) {
        return *entry;
      }
    }
  }

  void add(std::vector<Guarded>& more) {
    for (auto& entry : more) {
      _entries.push_back(std::move(entry));
    }
    size_t bits = 4;
    while ((size_t{1} << bits) < 2 * _entries.size()) {
      ++bits;
    }
    _shift = 64 - bits;
    _mask = (size_t{1} << bits) - 1;
    _slots.assign(size_t{1} << bits, nullptr);
    for (const auto& entry : _entries) {
      size_t slot = slotOf(entry.record);
      while (_slots[slot] != nullptr) {
        slot = (slot + 1) & _mask;
      }
      _slots[slot] = &entry;
    }
  }

 private:
  size_t slotOf(const Record* record) const {
    return static_cast<size_t>(
        (reinterpret_cast<uint64_t>(record) * 0x9E3779B97F4A7C15ULL) >> _shift);
  }

  std::deque<Guarded> _entries;
  std::vector<const Guarded*> _slots;
  size_t _mask = 0;
  unsigned _shift = 63;
};

GuardedTable* guarded = nullptr;

// An instance of several bound classes holds a value for each.
bool holdsEveryPart(py::detail::instance* parts) {
  for (const auto& part : py::detail::values_and_holders(parts)) {
    if (part.value_ptr() == nullptr || !part.instance_registered()) {
      return false;
    }
  }
  return true;
}

PyTypeObject* boundObjectType = nullptr;
PyTypeObject* boundMetaclass = nullptr;

bool isBoundInstance(PyObject* object) {
  PyTypeObject* meta = Py_TYPE(Py_TYPE(object));
  return meta == boundMetaclass || PyObject_TypeCheck(object, boundObjectType);
}

bool isUninitialisedInstance(PyObject* object) {
  if (object == nullptr) {
    return false;
  }
  // Most arguments are of a built-in or Python class, whose metaclass is
  // type: a bound class's, and its Python subclasses', never is.
  if (Py_TYPE(Py_TYPE(object)) == &PyType_Type) {
    return false;
  }
  return isBoundInstance(object) && !holdsObject(object);
}

// Sequences whose elements are never bound instances, or that stand for
// values rather than hold them: none is worth walking.
bool holdsOnlyValues(PyObject* object) {
  return PyUnicode_Check(object) || PyBytes_Check(object) ||
         PyByteArray_Check(object) || PyMemoryView_Check(object) ||
         PyRange_Check(object);
}

// A numpy array holds bound instances only where its elements are objects.
bool isArrayOfValues(PyObject* object) {
  if (!py::isinstance<py::array>(object)) {
    return false;
  }
  return py::reinterpret_borrow<py::array>(object).dtype().kind() != 'O';
}

// Looks through the containers the binding library converts element by
// element (lists, tuples, dicts, sets and other sequences, nested to any
// depth) for an instance that holds no object; returns it, or null. A
// container met twice is walked once, so a cycle ends.
class ElementSearch {
 public:
  explicit ElementSearch(PyObject* argument) : _root(argument) {}

  PyObject* find() {
    if (PyType_Check(_root) || !isContainer(_root)) {
      return nullptr;
    }
    if (PyObject* found = searchIn(_root)) {
      return found;
    }
    // Only a nested container costs an allocation.
    while (!_pending.empty()) {
      // Held here: what is found in it must outlive the search's return.
      _current = std::move(_pending.back());
      _pending.pop_back();
      if (PyObject* found = searchIn(_current.ptr())) {
        return found;
      }
    }
    return nullptr;
  }

 private:
  // Whether object is a container the search goes into.
  static bool isContainer(PyObject* object) {
    if (PyList_Check(object) || PyTuple_Check(object) ||
        PyDict_Check(object) || PyAnySet_Check(object)) {
      return true;
    }
    return PySequence_Check(object) && !holdsOnlyValues(object) &&
           !isBoundInstance(object) && !isArrayOfValues(object);
  }

  // An element: null when it is sound and not a container, itself when it
  // holds no object; a container is kept for later.
  PyObject* look(PyObject* element) {
    // The elements of most containers: numbers and text, told at once.
    PyTypeObject* type = Py_TYPE(element);
    if (type == &PyFloat_Type || type == &PyLong_Type ||
        type == &PyUnicode_Type || PyType_Check(element)) {
      return nullptr;
    }
    if (isUninitialisedInstance(element)) {
      return element;
    }
    if (Py_TYPE(Py_TYPE(element)) == boundMetaclass ||
        !isContainer(element)) {
      return nullptr;
    }
    if (_seen.empty()) {
      _seen.insert(_root);
    }
    if (_seen.insert(element).second) {
      _pending.push_back(py::reinterpret_borrow<py::object>(element));
    }
    return nullptr;
  }

  // Keeps an element the container handed out alive while it is reported.
  PyObject* keep(PyObject* element) {
    PyObject* found = look(element);
    if (found != nullptr) {
      _found = py::reinterpret_steal<py::object>(element);
    } else {
      Py_DECREF(element);
    }
    return found;
  }

  PyObject* searchIn(PyObject* container) {
    if (PyList_Check(container) || PyTuple_Check(container)) {
      // Nothing below runs Python code, so the sequence cannot change.
      PyObject** items = PySequence_Fast_ITEMS(container);
      Py_ssize_t size = PySequence_Fast_GET_SIZE(container);
      for (Py_ssize_t i = 0; i < size; ++i) {
        if (PyObject* found = look(items[i])) {
          return found;
        }
      }
      return nullptr;
    }
    if (PyDict_Check(container)) {
      Py_ssize_t position = 0;
      PyObject *key = nullptr, *value = nullptr;
      while (PyDict_Next(container, &position, &key, &value)) {
        if (PyObject* found = look(key)) {
          return found;
        }
        if (PyObject* found = look(value)) {
          return found;
        }
      }
      return nullptr;
    }
    PyObject* found = nullptr;
    if (PyAnySet_Check(container)) {
      PyObject* iterator = PyObject_GetIter(container);
      while (iterator != nullptr && found == nullptr) {
        PyObject* element = PyIter_Next(iterator);
        if (element == nullptr) {
          break;
        }
        found = keep(element);
      }
      Py_XDECREF(iterator);
    } else {
      // Other sequences by index, up to their length, as the conversion
      // reads them: this may run Python code, and a sequence without a
      // length would never end.
      Py_ssize_t size = PySequence_Size(container);
      for (Py_ssize_t i = 0; i < size && found == nullptr; ++i) {
        PyObject* element = PySequence_GetItem(container, i);
        if (element == nullptr) {
          break;
        }
        found = keep(element);
      }
    }
    // A sequence that fails to be read is left to the conversion, which
    // reports it in its own words.
    PyErr_Clear();
    return found;
  }

  PyObject* _root;
  py::object _current;
  std::vector<py::object> _pending;
  std::unordered_set<PyObject*> _seen;
  py::object _found;
};

py::handle guardedCall(py::detail::function_call& call) {
  const Guarded& function = guarded->find(&call.func);
  const std::vector<py::handle>& args = call.args;
  for (size_t i = function.firstChecked; i < args.size(); ++i) {
    const char* role = i == 0 && call.func.is_method ? "' on" : "' with";
    if (isUninitialisedInstance(args[i].ptr())) {
      throw py::type_error(
          neverInitialised("cannot call '" + function.name + role, args[i]));
    }
    if ((function.searched >> std::min<size_t>(i, 63)) & 1) {
      // The search holds what it found until the message is made.
      ElementSearch search(args[i].ptr());
      if (PyObject* refused = search.find()) {
        throw py::type_error(neverInitialised(
            "cannot call '" + function.name + role, py::handle(refused)));
      }
    }
  }
  return function.impl(call);
}

// The parameter annotations of a signature, "(a: int, b: List[X] = ...) ->
// R", each empty where the parameter has none (*args, **kwargs). False when
// the text does not split cleanly.
bool annotations(const char* signature, std::vector<std::string>& found) {
  const char* at = signature;
  if (at == nullptr || *at != '(') {
    return false;
  }
  ++at;
  std::string part;
  int depth = 0;
  char quote = 0;
  for (; *at != '\0'; ++at) {
    char c = *at;
    if (quote != 0) {
      if (c == '\\' && at[1] != '\0') {
        part += c;
        c = *++at;
      } else if (c == quote) {
        quote = 0;
      }
      part += c;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '[' || c == '(' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}' || (c == ')' && depth > 0)) {
      --depth;
    } else if ((c == ',' || c == ')') && depth == 0) {
      size_t colon = part.find(':');
      std::string annotation =
          colon == std::string::npos ? "" : part.substr(colon + 1);
      size_t equals = annotation.find(" = ");
      if (equals != std::string::npos) {
        annotation.resize(equals);
      }
      if (!part.empty() || c == ',') {
        found.push_back(annotation);
      }
      part.clear();
      if (c == ')') {
        return depth == 0;
      }
      continue;
    }
    part += c;
  }
  return false;
}

// Whether a parameter so annotated can receive a container holding bound
// instances: anything but built-in values, arrays and containers of them.
bool maySearch(const std::string& annotation) {
  static const std::unordered_set<std::string> values = {
      "List", "Dict", "Tuple", "Set", "Optional", "Union", "int", "float",
      "str", "bool", "bytes", "None", "complex", "os.PathLike",
      "numpy.ndarray", "numpy.float32", "numpy.float64", "numpy.int8",
      "numpy.int16", "numpy.int32", "numpy.int64", "numpy.uint8",
      "numpy.uint16", "numpy.uint32", "numpy.uint64", "numpy.bool_", "m",
      "n", "flags.writeable", "flags.c_contiguous", "flags.f_contiguous"};
  if (annotation.find_first_not_of(' ') == std::string::npos) {
    return true;
  }
  for (size_t at = 0; at < annotation.size();) {
    char c = annotation[at];
    if (!(std::isalpha(static_cast<unsigned char>(c)) || c == '_')) {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < annotation.size() &&
           (std::isalnum(static_cast<unsigned char>(annotation[end])) ||
            annotation[end] == '_' || annotation[end] == '.')) {
      ++end;
    }
    if (values.count(annotation.substr(at, end - at)) == 0) {
      return true;
    }
    at = end;
  }
  return false;
}

uint64_t searchedArguments(const Record& record) {
  std::vector<std::string> found;
  if (!annotations(record.signature, found) || found.size() != record.nargs) {
    return ~uint64_t{0};
  }
  uint64_t searched = 0;
  for (size_t i = 0; i < found.size(); ++i) {
    if (maySearch(found[i])) {
      searched |= uint64_t{1} << std::min<size_t>(i, 63);
    }
  }
  return searched;
}

py::detail::function_record* recordOf(py::handle function) {
  function = py::detail::get_function(function);
  if (!function || !PyCFunction_Check(function.ptr())) {
    return nullptr;
  }
  PyObject* self = PyCFunction_GET_SELF(function.ptr());
  if (self == nullptr || !PyCapsule_CheckExact(self)) {
    return nullptr;
  }
  auto capsule = py::reinterpret_borrow<py::capsule>(self);
  if (!py::detail::is_function_record_capsule(capsule)) {
    return nullptr;
  }
  return capsule.get_pointer<py::detail::function_record>();
}

// Collects the overloads of function not guarded yet.
void collect(py::handle function, const std::string& name, bool buildsSelf,
             std::vector<Guarded>& found,
             std::unordered_set<const Record*>& seen) {
  for (auto* record = recordOf(function); record != nullptr;
       record = record->next) {
    if (record->impl == guardedCall || !seen.insert(record).second) {
      continue;
    }
    size_t first = buildsSelf || record->is_constructor ? 1 : 0;
    found.push_back(
        Guarded{record, record->impl, name, first, searchedArguments(*record)});
  }
}

void collectScope(py::handle scope, std::vector<Guarded>& found,
                  std::unordered_set<const Record*>& seen) {
  std::string prefix =
      PyType_Check(scope.ptr())
          ? py::str(scope.attr("__name__")).cast<std::string>() + "."
          : std::string();
  py::dict members = scope.attr("__dict__");
  for (auto [key, value] : members) {
    if (!py::isinstance<py::str>(key)) {
      continue;
    }
    auto attribute = key.cast<std::string>();
    std::string name = prefix + attribute;
    if (PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) {
      for (const char* accessor : {"fget", "fset", "fdel"}) {
        collect(value.attr(accessor), name, false, found, seen);
      }
    } else if (PyObject_TypeCheck(value.ptr(), &PyStaticMethod_Type)) {
      collect(value.attr("__func__"), name, false, found, seen);
    } else {
      collect(value, name, attribute == "__setstate__", found, seen);
    }
  }
}

// Converting an instance to its class by value reads its object; one that
// has none gets storage nothing wrote, from the class's own allocator. Each
// class's allocator is replaced by one that refuses, naming the class: a
// conversion anywhere (an argument, an element, a cast in a function) then
// raises instead of copying. The allocator has only a size to go by, so each
// class gets its own, up to a bound; beyond it the message names none.
constexpr size_t kNamedClasses = 512;
std::array<const char*, kNamedClasses> namedClasses{};

[[noreturn]] void refuseConversion(const std::string& object) {
  throw py::type_error("cannot convert " + object +
                       ": it was never initialised");
}

template <size_t I>
void* refuseNamedConversion(size_t) {
  refuseConversion(std::string("'") + namedClasses[I] + "' object");
}

void* refuseUnnamedConversion(size_t) { refuseConversion("an object"); }

using Allocator = void* (*)(size_t);

template <size_t... I>
constexpr std::array<Allocator, sizeof...(I)> namedRefusals(
    std::index_sequence<I...>) {
  return {&refuseNamedConversion<I>...};
}

constexpr std::array<Allocator, kNamedClasses> refusals =
    namedRefusals(std::make_index_sequence<kNamedClasses>());

void refuseConversionsWithoutObject() {
  std::unordered_set<py::detail::type_info*> classes;
  for (const auto& [_, info] : py::detail::get_internals().registered_types_cpp) {
    classes.insert(info);
  }
  for (const auto& [_, info] : py::detail::get_local_internals().registered_types_cpp) {
    classes.insert(info);
  }
  size_t next = 0;
  for (auto* info : classes) {
    if (info->operator_new == refuseUnnamedConversion ||
        std::find(refusals.begin(), refusals.end(), info->operator_new) !=
            refusals.end()) {
      continue;
    }
    if (next < kNamedClasses) {
      namedClasses[next] = info->type->tp_name;
      info->operator_new = refusals[next++];
    } else {
      info->operator_new = refuseUnnamedConversion;
    }
  }
}

// Truth is the one question every object answers without a member of its
// own: a numpy array of objects asked for a bool asks its element, which
// would let an instance without its object pass as True. A class without
// __bool__ or __len__ gets a __bool__ that refuses one and otherwise answers
// as before: True, or for a subclass with a length, whether it is nonzero.
void refuseTruthWithoutObject(py::handle scope) {
  if (!PyType_Check(scope.ptr()) || py::hasattr(scope, "__bool__") ||
      py::hasattr(scope, "__len__")) {
    return;
  }
  auto name = py::str(scope.attr("__name__")).cast<std::string>();
  scope.attr("__bool__") = py::cpp_function(
      [scope, name](py::handle self) {
        if (!py::isinstance(self, scope)) {
          throw py::type_error("'__bool__' requires a '" + name + "' object");
        }
        if (!holdsObject(self)) {
          throw py::type_error(
              neverInitialised("cannot call '" + name + ".__bool__' on", self));
        }
        if (py::hasattr(py::type::handle_of(self), "__len__")) {
          return py::len(self) != 0;
        }
        return true;
      },
      py::name("__bool__"), py::is_method(scope));
}

}  // namespace

// A value may be set without an object (argument loading allocates the
// storage of an instance that has none): only a registered value was made.
bool holdsObject(py::handle instance) {
  auto* parts = reinterpret_cast<py::detail::instance*>(instance.ptr());
  if (parts->simple_layout) {
    return parts->simple_value_holder[0] != nullptr &&
           parts->simple_instance_registered;
  }
  return holdsEveryPart(parts);
}

std::string neverInitialised(const std::string& action, py::handle instance) {
  return action + " '" + Py_TYPE(instance.ptr())->tp_name +
         "' object: it was never initialised";
}

void refuseUninitialisedInstances(py::module_& module) {
  boundObjectType = reinterpret_cast<PyTypeObject*>(
      py::detail::get_internals().instance_base);
  boundMetaclass = reinterpret_cast<PyTypeObject*>(
      py::detail::get_internals().default_metaclass);
  std::vector<Guarded> found;
  std::unordered_set<const Record*> seen;
  forEachBoundScope(
      module, [&](py::handle scope) { collectScope(scope, found, seen); });
  // The table first: a function is guarded only once it can be found.
  std::vector<Record*> records;
  for (const auto& entry : found) {
    records.push_back(entry.record);
  }
  if (guarded == nullptr) {
    guarded = new GuardedTable();
  }
  guarded->add(found);
  for (auto* record : records) {
    record->impl = guardedCall;
  }
  refuseConversionsWithoutObject();
  forEachBoundScope(module, refuseTruthWithoutObject);
}

}  // namespace velmora::python
