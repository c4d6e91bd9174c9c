#pragma once

namespace pybind11 {
class module_;
}

namespace velmora::python {

// Creates `train` in `tovel` with Trainer, the callbacks submodule and
// Communication.
void createTovelTrainSubmodule(pybind11::module_& tovel);

}  // namespace velmora::python
