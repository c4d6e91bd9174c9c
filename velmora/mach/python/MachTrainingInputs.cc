#include <velmora/mach/python/MachTrainingInputs.h>

#include <velmora/core/python/CtrlCCheck.h>
#include <velmora/data/CsvIterator.h>
#include <velmora/data/loader/TransformedIterator.h>
#include <velmora/data/transformations/StringCast.h>
#include <velmora/dataset/FileDataSource.h>

#include <cstdint>
#include <limits>
#include <memory>

namespace py = pybind11;

namespace velmora::python {

namespace {

constexpr size_t kRowsPerLoad = 1000000;

// Stores the key's converted value when the key is present.
template <typename T>
void read(const py::kwargs& kwargs, const char* key, T& field) {
  py::str name(key);
  if (kwargs.contains(name)) {
    field = kwargs[name].cast<T>();
  }
}

}  // namespace

void getTrainOptions(const py::kwargs& kwargs,
                     mach::MachTrainOptions& options) {
  read(kwargs, "batch_size", options.batch_size);
  py::str key("max_in_memory_batches");
  if (kwargs.contains(key)) {
    options.max_in_memory_batches = kwargs[key].cast<uint64_t>();
  }
  read(kwargs, "verbose", options.verbose);
  options.interrupt_check = CtrlCCheck{};
}

mach::MachTrainOptions getTrainOptions(const py::kwargs& kwargs) {
  mach::MachTrainOptions options;
  getTrainOptions(kwargs, options);
  return options;
}

mach::MachColdStartOptions getColdStartOptions(const py::kwargs& kwargs) {
  mach::MachColdStartOptions options;
  getTrainOptions(kwargs, options);
  py::str variable_length("variable_length");
  if (kwargs.contains(variable_length)) {
    options.variable_length =
        kwargs[variable_length].cast<data::VariableLengthConfig>();
  }
  py::str splade("splade_config");
  if (kwargs.contains(splade)) {
    options.splade_config = kwargs[splade].cast<data::SpladeConfig>();
  }
  return options;
}

mach::MachEvalOptions getEvalOptions(const py::kwargs& kwargs) {
  mach::MachEvalOptions options;
  read(kwargs, "verbose", options.verbose);
  read(kwargs, "use_sparsity", options.use_sparsity);
  return options;
}

char getDelimiter(const py::kwargs& kwargs) {
  char delimiter = ',';
  read(kwargs, "delimiter", delimiter);
  return delimiter;
}

char getLabelDelimiter(const py::kwargs& kwargs) {
  char delimiter = ':';
  read(kwargs, "label_delimiter", delimiter);
  return delimiter;
}

data::ColumnMapIteratorPtr makeFileIterator(const std::string& filename,
                                            const std::string& id_column,
                                            const py::kwargs& kwargs) {
  auto source = std::make_shared<dataset::FileDataSource>(filename);
  char delimiter = getDelimiter(kwargs);
  auto csv =
      std::make_shared<data::CsvIterator>(source, delimiter, kRowsPerLoad);
  char label_delimiter = getLabelDelimiter(kwargs);
  auto cast = std::make_shared<data::CastToArray<uint32_t>>(
      id_column, id_column, label_delimiter,
      std::numeric_limits<uint32_t>::max());
  return std::make_shared<data::TransformedIterator>(csv, cast, nullptr);
}

}  // namespace velmora::python
