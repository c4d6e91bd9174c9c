// The extension module's entry: the version guard, __version__, set_seed and
// the binding functions of every area in a fixed order.

#include <velmora/Version.h>
#include <velmora/archive/Archive.h>
#include <velmora/compression/python/CompressionBindings.h>
#include <velmora/core/Random.h>
#include <velmora/core/python/LoggingBindings.h>
#include <velmora/hashing/python/HashingBindings.h>

#include <pybind11/pybind11.h>
#include <sstream>

namespace py = pybind11;

namespace {

// Reads one archive tree and writes it again. It exercises the polymorphic
// type registrations inside the built module, which a linker could drop
// without any other symptom until a saved model failed to load.
py::bytes archiveRoundtrip(const py::bytes& bytes) {
  std::istringstream input(std::string(bytes), std::ios::binary);
  auto tree = velmora::ar::deserialize(input);
  std::ostringstream output(std::ios::binary);
  velmora::ar::serialize(tree, output);
  return py::bytes(output.str());
}

}  // namespace

PYBIND11_MODULE(_velmora, module) {  // NOLINT
  module.attr("__version__") = velmora::kVersion;

  module.def("set_seed", &velmora::setSeed, py::arg("seed"));
  module.def("_archive_roundtrip", &archiveRoundtrip, py::arg("data"));

  velmora::python::createLoggingSubmodule(module);
  velmora::python::createHashingSubmodule(module);

  // Calling def_submodule again returns the `tovel` already made, so each
  // area below may ask for it.
  auto tovel = module.def_submodule("tovel");
  velmora::python::createCompressionSubmodule(tovel);
}
