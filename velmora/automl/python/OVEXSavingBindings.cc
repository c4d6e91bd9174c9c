#include <velmora/automl/python/OVEXBinders.h>
#include <velmora/core/python/PickleHelper.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace velmora::python {

namespace {

using automl::ovex::OVEX;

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
  // The array has no keyword name.
  ovex.def("set_parameters", [](OVEX& model, const FloatArray& parameters) {
    model.setParameters(parameters);
  });
  ovex.def("is_v1", &OVEX::isV1);
  ovex.def("migrate_to_v2", &OVEX::migrateToV2);
  ovex.def(getPickleFunction<OVEX>());
  ovex.def("save_cpp_classifier", &OVEX::saveCppClassifier,
           py::arg("save_path"));
  // parallel_inference, label_probe_multiple_shards and
  // label_probe_multiple_mach follow here once the MACH backends exist.
}

}  // namespace velmora::python
