#include <velmora/automl/python/OVEXBinders.h>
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
  for (const auto& model : models) {
    if (!model) {
      throw py::type_error("models must not contain None.");
    }
  }
}

const char* const kSaveDoc = R"(
Serializes an instance of Ovexor (OVEX) into a file on disk. 
The serialized OVEX includes its current temporal context. The `save` method just saves 
the model parameters, the `checkpoint` method saves additional information such as 
the optimizer state to use if training is resumed.

Args:
    filename (str): The file on disk to serialize this instance of OVEX into.

Example:
    >>> model.save("ovex_savefile.tovel")
    >>> model.checkpoint("ovex_savefile.tovel")
)";

const char* const kLoadDoc = R"(
Loads a serialized instance of a Ovexor (OVEX) model from a 
file on disk. 

Args:
    filename (str): The file on disk from where to load an instance of OVEX.

Returns:
    Ovexor:
    The loaded instance of OVEX

Example:
    >>> model = tovel.Ovexor(...)
    >>> model = tovel.Ovexor.load("ovex_savefile.tovel")
)";

using FloatArray =
    py::array_t<float, py::array::c_style | py::array::forcecast>;

}  // namespace

void defineOVEXSavingMethods(OVEXClass& ovex) {
  ovex.def("save", &OVEX::save, py::arg("filename"), kSaveDoc);
  ovex.def("checkpoint", &OVEX::checkpoint, py::arg("filename"), kSaveDoc);
  ovex.def_static("load", &OVEX::load, py::arg("filename"), kLoadDoc);
  ovex.def("get_parameters", &OVEX::getParameters);
  // Positional only: the array is named for help() but takes no keyword.
  ovex.def(
      "set_parameters",
      [](OVEX& model, const FloatArray& parameters) {
        model.setParameters(parameters);
      },
      py::arg("parameters"), py::pos_only());
  ovex.def("is_v1", &OVEX::isV1);
  ovex.def("migrate_to_v2", &OVEX::migrateToV2);
  definePickling(ovex);
  ovex.def("save_cpp_classifier", &OVEX::saveCppClassifier,
           py::arg("save_path"));

  ovex.def_static(
      "parallel_inference",
      [](const Models& models, const automl::MapInputBatch& batch,
         bool sparse_inference, std::optional<uint32_t> top_k) {
        checkModels(models);
        return OVEX::parallelInference(models, batch, sparse_inference, top_k);
      },
      py::arg("models"), py::arg("batch"), py::arg("sparse_inference") = false,
      py::arg("top_k") = py::none());

  ovex.def_static(
      "label_probe_multiple_shards",
      [](const std::vector<Models>& shards, const automl::MapInputBatch& batch,
         bool sparse_inference, std::optional<uint32_t> top_k) {
        for (const auto& shard : shards) {
          checkModels(shard);
        }
        return OVEX::labelProbeMultipleShards(shards, batch, sparse_inference,
                                              top_k);
      },
      py::arg("shards"), py::arg("batch"), py::arg("sparse_inference") = false,
      py::arg("top_k") = py::none());

  ovex.def_static(
      "label_probe_multiple_mach",
      [](const Models& models, const automl::MapInputBatch& batch,
         bool sparse_inference, std::optional<uint32_t> top_k) {
        checkModels(models);
        return OVEX::labelProbeMultipleMach(models, batch, sparse_inference,
                                            top_k);
      },
      py::arg("models"), py::arg("batch"), py::arg("sparse_inference") = false,
      py::arg("top_k") = py::none());
}

}  // namespace velmora::python
