#include <velmora/core/python/UninitialisedInstances.h>

#include <velmora/core/python/BoundScopes.h>
#include <velmora/core/python/BoundSignatures.h>
#include <velmora/core/python/DescribedObject.h>
#include <velmora/core/python/PickleHelper.h>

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

// How the guard looks inside an argument, read from its parameter's type.
struct Plan {
  // Whether the argument's elements are looked at at all.
  bool walk = true;
  // A plain number, or a text, ends the search where the type names none:
  // the conversion refuses the argument at that element, before any bound
  // instance after it is read.
  bool endAtNumber = false;
  bool endAtText = false;
  // Whether the parameter takes a list or another sequence, which its
  // conversion reads by index: a mapping is refused before it is.
  bool sequence = false;
  // Whether another overload may take a mapping in this place: one is then
  // left to it rather than refused.
  bool mappingElsewhere = false;
};
using Record = py::detail::function_record;

struct Guarded {
  Record* record;
  Impl impl;
  // The name the function is reached by, for the message.
  std::string name;
  // The first argument checked: __init__ and __setstate__ take an instance
  // without its object as self.
  size_t firstChecked;
  // How argument i is looked through; the last plan stands for every later
  // argument.
  std::vector<Plan> plans;
  // The parameters' names, for the messages; empty where the signature does
  // not split.
  std::vector<std::string> parameters;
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

// Numpy's array type once the process has imported numpy, else null: until
// then nothing is a numpy array. Asking never imports it.
PyTypeObject* numpyArrayType() {
  static PyObject* arrayType = nullptr;
  if (arrayType != nullptr) {
    return reinterpret_cast<PyTypeObject*>(arrayType);
  }
  static PyObject* name = PyUnicode_InternFromString("numpy");
  PyObject* numpy = name == nullptr ? nullptr : PyImport_GetModule(name);
  if (numpy == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* type = PyObject_GetAttrString(numpy, "ndarray");
  Py_DECREF(numpy);
  if (type == nullptr || !PyType_Check(type)) {
    Py_XDECREF(type);
    PyErr_Clear();
    return nullptr;
  }
  // Kept for the life of the process, as numpy's module is.
  arrayType = type;
  return reinterpret_cast<PyTypeObject*>(arrayType);
}

// A numpy array holds bound instances only where its elements are objects.
// An array whose type cannot be read counts as holding values: the
// conversion reads it in its own way.
bool isArrayOfValues(PyObject* object) {
  PyTypeObject* arrayType = numpyArrayType();
  if (arrayType == nullptr || !PyObject_TypeCheck(object, arrayType)) {
    return false;
  }
  PyObject* dtype = PyObject_GetAttrString(object, "dtype");
  PyObject* hasObject =
      dtype == nullptr ? nullptr : PyObject_GetAttrString(dtype, "hasobject");
  int objects = hasObject == nullptr ? -1 : PyObject_IsTrue(hasObject);
  Py_XDECREF(hasObject);
  Py_XDECREF(dtype);
  if (objects < 0) {
    PyErr_Clear();
    return true;
  }
  return objects == 0;
}

// Whether object is a container the search goes into: the ones the binding
// library converts element by element (lists, tuples, dicts, sets and other
// sequences).
bool isContainer(PyObject* object) {
  if (PyList_Check(object) || PyTuple_Check(object) || PyDict_Check(object) ||
      PyAnySet_Check(object)) {
    return true;
  }
  if (!PySequence_Check(object) || holdsOnlyValues(object) ||
      isBoundInstance(object)) {
    return false;
  }
  // The array's type is read through Python: held while it is.
  py::object held = py::reinterpret_borrow<py::object>(object);
  return !isArrayOfValues(object);
}

// Looks through an argument's containers, nested to any depth and depth
// first, for an instance that holds no object; returns it, or null. A
// container met twice is walked once, so a cycle ends. Where the plan says
// so, a plain number or text ends the search: the conversion refuses the
// argument there.
class ElementSearch {
 public:
  ElementSearch(PyObject* argument, Plan plan)
      : _root(argument), _plan(plan) {}

  PyObject* find() {
    if (PyType_Check(_root) || !isContainer(_root)) {
      return nullptr;
    }
    _frames.emplace_back(py::reinterpret_borrow<py::object>(_root));
    while (!_frames.empty() && !_ended) {
      // Only a nested container costs an allocation.
      PyObject* element = next(_frames.back());
      if (element == nullptr) {
        _frames.pop_back();
        continue;
      }
      // Held: reading the next element may run Python code.
      py::object held = py::reinterpret_steal<py::object>(element);
      if (look(element)) {
        _found = std::move(held);
        return _found.ptr();
      }
    }
    return nullptr;
  }

 private:
  // A container being read, and where.
  struct Frame {
    explicit Frame(py::object container) : container(std::move(container)) {}
    py::object container;
    py::object iterator;
    Py_ssize_t position = 0;
    Py_ssize_t size = 0;
    // A dict's key, handed out after its value.
    py::object key;
  };

  // The frame's next element as a new reference, or null when it has none
  // left (or fails to be read: the conversion reports that in its words).
  PyObject* next(Frame& frame) {
    PyObject* container = frame.container.ptr();
    if (PyList_Check(container) || PyTuple_Check(container)) {
      // A list may change while a sequence inside it runs Python code.
      Py_ssize_t size = PyList_Check(container) ? PyList_GET_SIZE(container)
                                                : PyTuple_GET_SIZE(container);
      if (frame.position >= size) {
        return nullptr;
      }
      PyObject* element = PyList_Check(container)
                              ? PyList_GET_ITEM(container, frame.position)
                              : PyTuple_GET_ITEM(container, frame.position);
      ++frame.position;
      Py_INCREF(element);
      return element;
    }
    if (PyDict_Check(container)) {
      // Each value before its key: a dict read as an iterable hands out
      // only its keys, so a key the type does not name ends the search,
      // and the value must have been seen by then.
      if (frame.key) {
        return frame.key.release().ptr();
      }
      PyObject *key = nullptr, *value = nullptr;
      if (!PyDict_Next(container, &frame.position, &key, &value)) {
        return nullptr;
      }
      frame.key = py::reinterpret_borrow<py::object>(key);
      Py_INCREF(value);
      return value;
    }
    if (PyAnySet_Check(container)) {
      if (!frame.iterator) {
        PyObject* iterator = PyObject_GetIter(container);
        if (iterator == nullptr) {
          PyErr_Clear();
          return nullptr;
        }
        frame.iterator = py::reinterpret_steal<py::object>(iterator);
      }
      PyObject* element = PyIter_Next(frame.iterator.ptr());
      PyErr_Clear();
      return element;
    }
    // Other sequences by index, up to their length, as the conversion reads
    // them: a sequence without a length would never end.
    if (frame.position == 0) {
      frame.size = PySequence_Size(container);
    }
    if (frame.position >= frame.size) {
      PyErr_Clear();
      return nullptr;
    }
    PyObject* element = PySequence_GetItem(container, frame.position++);
    PyErr_Clear();
    return element;
  }

  // Whether element holds no object; a container is entered next.
  bool look(PyObject* element) {
    // The elements of most containers: numbers and text, told at once.
    PyTypeObject* type = Py_TYPE(element);
    if (type == &PyFloat_Type || type == &PyLong_Type ||
        type == &PyBool_Type) {
      _ended = _plan.endAtNumber;
      return false;
    }
    if (type == &PyUnicode_Type || type == &PyBytes_Type) {
      _ended = _plan.endAtText;
      return false;
    }
    if (PyType_Check(element)) {
      return false;
    }
    if (isUninitialisedInstance(element)) {
      return true;
    }
    if (Py_TYPE(type) == boundMetaclass || !isContainer(element)) {
      return false;
    }
    if (_seen.empty()) {
      _seen.insert(_root);
    }
    if (_seen.insert(element).second) {
      _frames.emplace_back(py::reinterpret_borrow<py::object>(element));
    }
    return false;
  }

  PyObject* _root;
  Plan _plan;
  bool _ended = false;
  std::vector<Frame> _frames;
  std::unordered_set<PyObject*> _seen;
  py::object _found;
};

bool isNumpyArray(PyObject* object) {
  PyTypeObject* arrayType = numpyArrayType();
  return arrayType != nullptr && PyObject_TypeCheck(object, arrayType);
}

// What becomes of an argument whose parameter takes a list or another
// sequence, and which is neither.
enum class SequenceCheck {
  // Left to its conversion.
  pass,
  // A sequence of a Python class: its conversion reads it by index and may
  // meet a KeyError from its __getitem__.
  watch,
  // A mapping other than a dict, which this overload cannot take but
  // another may.
  nextOverload
};

// For argument i: the conversion would read a mapping other than a dict by
// index, and raise the KeyError its first index gets. The mapping is refused
// instead, unless another overload may take it.
SequenceCheck checkSequence(const Guarded& function, size_t i,
                            const Plan& plan, PyObject* argument) {
  // What the conversion refuses, or reads without running Python code.
  if (PyList_Check(argument) || PyTuple_Check(argument) ||
      PyDict_Check(argument) || PyUnicode_Check(argument) ||
      PyBytes_Check(argument) || PyLong_Check(argument) ||
      PyFloat_Check(argument) || isNumpyArray(argument)) {
    return SequenceCheck::pass;
  }
  bool ownClass = PyType_HasFeature(Py_TYPE(argument), Py_TPFLAGS_HEAPTYPE);
  bool sequence = PySequence_Check(argument) != 0;
  // A built-in sequence reads its items in its own way.
  if (!ownClass && sequence) {
    return SequenceCheck::pass;
  }
  if (AnyOtherMapping::accepts(argument)) {
    if (plan.mappingElsewhere) {
      return SequenceCheck::nextOverload;
    }
    throw py::type_error("'" + function.parameters[i] +
                         "' must be a list or another sequence, not a "
                         "mapping ('" + Py_TYPE(argument)->tp_name + "')");
  }
  return sequence ? SequenceCheck::watch : SequenceCheck::pass;
}

// Whether error was raised inside the __getitem__ of argument's class (the
// outermost frame of its traceback runs that function's code): the
// conversion reading the argument by index met it.
bool raisedByItemOf(const py::error_already_set& error, py::handle argument) {
  try {
    if (!error.trace()) {
      return false;
    }
    py::object getItem = py::getattr(py::type::handle_of(argument),
                                     "__getitem__", py::none());
    if (!PyFunction_Check(getItem.ptr())) {
      return false;
    }
    py::object code = error.trace().attr("tb_frame").attr("f_code");
    return code.ptr() == PyFunction_GET_CODE(getItem.ptr());
  } catch (py::error_already_set&) {
    return false;
  }
}

// Runs the call, for watched arguments (bit i for argument i) whose
// conversion reads a sequence of a Python class: a KeyError from its
// __getitem__ is refused with TypeError naming the parameter, or leaves the
// call to the next overload where another may take a mapping there.
__attribute__((noinline)) py::handle callWatchingItems(
    const Guarded& function, py::detail::function_call& call,
    uint64_t watched) {
  try {
    return function.impl(call);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_KeyError)) {
      throw;
    }
    for (size_t i = 0; i < 64; ++i) {
      if ((watched >> i & 1) == 0 || !raisedByItemOf(error, call.args[i])) {
        continue;
      }
      if (function.plans[i].mappingElsewhere) {
        return PYBIND11_TRY_NEXT_OVERLOAD;
      }
      std::string message = "'" + function.parameters[i] +
                            "' must be a list or another sequence, but "
                            "reading the '" +
                            Py_TYPE(call.args[i].ptr())->tp_name +
                            "' given by index raised KeyError";
      error.restore();
      py::raise_from(PyExc_TypeError, message.c_str());
      throw py::error_already_set();
    }
    throw;
  }
}

