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

const char* const kGetParametersDoc = R"(
Every parameter of the model's network in one flat float32 array.

Example:
    >>> params = model.get_parameters()
)";

const char* const kSetParametersDoc = R"(
Replaces every parameter of the model's network.

Args:
    parameters (numpy.ndarray[numpy.float32]): A flat array as
        get_parameters returns, of the same length; given by position only.

Example:
    >>> model.set_parameters(other.get_parameters())
)";

const char* const kIsV1Doc = R"(
Whether the model is a first-generation MACH model, which cannot be saved
or pickled until migrate_to_v2() converts it.

Returns:
    bool
)";

const char* const kMigrateToV2Doc = R"(
Converts a first-generation MACH model into the current kind, keeping its
network, columns, index and balancing samples; raises, changing nothing,
when it cannot.

Example:
    >>> if model.is_v1():
    ...     model.migrate_to_v2()
)";

const char* const kSaveCppClassifierDoc = R"(
Writes the model as a standalone classifier file that native programs load
with CppClassifier::load (the installed header
velmora/automl/CppClassifier.h) and query without Python. Classification
models only.

Args:
    save_path (str): The file to write.

Example:
    >>> model.save_cpp_classifier("classifier.bin")
)";

const char* const kParallelInferenceDoc = R"(
Predicts a batch with several MACH models.

Args:
    models (List[Ovexor]): The models.
    batch (List[Dict[str, str]]): The samples.
    sparse_inference (bool): Compute only the likeliest outputs. Defaults
        to False.
    top_k (Optional[int]): Labels per sample; defaults to each model's own.

Returns:
    List[List[List[Tuple[int, float]]]]: per model, per sample, (label id,
    score) pairs.

Example:
    >>> tovel.Ovexor.parallel_inference([model_a, model_b], [{"text": "how to sort"}])
)";

const char* const kLabelProbeMultipleShardsDoc = R"(
label_probe_multiple_mach for each shard of models.

Args:
    shards (List[List[Ovexor]]): Per shard, single-hash MACH models over
        one label space.
    batch (List[Dict[str, str]]): The samples.
    sparse_inference (bool): Compute only the likeliest outputs. Defaults
        to False.
    top_k (Optional[int]): Labels per sample; defaults to the first model's
        own.

Returns:
    List[List[List[Tuple[int, float]]]]: per shard, per sample, (label id,
    score) pairs.
)";

const char* const kLabelProbeMultipleMachDoc = R"(
Ranks labels with several single-hash MACH models over one label space:
each label scores the sum of the models' scores for it.

Args:
    models (List[Ovexor]): The models.
    batch (List[Dict[str, str]]): The samples.
    sparse_inference (bool): Compute only the likeliest outputs. Defaults
        to False.
    top_k (Optional[int]): Labels per sample; defaults to the first model's
        own.

Returns:
    List[List[Tuple[int, float]]]: per sample, (label id, score) pairs, best
    first.
)";

using FloatArray =
    py::array_t<float, py::array::c_style | py::array::forcecast>;

}  // namespace

void defineOVEXSavingMethods(OVEXClass& ovex) {
  ovex.def("save", &OVEX::save, py::arg("filename"), kSaveDoc);
  ovex.def("checkpoint", &OVEX::checkpoint, py::arg("filename"), kSaveDoc);
  ovex.def_static("load", &OVEX::load, py::arg("filename"), kLoadDoc);
  ovex.def("get_parameters", &OVEX::getParameters, kGetParametersDoc);
  // Positional only: the array is named for help() but takes no keyword.
  ovex.def(
      "set_parameters",
      [](OVEX& model, const FloatArray& parameters) {
        model.setParameters(parameters);
      },
      py::arg("parameters"), py::pos_only(), kSetParametersDoc);
  ovex.def("is_v1", &OVEX::isV1, kIsV1Doc);
  ovex.def("migrate_to_v2", &OVEX::migrateToV2, kMigrateToV2Doc);
  definePickling(ovex);
  ovex.def("save_cpp_classifier", &OVEX::saveCppClassifier,
           py::arg("save_path"), kSaveCppClassifierDoc);

  ovex.def_static(
      "parallel_inference",
      [](const Models& models, const automl::MapInputBatch& batch,
         bool sparse_inference, std::optional<uint32_t> top_k) {
        checkModels(models);
        return OVEX::parallelInference(models, batch, sparse_inference, top_k);
      },
      py::arg("models"), py::arg("batch"), py::arg("sparse_inference") = false,
      py::arg("top_k") = py::none(), kParallelInferenceDoc);

  ovex.def_static(
      "label_probe_multiple_shards",
      [](const std::vector<Models>& shards,
         const automl::MapInputBatch& batch, bool sparse_inference,
         std::optional<uint32_t> top_k) {
        for (const auto& shard : shards) {
          checkModels(shard);
        }
        return OVEX::labelProbeMultipleShards(shards, batch, sparse_inference,
                                              top_k);
      },
      py::arg("shards"), py::arg("batch"), py::arg("sparse_inference") = false,
      py::arg("top_k") = py::none(), kLabelProbeMultipleShardsDoc);

  ovex.def_static(
      "label_probe_multiple_mach",
      [](const Models& models, const automl::MapInputBatch& batch,
         bool sparse_inference, std::optional<uint32_t> top_k) {
        checkModels(models);
        return OVEX::labelProbeMultipleMach(models, batch, sparse_inference,
                                            top_k);
      },
      py::arg("models"), py::arg("batch"), py::arg("sparse_inference") = false,
      py::arg("top_k") = py::none(), kLabelProbeMultipleMachDoc);
}

}  // namespace velmora::python
