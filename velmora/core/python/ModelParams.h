#pragma once

// A whole model as a dictionary of its ops, inputs, labels, graph, losses,
// outputs and step count, and back; through the op converters.

#include <velmora/core/Model.h>

#include <pybind11/pybind11.h>

#include <memory>

namespace velmora::tovel::python {

// The Python types of the values it writes (hash functions and tables) must
// be registered; defineModelParams sees to the engine's own.
pybind11::dict modelToParams(const std::shared_ptr<Model>& model);

// A new model trained with Adam's defaults, whatever the written one used.
std::shared_ptr<Model> modelFromParams(const pybind11::dict& params);

}  // namespace velmora::tovel::python

namespace velmora::python {

// Installs model_to_params and model_from_params into the module.
void defineModelParams(pybind11::module_& module);

}  // namespace velmora::python
