#pragma once

// The one pickling scheme of every picklable class: the pickled state is the
// object's own stream form as Python bytes, read back in place.

#include <velmora/core/python/PicklingDocs.h>
#include <velmora/utils/FileHelpers.h>

#include <pybind11/pybind11.h>
#include <istream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>

namespace velmora::python {

// A read-only stream buffer over bytes it does not own. It does not seek, so
// loaders that use it must read sequentially.
class Membuf : public std::streambuf {
 public:
  Membuf(const char* begin, const char* end) {
    char* b = const_cast<char*>(begin);
    setg(b, b, const_cast<char*>(end));
  }
  ~Membuf() override = default;
};

// A write-only stream buffer that fills a Python bytes object in place,
// growing it as it goes, so a pickled state is never held twice. Growth
// reallocates, which for large objects remaps pages instead of copying them,
// and pages not yet written take no memory. Needs the GIL throughout.
class BytesBuf : public std::streambuf {
 public:
  BytesBuf();
  ~BytesBuf() override;
  BytesBuf(const BytesBuf&) = delete;
  BytesBuf& operator=(const BytesBuf&) = delete;

  // The bytes written, cut to their length; the buffer is empty afterwards.
  pybind11::bytes release();

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize n) override;

 private:
  // Room for at least `more` bytes after those written; throws, as the
  // state could not be made, when the object cannot grow.
  void reserve(size_t more);
  void advance(size_t count);

  PyObject* _bytes = nullptr;
};

// The pickled state: the bytes a stream form writes, as a Python bytes
// object. write(stream) makes them.
template <typename Write>
pybind11::bytes pickleState(Write&& write) {
  BytesBuf buffer;
  std::ostream stream(&buffer);
  write(stream);
  if (!stream) {
    throw std::runtime_error("Could not allocate bytes object!");
  }
  return buffer.release();
}

// Runs read(stream) over the state's bytes, from their start, in place.
// Nothing the library pickles leaves bytes after the object, so any left are
// refused.
template <typename Read>
auto readPickleState(const pybind11::bytes& state, Read&& read) {
  pybind11::buffer_info view = pybind11::buffer(state).request();
  const char* begin = static_cast<const char*>(view.ptr);
  Membuf buffer(begin, begin + view.size * view.itemsize);
  std::istream input(&buffer);
  auto loaded = read(input);
  requireStreamEnd(input);
  return loaded;
}

// The pickled state of a T that provides `void saveStream(std::ostream&)`
// (const or not).
template <typename T>
pybind11::bytes stateOf(T& object) {
  return pickleState([&](std::ostream& output) { object.saveStream(output); });
}

// The pickling pair of such a T; read(state) makes a std::shared_ptr<T> from
// the pickled bytes.
template <typename T, typename Read>
auto getPickleFunction(Read read) {
  namespace py = pybind11;
  return py::pickle([](T& object) { return stateOf(object); },
                    [read](const py::bytes& state) { return read(state); });
}

// The same for a T that also provides
// `static std::shared_ptr<T> loadStream(std::istream&)`.
template <typename T>
auto getPickleFunction() {
  return getPickleFunction<T>([](const pybind11::bytes& state) {
    return readPickleState(state, &T::loadStream);
  });
}

// An instance's attributes beyond its native object, as a Python subclass
// gives them: (dict, slots), each a dict or None where there are none; null
// when there are none at all. Pickling carries them as (state, attributes),
// and the builder below restores them after the object.
pybind11::object attributesOf(pybind11::handle self);
void restoreAttributes(pybind11::handle self, pybind11::handle attributes);

// The refusal of a __setstate__ call on `self` with `args` that is not one
// on an instance of `type` with one state: it names what is wrong, by type
// only, as a damaged pickle can hand over megabytes (as the state, or as
// self when it applies the state to the class).
pybind11::type_error stateRefusal(pybind11::handle self, pybind11::handle type,
                                  const pybind11::args& args);

// Whether the __setstate__ a class reaches is the builder below, which takes
// (state, attributes) as well as the state alone.
void noteBuilderTakesAttributes(pybind11::handle cls);
bool builderTakesAttributes(pybind11::handle cls);
// Whether function, as a class holds it, is such a builder. Its state's
// attributes are Python's to restore and may hold anything, the instance
// being built among them (a subclass whose attribute refers to itself), or
// another instance of a cycle that unpickling has not built yet.
bool isAttributeBuilder(pybind11::handle function);

// Installs the pickling functions above on a class, unpickling through
// read(state) where given. Unpickling builds the native object of a fresh
// instance (the one pickle and copy make). The binding library would
// silently ignore __setstate__ on a live instance, whatever its argument;
// here the argument must be bytes, or (bytes, attributes), on every call,
// and a live instance refuses a new state rather than keep its own without a
// word.
template <typename T, typename... Options, typename... Read>
void definePickling(pybind11::class_<T, Options...>& cls, Read... read) {
  static_assert(sizeof...(Read) <= 1, "at most one reader");
  namespace py = pybind11;
  cls.def(getPickleFunction<T>(read...));
  // Defined again, replacing the first, to carry its help text.
  cls.attr("__getstate__") = py::cpp_function(
      [](T& object) { return stateOf(object); }, py::name("__getstate__"),
      py::is_method(cls), docs::kGetState);
  py::object build = cls.attr("__setstate__");
  py::handle type = cls;
  // Named otherwise: the binding library treats every function it names
  // __setstate__ as a constructor and skips it on a live instance.
  cls.attr("__setstate__") = py::cpp_function(
      [build, type](py::handle self, const py::args& args) {
        // Taken as any arguments, so that the binding library's refusal,
        // which quotes them whole, never comes.
        py::handle state = args.size() == 1 ? args[0] : py::handle();
        py::handle attributes;
        if (state && PyTuple_Check(state.ptr()) &&
            PyTuple_GET_SIZE(state.ptr()) == 2) {
          attributes = PyTuple_GET_ITEM(state.ptr(), 1);
          state = PyTuple_GET_ITEM(state.ptr(), 0);
        }
        if (!py::isinstance(self, type) || !state ||
            !PyBytes_Check(state.ptr())) {
          throw stateRefusal(self, type, args);
        }
        auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
        auto holder = instance->get_value_and_holder(
            py::detail::get_type_info(typeid(T)));
        if (holder.instance_registered()) {
          throw std::runtime_error(
              "__setstate__ builds the object of an instance made by "
              "__new__; this instance already holds one.");
        }
        build(self, state);
        if (attributes) {
          restoreAttributes(self, attributes);
        }
      },
      py::name("setstate"), py::is_method(cls), docs::kSetState);
  noteBuilderTakesAttributes(cls);
}

}  // namespace velmora::python
