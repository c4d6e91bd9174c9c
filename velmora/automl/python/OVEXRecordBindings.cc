/*
 * Exposes the validation, training and text-dataset records to Python as three pybind11 classes.
 * Validation is filled once by its constructor and TextDatasetConfig is only read, while
 * TrainOptions starts from defaults and is changed field by field. Each TrainOptions setter takes
 * a raw Python object and converts it itself, so that a refusal can name the field. The two batch
 * counts go through a range check as well, and the other fields share one generic getter and
 * setter pair.
 */
#include <velmora/automl/Featurizer.h>
#include <velmora/automl/ovex/TrainOptions.h>
#include <velmora/automl/ovex/ValidationOptions.h>
#include <velmora/automl/python/OVEXBinders.h>
#include <velmora/automl/python/OVEXDocs.h>
#include <velmora/core/python/NamedCast.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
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

// Loaders count the rows of a batch in 32 bits.
constexpr uint64_t kMaxBatchSize = std::numeric_limits<uint32_t>::max();

// None, or a count from 1 to `most`: a batch of no rows, or chunks of no
// batches, would train on nothing.
std::optional<uint64_t> countOrNone(const py::object& value,
                                    const std::string& name, uint64_t most) {
  // None is settled first, since it means unset and has no number to check.
  if (value.is_none()) {
    return std::nullopt;
  }
  // Built once, so that all three refusals below state the same range.
  const std::string must_be =
      "None or an integer from 1 to " + std::to_string(most);
  uint64_t count = 0;
  // Tested before the cast, because pybind11's converting cast can accept other numeric objects by
  // turning them into an int, which drops a fraction; afterwards the loss would no longer be
  // visible.
  if (cutToInteger(value)) {
    throwNotConvertible(value, name, must_be, /* wrong_value= */ false);
  }
  try {
    // Read in 64 bits whatever the limit is, so a batch size of 4294967296 arrives intact and
    // meets the range test below.
    count = value.cast<uint64_t>();
  } catch (const py::cast_error&) {
    // A negative number such as -1 fails the cast just as text does; the flag passed on comes from
    // isOfKind.
    throwNotConvertible(value, name, must_be, isOfKind<uint64_t>(value));
  }
  // The value is an integer by now, so only its size can be wrong: 0 is refused for both fields,
  // and 4294967295 is the largest batch size accepted.
  if (count == 0 || count > most) {
    throwNotConvertible(value, name, must_be, /* wrong_value= */ true);
  }
  return count;
}

// A field read as a view into the record, not a copy (the getters of
// properties return references to the record).
template <typename T>
auto field(T TrainOptions::*member) {
  // The explicit reference return type matters: a plain lambda would return a copy, and a change
  // made through the returned shuffle_config would not reach the record.
  return [member](TrainOptions& self) -> T& { return self.*member; };
}

// Writes a field, refusing a value of another type naming the field.
template <typename T>
auto namedSetter(T TrainOptions::*member, std::string name) {
  // The name is captured by value because the setter outlives this call. Taking a py::object lets
  // any value in, so the type error comes from castNamed and not from pybind11's own signature
  // check.
  return [member, name](TrainOptions& self, const py::object& value) {
    // A failed conversion throws before the assignment, so the field keeps its previous value.
    self.*member = castNamed<T>(value, name);
  };
}

}  // namespace

// Meant to run once per process for a module, since pybind11 refuses to register the same C++ type
// a second time.
void defineOVEXRecords(py::module_& tovel) {
  py::class_<ValidationOptions, std::unique_ptr<ValidationOptions>>(
      tovel, "Validation", docs::kValidationClass)
      .def(py::init([](std::string filename, std::vector<std::string> metrics,
                       std::optional<uint32_t> interval,
                       bool use_sparse_inference) {
             // Filled by position, so the order must follow the record's fields. The Python
             // arguments interval and use_sparse_inference are read back as steps_per_validation
             // and sparse_validation.
             return ValidationOptions{std::move(filename), std::move(metrics),
                                      interval, use_sparse_inference};
           }),
           py::arg("filename"), py::arg("metrics"),
           py::arg("interval") = py::none(),
           py::arg("use_sparse_inference") = false, docs::kValidation)
      .def_readonly("filename", &ValidationOptions::filename,
                    docs::kValidationFilename)
      .def_readonly("metrics", &ValidationOptions::metrics,
                    docs::kValidationMetrics)
      .def_readonly("steps_per_validation",
                    &ValidationOptions::steps_per_validation,
                    docs::kValidationSteps)
      .def_readonly("sparse_validation", &ValidationOptions::sparse_validation,
                    docs::kValidationSparse);

  // A fresh record draws its shuffle seed from the process-wide generator.
  py::class_<TrainOptions, std::unique_ptr<TrainOptions>>(tovel, "TrainOptions",
                                                         docs::kTrainOptions)
      .def(py::init<>(), docs::kTrainOptionsInit)
      .def_property(
          "batch_size",
          [](const TrainOptions& self) { return self.batch_size; },
          [](TrainOptions& self, const py::object& value) {
            // The check finishes before the assignment, so a refused value leaves the old batch
            // size in place.
            self.batch_size =
                countOrNone(value, "TrainOptions.batch_size", kMaxBatchSize);
          },
          "Rows per batch; None: 2048.")
      .def_property(
          "max_in_memory_batches",
          [](const TrainOptions& self) { return self.max_in_memory_batches; },
          [](TrainOptions& self, const py::object& value) {
            // With the 64-bit maximum as the limit, only 0 can fail the range test; a larger
            // integer already fails the cast.
            self.max_in_memory_batches =
                countOrNone(value, "TrainOptions.max_in_memory_batches",
                            std::numeric_limits<uint64_t>::max());
          },
          "Batches loaded at a time; None: the whole data.")
      .def_property("steps_per_validation",
                    field(&TrainOptions::steps_per_validation),
                    namedSetter(&TrainOptions::steps_per_validation,
                                "TrainOptions.steps_per_validation"),
                    "Batches between validation passes; None: each epoch.")
      .def_property("sparse_validation",
                    field(&TrainOptions::sparse_validation),
                    namedSetter(&TrainOptions::sparse_validation,
                                "TrainOptions.sparse_validation"),
                    "Whether validation runs with sparse inference.")
      .def_property("verbose", field(&TrainOptions::verbose),
                    namedSetter(&TrainOptions::verbose, "TrainOptions.verbose"),
                    "Whether training prints progress.")
      .def_property("logging_interval", field(&TrainOptions::logging_interval),
                    namedSetter(&TrainOptions::logging_interval,
                                "TrainOptions.logging_interval"),
                    "Batches between the trainer's log lines; None: its "
                    "default.")
      .def_property("shuffle_config", field(&TrainOptions::shuffle_config),
                    namedSetter(&TrainOptions::shuffle_config,
                                "TrainOptions.shuffle_config"),
                    "Shuffle buffer size and seed (dataset.ShuffleConfig).");

  // No constructor is bound, so Python code cannot create this record through the class and only
  // reads instances handed to it.
  py::class_<TextDatasetConfig, std::unique_ptr<TextDatasetConfig>>(
      tovel, "TextDatasetConfig", docs::kTextDatasetConfig)
      .def_readonly("text_column", &TextDatasetConfig::text_column,
                    docs::kTextColumn)
      .def_readonly("label_column", &TextDatasetConfig::label_column,
                    docs::kLabelColumn)
      .def_readonly("label_delimiter", &TextDatasetConfig::label_delimiter,
                    docs::kLabelDelimiter);
}

}  // namespace velmora::python
