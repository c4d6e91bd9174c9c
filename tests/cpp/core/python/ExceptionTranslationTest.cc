#include "ScratchModule.h"

#include <velmora/core/python/ExceptionTranslation.h>
#include <velmora/utils/NamedBadAlloc.h>

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <new>
#include <stdexcept>
#include <string>

namespace velmora::python::testing {
namespace {

// Failures that reach the translation with words of the C++ library or of
// the binding layer: a caller's check is missing, and the user reads what
// kind of fault it was instead. Named failures keep their words.
TEST(ExceptionTranslation, InternalWordsNeverReachPython) {
  startInterpreter();
  auto m =
      py::reinterpret_borrow<py::module_>(PyImport_AddModule("scratch_errors"));
  registerExceptionTranslation();
  m.def("range_check", [] {
    throw std::out_of_range(
        "vector::_M_range_check: __n (which is 0) >= this->size() (which is "
        "0)");
  });
  m.def("bare_vector", [] { throw std::out_of_range("vector"); });
  m.def("bad_alloc", [] { throw std::bad_alloc(); });
  m.def("named_bad_alloc",
        [] { throw NamedBadAlloc("Not enough memory for a of b=1."); });
  m.def("cast", [] {
    throw py::cast_error(
        "Unable to cast Python instance to C++ type (#define "
        "PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for "
        "details)");
  });
  m.def("filebuf",
        [] { throw std::runtime_error("basic_filebuf::underflow"); });
  m.def("named",
        [] { throw std::invalid_argument("size must be at least 1."); });

  py::dict g;
  g["v"] = m;
  defineTestHelpers(g);
  py::exec(R"(
results = [err(f) for f in (v.range_check, v.bare_vector, v.bad_alloc,
                            v.named_bad_alloc, v.cast, v.filebuf, v.named)]
)",
           g);
  expectErrors(
      g["results"],
      {{"IndexError", "An index given to this call is out of range."},
       {"IndexError", "An index given to this call is out of range."},
       {"MemoryError",
        "Not enough memory for this call: a size given is too large."},
       {"MemoryError", "Not enough memory for a of b=1."},
       {"RuntimeError",
        "A value given to this call has the wrong type or is out of range."},
       {"RuntimeError", "This call failed on a value it was given."},
       {"ValueError", "size must be at least 1."}});
}

}  // namespace
}  // namespace velmora::python::testing
