/*
 * Registers the Python classes that the later binders build on, and so runs before them.
 * TovelVector, Explanation and MachIndex go into the public dataset module, Block and
 * TextTokenizer into the internal one. None of them gets a constructor here, so Python receives
 * instances from bound functions or through subclasses. The holder type given to each class
 * decides whether Python owns an object alone or can share it with native code.
 */
#include <velmora/core/TovelVector.h>
#include <velmora/core/python/NumpyConversions.h>
#include <velmora/core/sampling/MachIndex.h>
#include <velmora/dataset/Block.h>
#include <velmora/dataset/python/DatasetBinders.h>
#include <velmora/dataset/tokenizers/TextTokenizer.h>

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

namespace py = pybind11;

namespace velmora::python {

namespace {

using dataset::Explanation;
using dataset::mach::MachIndex;

// The activations, or (ids, activations) for a sparse vector (a vector of
// length 0 counts as sparse); always fresh copies.
py::object vectorToNumpy(const TovelVector& vector) {
  // Array shapes are signed in pybind11, hence the cast; the one length serves both arrays, so ids
  // and activations come out equally long.
  auto length = static_cast<py::ssize_t>(vector.len);
  auto activations = copyToNumpy(vector.activations, {length});
  if (vector.isDense()) {
    // The move turns the array handle into the returned py::object without touching the reference
    // count; the data is not copied a second time.
    return std::move(activations);
  }
  auto ids = copyToNumpy(vector.active_neurons, {length});
  return py::make_tuple(std::move(ids), std::move(activations));
}

}  // namespace

void defineDatasetBaseTypes(const DatasetModules& modules) {
  auto dataset = modules.dataset;
  auto internal = modules.internal;

  py::class_<TovelVector, std::unique_ptr<TovelVector>>(dataset, "TovelVector")
      .def("to_string", &TovelVector::toString)
      .def("__str__", &TovelVector::toString)
      .def("__repr__", &TovelVector::toString)
      .def("to_numpy", &vectorToNumpy);

  py::class_<Explanation, std::unique_ptr<Explanation>>(dataset, "Explanation",
                                                        R"pbdoc(
     Represents an input column that is responsible for a predicted
     outcome.
      )pbdoc")
      .def("__str__", &Explanation::toString)
      .def("__repr__", &Explanation::toString)
      .def_property_readonly(
          "percentage_significance",
          [](const Explanation& explanation) {
            // The getters return their field by value, so what Python keeps stays valid after the
            // Explanation is gone. With no setter bound, assigning to a property raises an error
            // in Python.
            return explanation.percentage_significance;
          },
          R"pbdoc(
     The column's contribution to the predicted outcome. Can be positive
     or negative depending on the relationship between the responsible
     column and the prediction. For example, it can be negative if the
     responsible input column and the prediction are negatively
     correlated.
      )pbdoc")
      .def_property_readonly(
          "keyword",
          [](const Explanation& explanation) { return explanation.keyword; },
          R"pbdoc(
     A brief description of the value in this column.
      )pbdoc")
      .def_property_readonly(
          "column_name",
          [](const Explanation& explanation) {
            return explanation.column_name;
          },
          R"pbdoc(
     Identifies the responsible input column.
      )pbdoc");

  // Held by shared_ptr, so native code can keep using an index after Python has dropped its own
  // reference.
  py::class_<MachIndex, std::shared_ptr<MachIndex>>(dataset, "MachIndex")
      .def("num_entities",
           [](const MachIndex& index) {
             return static_cast<uint32_t>(index.numEntities());
           })
      .def("num_hashes", &MachIndex::numHashes)
      .def("output_range", &MachIndex::outputRange)
      .def(
          "save",
          [](const MachIndex& index, const std::string& filename) {
            index.save(filename);
          },
          py::arg("filename"))
      .def_static("load", [](const std::string& filename) {
        return MachIndex::load(filename);
      });

  // pybind11 needs a base class registered before any class that names it as its base, and wants
  // both to use the same kind of holder. A block bound later must therefore be held by a shared
  // BlockPtr-compatible pointer too.
  py::class_<dataset::Block, dataset::BlockPtr>(
      internal, "Block",
      "Block abstract class.\n\nA block accepts an input sample in the form of "
      "a sequence of strings then encodes this sequence as a vector.")
      .def("feature_dim", &dataset::Block::featureDim,
           "Returns the dimension of the vector encoding.")
      .def("is_dense", &dataset::Block::isDense,
           "True if the block produces dense features, False otherwise.");

  py::class_<dataset::TextTokenizer, dataset::TextTokenizerPtr>(
      internal, "TextTokenizer");
}

}  // namespace velmora::python