// What a search finds, or null; a failure of the search itself (memory, an
// error it did not clear) finds nothing, and the call goes on to its
// conversion, which reports what it meets in its own words.
py::object searchArgument(py::handle argument, Plan plan) {
  try {
    ElementSearch search(argument.ptr(), plan);
    PyObject* found = search.find();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(found);
  } catch (...) {
    PyErr_Clear();
    return py::object();
  }
}

py::handle guardedCall(py::detail::function_call& call) {
  const Guarded& function = guarded->find(&call.func);
  const std::vector<py::handle>& args = call.args;
  uint64_t watched = 0;
  for (size_t i = function.firstChecked; i < args.size(); ++i) {
    const char* role = i == 0 && call.func.is_method ? "' on" : "' with";
    if (isUninitialisedInstance(args[i].ptr())) {
      throw py::type_error(
          neverInitialised("cannot call '" + function.name + role, args[i]));
    }
    const Plan& plan =
        function.plans[std::min(i, function.plans.size() - 1)];
    if (plan.sequence && !PyList_CheckExact(args[i].ptr()) &&
        !PyTuple_CheckExact(args[i].ptr())) {
      SequenceCheck check = checkSequence(function, i, plan, args[i].ptr());
      if (check == SequenceCheck::nextOverload) {
        return PYBIND11_TRY_NEXT_OVERLOAD;
      }
      if (check == SequenceCheck::watch && i < 64) {
        watched |= uint64_t{1} << i;
      }
    }
    if (plan.walk) {
      if (py::object refused = searchArgument(args[i], plan)) {
        throw py::type_error(
            neverInitialised("cannot call '" + function.name + role, refused));
      }
    }
  }
  return watched == 0 ? function.impl(call)
                      : callWatchingItems(function, call, watched);
}

