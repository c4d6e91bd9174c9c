// The extension module's entry: __version__, set_seed and the binding
// functions of every area in a fixed order. The interpreter version guard is
// the one PYBIND11_MODULE emits: it refuses an interpreter other than the one
// the module was compiled for, with the message the module must give.

#include <velmora/Version.h>
#include <velmora/automl/python/OVEXBindings.h>
#include <velmora/compression/python/CompressionBindings.h>
#include <velmora/core/python/ArgumentRefusals.h>
#include <velmora/core/python/ExceptionTranslation.h>
#include <velmora/core/python/LoggingBindings.h>
#include <velmora/core/python/LowProtocolPickling.h>
#include <velmora/core/python/ModelBindings.h>
#include <velmora/core/python/PythonOutputSink.h>
#include <velmora/core/python/UninitialisedInstances.h>
#include <velmora/core/python/TrainBindings.h>
#include <velmora/data/python/DataBindings.h>
#include <velmora/dataset/python/DatasetBindings.h>
#include <velmora/generative/python/GenerativeBindings.h>
#include <velmora/hashing/python/HashingBindings.h>
#include <velmora/mach/python/MachRetrieverBindings.h>
#include <velmora/search/python/SearchBindings.h>
#include <velmora/seismic/python/SeismicBindings.h>
#include <velmora/telemetry/python/TelemetryBindings.h>
#include <velmora/utils/ForkedChild.h>
#include <velmora/utils/Random.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace velmora::python {

// A seed as the module takes it: an integer in the 32-bit range. Objects that
// only convert through int() (floats of any kind, decimals) are refused, so
// no seed is silently truncated.
struct Seed {
  uint32_t value = 0;
};

}  // namespace velmora::python

namespace pybind11::detail {

template <>
struct type_caster<velmora::python::Seed> {
  PYBIND11_TYPE_CASTER(velmora::python::Seed, const_name("int"));

  bool load(handle src, bool convert) {
    // Integer types, numpy's included, define __index__; floats do not.
    if (!src || !PyIndex_Check(src.ptr())) {
      return false;
    }
    make_caster<uint32_t> integer;
    if (!integer.load(src, convert)) {
      return false;
    }
    value.value = cast_op<uint32_t>(integer);
    return true;
  }

  static handle cast(velmora::python::Seed seed, return_value_policy, handle) {
    return PyLong_FromUnsignedLong(seed.value);
  }
};

}  // namespace pybind11::detail

PYBIND11_MODULE(_velmora, module) {  // NOLINT
  module.attr("__version__") = velmora::buildVersion();
  // numpy's array API is looked up once, here: done lazily, the first call
  // of two threads would hold the lookup's guard while it imports numpy and
  // waits for the interpreter lock that the other holds while it waits on
  // the guard. Where numpy cannot be imported the module still loads; the
  // calls that need arrays then say so.
  try {
    py::detail::npy_api::get();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) {
      throw;
    }
  }
  velmora::python::registerExceptionTranslation();
  // Before anything can print: progress and warnings go to sys.stdout and
  // sys.stderr.
  velmora::python::installPythonOutputSink();
  // multiprocessing forks by default on Linux: its workers must not hang at
  // their first parallel step.
  velmora::parallel::keepForkedChildrenParallel();

  module.def(
      "set_seed",
      [](velmora::python::Seed seed) { velmora::setSeed(seed.value); },
      py::arg("seed"));

  velmora::python::createLoggingSubmodule(module);
  velmora::python::createDatasetSubmodule(module);
  velmora::python::createTelemetrySubmodule(module);

  // A class is named in help() by its Python name only once it is bound:
  // models and tensors come before the data loaders that return them, and
  // column types and temporal configurations before the Ovexor constructor
  // that takes them. Calling def_submodule again returns the `tovel`
  // already made, so each area below may ask for it.
  auto tovel = module.def_submodule("tovel");
  velmora::python::createTovelNNSubmodule(tovel);

  auto data = module.def_submodule("data");
  velmora::python::createDataSubmodule(data);
  velmora::python::createHashingSubmodule(module);

  velmora::python::createTovelTrainSubmodule(tovel);
  velmora::python::createCompressionSubmodule(tovel);
  velmora::python::defineGenerativeModels(tovel);
  velmora::python::createSeismicSubmodule(tovel);
  velmora::python::createTypesSubmodule(tovel);
  velmora::python::createTemporalSubmodule(tovel);
  velmora::python::createOVEXBindings(tovel);
  velmora::python::defineMachRetriever(tovel);
  velmora::python::createSearchSubmodule(module);

  velmora::python::emptyBindingHook(module);

  // Last: these reach every function and class bound above. The guard goes
  // first, so that pickling an instance without its object keeps its own
  // words.
  velmora::python::refuseUninitialisedInstances(module);
  velmora::python::reduceAtProtocolTwoOrAbove(module);
  // After every function is made: each explains the arguments it refuses.
  velmora::python::explainArgumentRefusals(module);
}
