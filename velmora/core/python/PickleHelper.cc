/*
 * Supports pickling of bound classes: it gathers and restores the Python attributes of an
 * instance, words the errors for a bad state, and collects serialized output straight into a
 * Python bytes object. attributesOf and restoreAttributes are counterparts around one (dict,
 * slots) tuple. The builders set records which __setstate__ objects accept such attributes, and
 * the two query functions look objects up in it by identity. BytesBuf is a stream buffer that is
 * written through a stream and then emptied by release(). The code works on Python objects
 * throughout, so the GIL must be held.
 */
#include <velmora/core/python/PickleHelper.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace velmora::python {

namespace {

// The first object is small; later growth is geometric, so a state of n
// bytes is reallocated O(log n) times.
constexpr size_t kFirstCapacity = 64 * 1024;

// The builders pickling installs, as their classes hold them.
std::unordered_set<PyObject*>* builders = nullptr;

}  // namespace

// Returns a null object, not None, when there is nothing to save. Otherwise either half of the
// tuple may be None: an instance without a __dict__ whose slot a is 1 and slot b is unset gives
// (None, {"a": 1}).
pybind11::object attributesOf(pybind11::handle self) {
  namespace py = pybind11;
  PyTypeObject* type = Py_TYPE(self.ptr());
  py::object dict = py::none();
  if (type->tp_dictoffset != 0) {
    py::object own = self.attr("__dict__");
    if (PyDict_Check(own.ptr()) && PyDict_GET_SIZE(own.ptr()) > 0) {
      dict = own;
    }
  }
  py::object slots = py::none();
  // Slots are Python's: only a Python subclass declares them.
  const auto& parts = py::detail::all_type_info(type);
  // True when the instance's exact type is itself a bound class; for a Python subclass the list
  // holds only its bound bases.
  bool bound = std::any_of(parts.begin(), parts.end(),
                           [type](const auto* part) { return part->type == type; });
  if (!bound) {
    py::list names = py::module_::import("copyreg").attr("_slotnames")(
        py::handle(reinterpret_cast<PyObject*>(type)));
    py::dict values;
    for (py::handle name : names) {
      // A declared slot that was never assigned raises AttributeError on reading, so it is left
      // out and stays unset after restoring.
      if (py::hasattr(self, name)) {
        values[name] = self.attr(name);
      }
    }
    if (!values.empty()) {
      slots = values;
    }
  }
  if (dict.is_none() && slots.is_none()) {
    return py::object();
  }
  return py::make_tuple(dict, slots);
}

void restoreAttributes(pybind11::handle self, pybind11::handle attributes) {
  namespace py = pybind11;
  if (!PyTuple_Check(attributes.ptr()) || PyTuple_GET_SIZE(attributes.ptr()) != 2) {
    throw py::type_error("the attributes of a pickled state must be a tuple "
                         "(dict, slots)");
  }
  py::handle dict = PyTuple_GET_ITEM(attributes.ptr(), 0);
  py::handle slots = PyTuple_GET_ITEM(attributes.ptr(), 1);
  if (!dict.is_none()) {
    // Merges into the existing dictionary, so attributes already set under other names survive.
    self.attr("__dict__").attr("update")(dict);
  }
  if (!slots.is_none()) {
    for (auto [name, value] : py::reinterpret_borrow<py::dict>(slots)) {
      // Slot values live outside __dict__, so they have to be set one by one as attributes.
      py::setattr(self, name, value);
    }
  }
}

// Builds the error and returns it without throwing. It tests self, then the argument count, and
// otherwise blames the state's type, so it is meant for calls that have already been rejected.
pybind11::type_error stateRefusal(pybind11::handle self, pybind11::handle type,
                                  const pybind11::args& args) {
  namespace py = pybind11;
  auto typeOf = [](py::handle value) {
    return std::string("an object of type '") + Py_TYPE(value.ptr())->tp_name +
           "'";
  };
  std::string owner = reinterpret_cast<PyTypeObject*>(type.ptr())->tp_name;
  // Keeps the part after the last dot: "pkg.Model" gives "Model". Without a dot, rfind returns
  // npos, and npos + 1 wraps to 0, which keeps the whole name.
  owner = owner.substr(owner.rfind('.') + 1);
  std::string function = owner + ".__setstate__()";
  if (!py::isinstance(self, type)) {
    return py::type_error(function +
                          ": argument 'self' must be an instance of " + owner +
                          ", got " + typeOf(self) + ".");
  }
  if (args.size() != 1) {
    return py::type_error(function + " takes one argument, the state (" +
                          std::to_string(args.size()) + " given).");
  }
  return py::type_error(function +
                        ": argument 'state' must be bytes or a tuple (bytes, "
                        "attributes), got " +
                        typeOf(args[0]) + ".");
}