// Whether a parameter so annotated can receive a container holding bound
// instances: anything but built-in values, arrays and containers of them.

// How a parameter so annotated is looked through. Built-in values, arrays
// and containers of them are not: nothing in them converts to a bound class.
// A bound class alone takes no container, so only the argument itself is
// checked. A container of bound classes is walked, to the first plain number
// or text its type does not name. A type that says nothing of its elements
// (object, dict, an unannotated parameter) is walked through.
Plan planFor(const std::string& annotation) {
  static const std::unordered_set<std::string> values = {
      "Optional", "Union", "int", "float", "str", "bool", "bytes", "None",
      "complex", "os.PathLike", "m", "n", "flags.writeable",
      "flags.c_contiguous", "flags.f_contiguous"};
  static const std::unordered_set<std::string> containers = {
      "List", "Dict", "Tuple", "Set", "Iterable", "Iterator", "Sequence",
      "Mapping"};
  static const std::unordered_set<std::string> numbers = {"int", "float",
                                                          "bool", "complex"};
  static const std::unordered_set<std::string> texts = {"str", "bytes",
                                                        "os.PathLike"};
  Plan full;
  if (annotation.find_first_not_of(' ') == std::string::npos) {
    return full;
  }
  bool bound = false, contained = false, namesNumbers = false,
       namesTexts = false;
  for (size_t at = 0; at < annotation.size();) {
    char c = annotation[at];
    if (!(std::isalpha(static_cast<unsigned char>(c)) || c == '_')) {
      ++at;
      continue;
    }
    size_t end = at;
    // A C++ name (velmora::x::Y) stands for a class bound after the
    // function.
    while (end < annotation.size() &&
           (std::isalnum(static_cast<unsigned char>(annotation[end])) ||
            annotation[end] == '_' || annotation[end] == '.' ||
            annotation[end] == ':')) {
      ++end;
    }
    std::string word = annotation.substr(at, end - at);
    bool typed = end < annotation.size() && annotation[end] == '[';
    at = end;
    if (containers.count(word) != 0) {
      // A container that does not name its elements may hold anything.
      if (!typed) {
        return full;
      }
      contained = true;
    } else if (word.compare(0, 6, "numpy.") == 0) {
      // Arrays convert from nested lists of numbers.
      namesNumbers = true;
    } else if (values.count(word) == 0) {
      // Python's own classes are named in lower case (object, dict, list,
      // handle, iterable): they say nothing of their elements.
      if (std::islower(static_cast<unsigned char>(word[0])) &&
          word.find_first_of(".:") == std::string::npos) {
        return full;
      }
      bound = true;
    }
    namesNumbers = namesNumbers || numbers.count(word) != 0;
    namesTexts = namesTexts || texts.count(word) != 0;
  }
  Plan plan;
  plan.walk = bound && contained;
  plan.endAtNumber = !namesNumbers;
  plan.endAtText = !namesTexts;
  return plan;
}

