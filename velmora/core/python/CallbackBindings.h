#pragma once

namespace pybind11 {
class module_;
}

namespace velmora::python {

// Creates `callbacks` in `train` with TrainState, Callback (which Python
// subclasses) and the built-in callbacks and schedules.
void defineCallbacks(pybind11::module_& train);

}  // namespace velmora::python
