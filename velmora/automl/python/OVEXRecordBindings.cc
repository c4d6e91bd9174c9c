#include <velmora/automl/Featurizer.h>
#include <velmora/automl/ovex/TrainOptions.h>
#include <velmora/automl/ovex/ValidationOptions.h>
#include <velmora/automl/python/OVEXBinders.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace velmora::python {

namespace {

using automl::TextDatasetConfig;
using automl::ovex::TrainOptions;
using automl::ovex::ValidationOptions;

const char* const kValidationDoc = R"(
Options for validating a model while it trains.

Args:
    filename (str): The CSV file to validate on.
    metrics (List[str]): The metrics to compute during validation.
    interval (Optional[int]): Number of training batches between validation
        passes. Defaults to None: validation after every epoch.
    use_sparse_inference (bool): Whether validation runs with sparse
        inference. Defaults to False.

Example:
    >>> validation = tovel.Validation(
    ...     filename="validation.csv",
    ...     metrics=["categorical_accuracy"],
    ...     interval=10,
    ... )
)";

}  // namespace

void defineOVEXRecords(py::module_& tovel) {
  py::class_<ValidationOptions, std::unique_ptr<ValidationOptions>>(
      tovel, "Validation")
      .def(py::init([](std::string filename, std::vector<std::string> metrics,
                       std::optional<uint32_t> interval,
                       bool use_sparse_inference) {
             return ValidationOptions{std::move(filename), std::move(metrics),
                                      interval, use_sparse_inference};
           }),
           py::arg("filename"), py::arg("metrics"),
           py::arg("interval") = py::none(),
           py::arg("use_sparse_inference") = false, kValidationDoc)
      .def_readonly("filename", &ValidationOptions::filename)
      .def_readonly("metrics", &ValidationOptions::metrics)
      .def_readonly("steps_per_validation",
                    &ValidationOptions::steps_per_validation)
      .def_readonly("sparse_validation", &ValidationOptions::sparse_validation);

  // A fresh record draws its shuffle seed from the process-wide generator.
  py::class_<TrainOptions, std::unique_ptr<TrainOptions>>(tovel,
                                                          "TrainOptions")
      .def(py::init<>())
      .def_readwrite("batch_size", &TrainOptions::batch_size)
      .def_readwrite("max_in_memory_batches",
                     &TrainOptions::max_in_memory_batches)
      .def_readwrite("steps_per_validation",
                     &TrainOptions::steps_per_validation)
      .def_readwrite("sparse_validation", &TrainOptions::sparse_validation)
      .def_readwrite("verbose", &TrainOptions::verbose)
      .def_readwrite("logging_interval", &TrainOptions::logging_interval)
      // Reads give a view into this record, not a copy.
      .def_readwrite("shuffle_config", &TrainOptions::shuffle_config);

  py::class_<TextDatasetConfig, std::unique_ptr<TextDatasetConfig>>(
      tovel, "TextDatasetConfig")
      .def_readonly("text_column", &TextDatasetConfig::text_column)
      .def_readonly("label_column", &TextDatasetConfig::label_column)
      .def_readonly("label_delimiter", &TextDatasetConfig::label_delimiter);
}

}  // namespace velmora::python