// The annotation without spaces around it, and without an Optional[...]
// around it.
std::string innerType(const std::string& annotation) {
  size_t first = annotation.find_first_not_of(' ');
  if (first == std::string::npos) {
    return "";
  }
  std::string type =
      annotation.substr(first, annotation.find_last_not_of(' ') + 1 - first);
  const std::string optional = "Optional[";
  if (type.compare(0, optional.size(), optional) == 0 && type.back() == ']') {
    return innerType(type.substr(optional.size(),
                                 type.size() - optional.size() - 1));
  }
  return type;
}

// Whether a parameter so annotated takes a list or another sequence.
bool takesSequence(const std::string& annotation) {
  std::string type = innerType(annotation);
  return type.compare(0, 5, "List[") == 0 ||
         type.compare(0, 9, "Sequence[") == 0;
}

// Whether a parameter so annotated may take a mapping other than a dict:
// anything but built-in values, arrays and the other containers. A bound
// class may (a Python class may derive from it and be a mapping too), and so
// may a type this does not know.
bool mayTakeMapping(const std::string& annotation) {
  static const std::unordered_set<std::string> refusing = {
      "List", "Tuple", "Set", "FrozenSet", "int", "float", "str", "bool",
      "bytes", "None", "complex", "os.PathLike"};
  std::string type = innerType(annotation);
  std::string head = type.substr(0, type.find('['));
  if (head == "Union") {
    // The alternatives, split at the commas outside brackets.
    int depth = 0;
    size_t start = head.size() + 1;
    for (size_t at = start; at < type.size(); ++at) {
      char c = type[at];
      depth += c == '[' ? 1 : c == ']' ? -1 : 0;
      if ((c == ',' && depth == 0) || depth < 0) {
        if (mayTakeMapping(type.substr(start, at - start))) {
          return true;
        }
        start = at + 1;
      }
    }
    return false;
  }
  return refusing.count(head) == 0 && head.compare(0, 6, "numpy.") != 0;
}

