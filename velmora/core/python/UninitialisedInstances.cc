#include <velmora/core/python/UninitialisedInstances.h>

#include <velmora/core/python/BoundScopes.h>

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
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

bool isUninitialisedInstance(PyObject* object) {
  if (object == nullptr) {
    return false;
  }
  // Most arguments are of a built-in or Python class, whose metaclass is
  // type: a bound class's, and its Python subclasses', never is.
  PyTypeObject* meta = Py_TYPE(Py_TYPE(object));
  if (meta == &PyType_Type) {
    return false;
  }
  return (meta == boundMetaclass ||
          PyObject_TypeCheck(object, boundObjectType)) &&
         !holdsObject(object);
}

py::handle guardedCall(py::detail::function_call& call) {
  const Guarded& function = guarded->find(&call.func);
  const std::vector<py::handle>& args = call.args;
  for (size_t i = function.firstChecked; i < args.size(); ++i) {
    if (isUninitialisedInstance(args[i].ptr())) {
      const char* role = i == 0 && call.func.is_method ? "' on" : "' with";
      throw py::type_error(
          neverInitialised("cannot call '" + function.name + role, args[i]));
    }
  }
  return function.impl(call);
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
    found.push_back(Guarded{record, record->impl, name, first});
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
}

}  // namespace velmora::python
