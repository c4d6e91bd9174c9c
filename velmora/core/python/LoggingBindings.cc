/*
 * Exposes the functions of the native logging namespace as a Python submodule named logging, each
 * bound by its address with no wrapper in between.
 */
#include <velmora/core/python/LoggingBindings.h>

#include <velmora/logging/Logger.h>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace velmora::python {

void createLoggingSubmodule(py::module_& module) {
  auto submodule = module.def_submodule("logging");

  // C++ default arguments do not travel with a function pointer, so Python's defaults are stated
  // here. The help text repeats them, the pattern's value included, and has to change with them.
  submodule.def("setup", &logging::setup, py::arg("log_to_stderr") = true,
                py::arg("path") = "", py::arg("level") = "info",
                py::arg("pattern") = logging::kDefaultPattern,
                py::arg("flush_interval") = 10,
                R"pbdoc(
Set up the library's logger, replacing any earlier one. A failure is
reported on standard error, never raised.

Parameters
----------
log_to_stderr : bool, default True
    Print logs to standard error.
path : str, default ''
    File to write logs to; an empty path means no file log.
level : str, default 'info'
    Print logs up to this level. One of trace, debug, info, warn, critical,
    error and off.
pattern : str, default '[%Y-%m-%dT%T] [%l] | %v'
    Format string of each log line.
flush_interval : int, default 10
    Interval in seconds at which logs are flushed while in operation.
)pbdoc");

  // A bare address compiles only while the function has a single overload; with a second one, this
  // line would need py::overload_cast to pick between them. The same holds for the functions
  // below.
  submodule.def("critical", &logging::critical,
                "Write to logs with level critical.");
  submodule.def("error", &logging::error, "Write to logs with level error.");
  submodule.def("warn", &logging::warn, "Write to logs with level warn.");
  submodule.def("info", &logging::info, "Write to logs with level info.");
  submodule.def("debug", &logging::debug, "Write to logs with level debug.");
  submodule.def("trace", &logging::trace, "Write to logs with level trace.");
  submodule.def("flush", &logging::flush, "Force a flush on the logger.");
}

}  // namespace velmora::python
