/*
 * Adds saving, loading, parameter access, pickling and multi-model inference to an existing Python
 * class. Plain operations bind the C++ members directly, while lambdas stand where an argument has
 * to be converted or checked first. The static multi-model functions take lists of models, refuse
 * None in them and then forward to the C++ implementation.
 */
#include <velmora/automl/python/OVEXBinders.h>
#include <velmora/automl/python/OVEXDocs.h>
#include <velmora/core/python/PickleHelper.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace py = pybind11;

namespace velmora::python {

namespace {

using automl::ovex::OVEX;
using Models = std::vector<std::shared_ptr<OVEX>>;

// The second conversion pass lets None through as an empty model, which the
// multi-model functions would read through.
void checkModels(const Models& models) {
  // Raises Python's TypeError at the first empty pointer. An empty list passes, so what happens
  // with no models is left to the function called next.
  for (const auto& model : models) {
    if (!model) {
      throw py::type_error("models must not contain None.");
    }
  }
}

using FloatArray =
    py::array_t<float, py::array::c_style | py::array::forcecast>;

}  // namespace

// The class object is taken by reference and extended in place.
void defineOVEXSavingMethods(OVEXClass& ovex) {
  ovex.def("save", &OVEX::save, py::arg("filename"), docs::kOvexorSave);
  ovex.def("checkpoint", &OVEX::checkpoint, py::arg("filename"),
           docs::kOvexorCheckpoint);
  ovex.def_static("load", &OVEX::load, py::arg("filename"),
                  docs::kOvexorLoad);
  ovex.def("get_parameters", &OVEX::getParameters, docs::kOvexorGetParameters);
  // Positional only: the array is named for help() but takes no keyword.
  ovex.def(
      "set_parameters",
      [](OVEX& model, const FloatArray& parameters) {
        // The argument type makes pybind11 convert the input to a C-ordered float32 array, so a
        // float64 or strided array arrives here as a converted copy.
        model.setParameters(parameters);
      },
      py::arg("parameters"), py::pos_only(), docs::kOvexorSetParameters);
  ovex.def("is_v1", &OVEX::isV1, docs::kOvexorIsV1);
  ovex.def("migrate_to_v2", &OVEX::migrateToV2, docs::kOvexorMigrateToV2);
  definePickling(ovex);
  ovex.def("save_cpp_classifier", &OVEX::saveCppClassifier,
           py::arg("save_path"), docs::kOvexorSaveCppClassifier);

  ovex.def_static(
      "parallel_inference",
      [](const Models& models, const automl::MapInputBatch& batch,
         bool sparse_inference, std::optional<uint32_t> top_k) {
        // Must run before the forward, which would otherwise receive null models. A top_k of None
        // arrives as an empty optional.
        checkModels(models);
        return OVEX::parallelInference(models, batch, sparse_inference, top_k);
      },
      py::arg("models"), py::arg("batch"), py::arg("sparse_inference") = false,
      py::arg("top_k") = py::none(), docs::kOvexorParallelInference);

  ovex.def_static(
      "label_probe_multiple_shards",
      [](const std::vector<Models>& shards, const automl::MapInputBatch& batch,
         bool sparse_inference, std::optional<uint32_t> top_k) {
        // The argument is a list of lists, so each inner list is checked by itself. For [[a, b],
        // [c, None]] the first shard passes and the second raises, before any inference has
        // started.
        for (const auto& shard : shards) {
          checkModels(shard);
        }
        return OVEX::labelProbeMultipleShards(shards, batch, sparse_inference,
                                              top_k);
      },
      py::arg("shards"), py::arg("batch"), py::arg("sparse_inference") = false,
      py::arg("top_k") = py::none(), docs::kOvexorLabelProbeMultipleShards);

  ovex.def_static(
      "label_probe_multiple_mach",
      [](const Models& models, const automl::MapInputBatch& batch,
         bool sparse_inference, std::optional<uint32_t> top_k) {
        // Takes one flat list of models, unlike the nested shards above.
        checkModels(models);
        return OVEX::labelProbeMultipleMach(models, batch, sparse_inference,
                                            top_k);
      },
      py::arg("models"), py::arg("batch"), py::arg("sparse_inference") = false,
      py::arg("top_k") = py::none(), docs::kOvexorLabelProbeMultipleMach);
}

}  // namespace velmora::python
