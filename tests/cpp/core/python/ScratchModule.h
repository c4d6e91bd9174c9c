#pragma once

// The binders under test installed into a scratch module of an embedded
// interpreter, and a way to run Python snippets against it.

#include <velmora/core/python/LossBindings.h>
#include <velmora/core/python/ModelBindings.h>
#include <velmora/core/python/ModelParams.h>
#include <velmora/core/python/OpBindings.h>
#include <velmora/core/python/TrainBindings.h>
#include <velmora/hashing/python/HashingBindings.h>

#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

namespace velmora::python::testing {

namespace py = pybind11;

// One interpreter for the whole program: numpy cannot be loaded again into a
// second one, so it is never finalised.
inline void startInterpreter() {
  static auto* interpreter = new py::scoped_interpreter();
  (void)interpreter;
}

// `scratch`, with hashing, tovel.nn, tovel.train, the op classes, losses and
// dictionaries.
inline py::module_ scratchModule() {
  startInterpreter();
  static auto* module = [] {
    auto* m = new py::module_(
        py::reinterpret_borrow<py::module_>(PyImport_AddModule("scratch")));
    createHashingSubmodule(*m);
    auto tovel = m->def_submodule("tovel");
    createTovelNNSubmodule(tovel);
    createTovelTrainSubmodule(tovel);
    defineOps(*m);
    defineLosses(*m);
    defineModelParams(*m);
    return m;
  }();
  return *module;
}

// Defines `np` and `err` in the globals. err(f) is None when f() succeeds,
// else the pair (exception class name, message).
inline void defineTestHelpers(py::dict& globals) {
  globals["__builtins__"] = py::module_::import("builtins");
  globals["np"] = py::module_::import("numpy");
  py::exec(R"(
def err(f):
    try:
        f()
    except Exception as e:
        return (type(e).__name__, str(e))
    return None
)",
           globals);
}

// Runs the code with `v` (the scratch module), `np` and `err` defined and
// returns its globals.
inline py::dict runPython(const char* code) {
  auto scratch = scratchModule();
  py::dict globals;
  globals["v"] = scratch;
  defineTestHelpers(globals);
  py::exec(code, globals);
  return globals;
}

// err(...) results as (class name, message), or ("", "") for no error.
inline std::pair<std::string, std::string> errorOf(const py::handle& result) {
  if (result.is_none()) {
    return {"", ""};
  }
  return result.cast<std::pair<std::string, std::string>>();
}

using Error = std::pair<std::string, std::string>;

// Each err(...) result against its (class name, message); an empty message
// checks the class only.
inline void expectErrors(const py::handle& results,
                         const std::vector<Error>& expected) {
  auto list = results.cast<std::vector<py::object>>();
  ASSERT_EQ(list.size(), expected.size());
  for (size_t i = 0; i < list.size(); i++) {
    auto [type, message] = errorOf(list[i]);
    EXPECT_EQ(type, expected[i].first) << "case " << i;
    if (!expected[i].second.empty()) {
      EXPECT_EQ(message, expected[i].second) << "case " << i;
    }
  }
}

}  // namespace velmora::python::testing