// What each overload of a chain takes; false for one whose signature does not
// split.
bool parametersOf(const Record& record, std::vector<Parameter>& found) {
  return parameters(record.signature, found) && found.size() == record.nargs &&
         !found.empty();
}

// The plans of an overload, among the overloads of its function.
std::vector<Plan> plansOf(const Record& record,
                          const std::vector<const Record*>& overloads) {
  std::vector<Parameter> found;
  if (!parametersOf(record, found)) {
    return {Plan()};
  }
  std::vector<Plan> plans;
  for (size_t i = 0; i < found.size(); ++i) {
    Plan plan = planFor(found[i].annotation);
    plan.sequence = takesSequence(found[i].annotation);
    for (const Record* other : overloads) {
      std::vector<Parameter> taken;
      if (!plan.sequence || other == &record) {
        continue;
      }
      if (!parametersOf(*other, taken) || other->has_args ||
          (i < taken.size() && mayTakeMapping(taken[i].annotation))) {
        plan.mappingElsewhere = true;
        break;
      }
    }
    plans.push_back(plan);
  }
  return plans;
}

std::vector<std::string> namesOf(const Record& record) {
  std::vector<Parameter> found;
  std::vector<std::string> names;
  if (parametersOf(record, found)) {
    for (const auto& parameter : found) {
      names.push_back(parameter.name);
    }
  }
  return names;
}

// Collects the overloads of function not guarded yet.
void collect(py::handle function, const std::string& name, bool buildsSelf,
             bool leavesState, std::vector<Guarded>& found,
             std::unordered_set<const Record*>& seen) {
  std::vector<const Record*> overloads;
  for (auto* record = boundRecord(function); record != nullptr;
       record = record->next) {
    overloads.push_back(record);
  }
  for (auto* record = boundRecord(function); record != nullptr;
       record = record->next) {
    if (record->impl == guardedCall || !seen.insert(record).second) {
      continue;
    }
    size_t first = buildsSelf || record->is_constructor ? 1 : 0;
    std::vector<Plan> plans = plansOf(*record, overloads);
    if (leavesState) {
      // What the builder reads natively is bytes; the rest is left to
      // Python, which takes any cycle.
      plans.assign(1, Plan());
      plans[0].walk = false;
    }
    found.push_back(Guarded{record, record->impl, name, first,
                            std::move(plans), namesOf(*record)});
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

void refuseUninitialisedItem(const std::string& function, py::handle item) {
  py::object refused = isUninitialisedInstance(item.ptr())
                           ? py::reinterpret_borrow<py::object>(item)
                           : searchArgument(item, Plan());
  if (refused) {
    throw py::type_error(
        neverInitialised("cannot call '" + function + "' with", refused));
  }
}

void refuseUninitialisedInstances(py::module_& module) {
  boundObjectType = reinterpret_cast<PyTypeObject*>(
      py::detail::get_internals().instance_base);
  boundMetaclass = reinterpret_cast<PyTypeObject*>(
      py::detail::get_internals().default_metaclass);
  std::vector<Guarded> found;
  std::unordered_set<const Record*> seen;
  forEachBoundMember(module, [&](py::handle member, const std::string& name,
                                const std::string& attribute) {
    bool builds = attribute == "__setstate__";
    collect(member, name, builds, builds && isAttributeBuilder(member), found,
            seen);
  });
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
