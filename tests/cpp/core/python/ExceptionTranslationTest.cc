/*
 * Checks which Python exception type and text a caller sees when a bound C++ function throws. Each
 * test starts the interpreter, gets a scratch module, registers the translation and binds
 * functions that throw chosen exceptions. A Python snippet then calls them through err and gathers
 * the results in a list. The list is compared entry by entry with the expected pairs, so the order
 * of calls in the snippet and the order of the expected pairs must match.
 */
#include "ScratchModule.h"

#include <velmora/core/python/ExceptionTranslation.h>
#include <velmora/utils/NamedBadAlloc.h>

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <iterator>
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
  // PyImport_AddModule returns a borrowed reference, since the interpreter's module table owns the
  // module. Stealing it instead would release it once too often.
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
  // Both memory failures become MemoryError, but this one carries a text of its own that must
  // survive, while the plain std::bad_alloc gets the general sentence.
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

// The library's own messages pass whole, whatever their data holds; only a
// message that is, as a whole, the standard library's or the binding
// layer's is replaced, and the file a reader named stays named.
TEST(ExceptionTranslation, OnlyLibraryWordsAreReplacedAndTheFileStays) {
  startInterpreter();
  auto m =
      py::reinterpret_borrow<py::module_>(PyImport_AddModule("scratch_own"));
  registerExceptionTranslation();
  // Library phrases occur inside these texts, and the third even starts with one, so neither a
  // search for such a phrase nor a test of the prefix "vector::" is enough to decide on a
  // replacement.
  const std::string own[] = {
      "Expected 2 columns. But received row 'why does std::vector::at throw, "
      "and not [],2,x' with 3 columns. In file 'q.csv'.",
      "Column 'vector::size' was not found. The columns are 'vector::size2'.",
      "vector::push_back is neither numerical nor categorical.",
      "Unable to open input file '/tmp/basic_string::_M_create/"
      "basic_filebuf::underflow/PYBIND11_x'",
      "Invalid label 'vector::_M_range_check: __n (which is 1)'.",
      "Feature 'Unable to cast Python instance' is unknown.",
  };
  m.def("own", [](const std::string& text) {
    throw std::invalid_argument(text);
  });
  // The same texts go through the binding layer's own exception class as well, since a message
  // must not be judged by the class that carries it.
  m.def("own_value", [](const std::string& text) { throw py::value_error(text); });
  // The suffix is either empty or names a file, which lets one function test the bare library
  // message and the one a reader has added its file to.
  m.def("range", [](const std::string& suffix) {
    throw std::out_of_range(
        "vector::_M_range_check: __n (which is 3) >= this->size() (which is "
        "3)" +
        suffix);
  });
  m.def("stoi", [](const std::string& suffix) {
    throw std::invalid_argument("stoi" + suffix);
  });
  m.def("create", [](const std::string& suffix) {
    throw std::length_error("basic_string::_M_create" + suffix);
  });
  m.def("filebuf", [](const std::string& suffix) {
    // The standard failure class may append the text of its error code to what it is given, so the
    // file part need not stand at the very end of what().
    throw std::ios_base::failure(
        "basic_filebuf::underflow error reading the file: Is a directory" +
        suffix);
  });
  m.def("index_value", [](const std::string& suffix) {
    throw py::index_error("basic_string::at: __n (which is 9) >= "
                          "this->size() (which is 2)" +
                          suffix);
  });

  py::dict g;
  g["v"] = m;
  g["own"] = py::cast(std::vector<std::string>(std::begin(own), std::end(own)));
  defineTestHelpers(g);
  // The file name in named itself contains " In file '". Cutting at the last occurrence would keep
  // just " In file 'y'.csv'.", so the expected text holds the whole suffix from the first one. The
  // replaced list runs over functions first and suffixes second, giving ten entries.
  py::exec(R"(
kept = [err(lambda t=t: v.own(t)) for t in own]
kept += [err(lambda t=t: v.own_value(t)) for t in own]
named = " In file '/data/vector::x In file 'y'.csv'."
replaced = [err(lambda f=f, s=s: f(s))
            for f in (v.range, v.stoi, v.create, v.filebuf, v.index_value)
            for s in ("", named)]
)",
           g);
  // The six texts are expected twice, first as thrown by std::invalid_argument and then by
  // py::value_error. Both reach Python as ValueError.
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& text : own) {
    kept.emplace_back("ValueError", text);
  }
  for (const auto& text : own) {
    kept.emplace_back("ValueError", text);
  }
  expectErrors(g["kept"], kept);

  const std::string named = " In file '/data/vector::x In file 'y'.csv'.";
  std::vector<std::pair<std::string, std::string>> replaced;
  for (const auto& [type, text] :
       std::vector<std::pair<std::string, std::string>>{
           {"IndexError", "An index given to this call is out of range."},
           {"ValueError", "This call failed on a value it was given."},
           {"ValueError", "This call failed on a value it was given."},
           {"RuntimeError", "This call failed on a value it was given."},
           {"IndexError", "An index given to this call is out of range."}}) {
    // Two entries per function, in the order of the suffixes in the snippet: the general sentence
    // alone, then the same sentence followed by the file.
    replaced.emplace_back(type, text);
    replaced.emplace_back(type, text + named);
  }
  expectErrors(g["replaced"], replaced);
}

}  // namespace
}  // namespace velmora::python::testing
