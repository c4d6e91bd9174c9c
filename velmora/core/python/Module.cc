// The extension module's entry: the version guard, __version__, set_seed and
// the binding functions of every area in a fixed order.

#include <velmora/Version.h>
#include <velmora/core/Random.h>
#include <velmora/core/python/LoggingBindings.h>
#include <velmora/core/python/ModelBindings.h>
#include <velmora/hashing/python/HashingBindings.h>

#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(_velmora, module) {  // NOLINT
  module.attr("__version__") = velmora::kVersion;

  module.def("set_seed", &velmora::setSeed, py::arg("seed"));

  velmora::python::createLoggingSubmodule(module);

  // Filled by the data area's binder, which runs before tovel's.
  module.def_submodule("data");
  velmora::python::createHashingSubmodule(module);

  auto tovel = module.def_submodule("tovel");
  velmora::python::createTovelNNSubmodule(tovel);
}
