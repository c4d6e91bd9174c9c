#pragma once

#include <velmora/core/train/Callback.h>

#include <vector>

namespace pybind11 {
class module_;
}

namespace velmora::python {

// Creates `callbacks` in `train` with TrainState, Callback (which Python
// subclasses) and the built-in callbacks and schedules.
void defineCallbacks(pybind11::module_& train);

// Refuses a None element of `callbacks` with TypeError: the second
// conversion pass lets it through as an empty callback.
void checkCallbacks(
    const std::vector<tovel::callbacks::CallbackPtr>& callbacks);

}  // namespace velmora::python