void noteBuilderTakesAttributes(pybind11::handle cls) {
  if (builders == nullptr) {
    builders = new std::unordered_set<PyObject*>();
  }
  // Reads the class's own __dict__ instead of the attribute, because attribute access may run a
  // descriptor and yield another object than the stored one. The set keeps a bare pointer and
  // takes no reference.
  builders->insert(pybind11::dict(cls.attr("__dict__"))["__setstate__"].ptr());
}

bool builderTakesAttributes(pybind11::handle cls) {
  pybind11::str name("__setstate__");
  // Searches the base classes as well without binding the result. A subclass that inherits a noted
  // builder therefore matches, and one that defines its own __setstate__ does not.
  PyObject* builder =
      _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name.ptr());
  return builder != nullptr && builders != nullptr &&
         builders->count(builder) != 0;
}

bool isAttributeBuilder(pybind11::handle function) {
  return builders != nullptr && builders->count(function.ptr()) != 0;
}

BytesBuf::BytesBuf() = default;

// Drops bytes that were never released; release() leaves the pointer null, so nothing is freed
// twice.
BytesBuf::~BytesBuf() { Py_XDECREF(_bytes); }

void BytesBuf::advance(size_t count) {
  // pbump takes an int: states over 2 GiB advance in steps.
  while (count > 0) {
    int step = static_cast<int>(std::min<size_t>(count, size_t{1} << 30));
    pbump(step);
    count -= static_cast<size_t>(step);
  }
}

// Makes room for more bytes and keeps what is written. The first small write allocates 65536
// bytes; needing one byte beyond that grows to 98304, while a larger need is met exactly.
void BytesBuf::reserve(size_t more) {
  size_t used = _bytes == nullptr ? 0 : static_cast<size_t>(pptr() - pbase());
  size_t capacity = _bytes == nullptr ? 0 : static_cast<size_t>(epptr() - pbase());
  if (capacity - used >= more) {
    return;
  }
  size_t needed = used + more;
  // The first test catches wraparound of the sum, the second a size Python cannot represent.
  if (needed < used || needed > static_cast<size_t>(PY_SSIZE_T_MAX)) {
    throw std::runtime_error("Could not allocate bytes object!");
  }
  size_t grown = std::max({needed, kFirstCapacity, capacity + capacity / 2});
  grown = std::min(grown, static_cast<size_t>(PY_SSIZE_T_MAX));
  if (_bytes == nullptr) {
    _bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(grown));
  } else if (_PyBytes_Resize(&_bytes, static_cast<Py_ssize_t>(grown)) != 0) {
    // The object is gone on failure; what was written is lost with it.
    _bytes = nullptr;
  }
  if (_bytes == nullptr) {
    PyErr_Clear();
    setp(nullptr, nullptr);
    throw std::runtime_error("Could not allocate bytes object!");
  }
  char* begin = PyBytes_AS_STRING(_bytes);
  // Resizing may move the object, so the put area is set anew. setp also returns the write
  // position to the start, hence the advance over the bytes already used.
  setp(begin, begin + grown);
  advance(used);
}

BytesBuf::int_type BytesBuf::overflow(int_type c) {
  // An eof argument asks for no character to be stored; not_eof reports success.
  if (traits_type::eq_int_type(c, traits_type::eof())) {
    return traits_type::not_eof(c);
  }
  reserve(1);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

std::streamsize BytesBuf::xsputn(const char* data, std::streamsize n) {
  if (n <= 0) {
    return 0;
  }
  // One reservation covers the whole block, so the copy needs no splitting. Failure shows as an
  // exception, not as a short count.
  reserve(static_cast<size_t>(n));
  std::memcpy(pptr(), data, static_cast<size_t>(n));
  advance(static_cast<size_t>(n));
  return n;
}

// Trims the spare capacity and hands over the only reference, leaving the buffer empty and ready
// for new writes. With nothing written it returns empty bytes.
pybind11::bytes BytesBuf::release() {
  size_t used = _bytes == nullptr ? 0 : static_cast<size_t>(pptr() - pbase());
  if (_bytes == nullptr) {
    _bytes = PyBytes_FromStringAndSize(nullptr, 0);
  } else if (_PyBytes_Resize(&_bytes, static_cast<Py_ssize_t>(used)) != 0) {
    _bytes = nullptr;
  }
  // The old put area may point into moved or freed memory after the resize, so it is cleared
  // before either outcome.
  setp(nullptr, nullptr);
  if (_bytes == nullptr) {
    PyErr_Clear();
    throw std::runtime_error("Could not allocate bytes object!");
  }
  PyObject* result = _bytes;
  _bytes = nullptr;
  return pybind11::reinterpret_steal<pybind11::bytes>(result);
}

}  // namespace velmora::python
