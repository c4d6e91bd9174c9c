/*
 * Builds the `nn` submodule: the optimizers, then Model with its pickling, then Tensor. Most of
 * Model's methods are bound straight from the native class, while getGradients and setGradients
 * are free functions bound as methods, which receive the model as their first argument. The help
 * texts come from ModelDocs.
 */
#include <velmora/core/python/ModelBindings.h>

#include <velmora/core/Model.h>
#include <velmora/core/python/ModelDocs.h>
#include <velmora/core/python/NumpyConversions.h>
#include <velmora/core/python/OptimizerBindings.h>
#include <velmora/core/python/PickleHelper.h>
#include <velmora/core/python/TensorBindings.h>

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

namespace py = pybind11;

namespace velmora::python {

// The parameter shares its name with the namespace. A name before :: is looked up among namespaces
// and types only, so `using tovel::Model` still finds the namespace.
void createTovelNNSubmodule(py::module_& tovel) {
  using tovel::Model;

  auto nn = tovel.def_submodule("nn");

  // Comes before Model because pybind11 writes a method's signature when it is bound:
  // change_optimizer can then show the Python name of its argument's class instead of a C++ one.
  defineOptimizers(nn);

  // No init is bound, so calling Model() from Python raises TypeError. The shared_ptr holder lets
  // Python and native code own one model together.
  py::class_<Model, std::shared_ptr<Model>> model(nn, "Model", docs::kModel);
  model
      // None would hand the ops an empty factory to make their state from.
      .def("change_optimizer", &Model::changeOptimizer,
           py::arg("optimizer").none(false), docs::kModelChangeOptimizer)
      .def("disable_sparse_parameter_updates",
           &Model::disableSparseParameterUpdates,
           docs::kModelDisableSparseUpdates)
      .def("get_gradients", &getGradients, docs::kModelGetGradients)
      .def("set_gradients", &setGradients, py::arg("new_values"),
           docs::kModelSetGradients)
      .def("num_params", &Model::numParams, docs::kModelNumParams)
      .def("velmora_version", &Model::velmoraVersion,
           docs::kModelVelmoraVersion)
      .def("enable_sparse_parameter_updates",
           &Model::enableSparseParameterUpdates,
           docs::kModelEnableSparseUpdates)
      .def("freeze_hash_tables", &Model::freezeHashTables,
           py::arg("insert_labels_if_not_found") = true,
           docs::kModelFreezeHashTables)
      .def("unfreeze_hash_tables", &Model::unfreezeHashTables,
           docs::kModelUnfreezeHashTables)
      .def("save", &Model::save, py::arg("filename"),
           py::arg("save_metadata") = true, docs::kModelSave)
      .def("checkpoint", &Model::checkpoint, py::arg("filename"),
           py::arg("save_metadata") = true, docs::kModelCheckpoint)
      .def_static("load", &Model::load, py::arg("filename"), docs::kModelLoad);
  // Adds to the class after the chain above, which is why the class is kept in a variable.
  definePickling(model);

  defineTensor(nn);
}

}  // namespace velmora::python
