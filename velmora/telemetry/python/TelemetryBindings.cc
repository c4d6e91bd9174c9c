/*
 * Exposes start, stop and the instance id to Python; pybind11 turns std::invalid_argument into
 * ValueError and std::runtime_error into RuntimeError.
 */
#include <velmora/telemetry/python/TelemetryBindings.h>

#include <velmora/telemetry/TelemetryClient.h>
#include <velmora/utils/Random.h>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace velmora::python {

void createTelemetrySubmodule(py::module_& module) {
  auto telemetry = module.def_submodule("telemetry");

  telemetry.def(
      "start",
      [](int64_t port) {
        // Checked before narrowing, so no port wraps into range.
        telemetry::checkPort(port);
        // Unchecked, 4294977225 (2^32 + 9929) would narrow to 9929 and pass start's own check.
        return telemetry::start(static_cast<uint32_t>(port));
      },
      py::arg("port") = telemetry::kDefaultPort);
  telemetry.def("stop", &telemetry::stop);
  telemetry.def("uuid", &instanceId);
}

}  // namespace velmora::python
