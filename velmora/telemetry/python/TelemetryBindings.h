/*
 * Declares the telemetry bindings without including any pybind11 header.
 */
#pragma once

namespace pybind11 {
class module_;
}

namespace velmora::python {

void createTelemetrySubmodule(pybind11::module_& module);

}  // namespace velmora::python
