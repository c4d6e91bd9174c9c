#include <velmora/mach/python/MachTrainingInputs.h>

#include <velmora/core/python/CtrlCCheck.h>
#include <velmora/core/python/IgnoredArguments.h>
#include <velmora/core/python/NamedCast.h>
#include <velmora/data/CsvIterator.h>
#include <velmora/data/loader/TransformedIterator.h>
#include <velmora/data/transformations/StringCast.h>
#include <velmora/dataset/FileDataSource.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;

namespace velmora::python {

namespace {

constexpr size_t kRowsPerLoad = 1000000;

// Stores the key's converted value when the key is present.
template <typename T>
void read(const py::kwargs& kwargs, const char* key, T& field) {
  py::str name(key);
  if (kwargs.contains(name)) {
    field = castNamed<T>(kwargs[name], key);
  }
}

// None passes a class's conversion as no object, so it is refused here.
template <typename T>
void readObject(const py::kwargs& kwargs, const char* key,
                std::optional<T>& field) {
  py::str name(key);
  if (kwargs.contains(name)) {
    py::object value = kwargs[name];
    if (value.is_none()) {
      throwNotConvertible(value, key, ValueDescription<T>::text(),
                          /* wrong_value= */ false);
    }
    field = castNamed<T>(value, key);
  }
}

}  // namespace

void getTrainOptions(const py::kwargs& kwargs,
                     mach::MachTrainOptions& options) {
  read(kwargs, "batch_size", options.batch_size);
  py::str key("max_in_memory_batches");
  if (kwargs.contains(key)) {
    options.max_in_memory_batches =
        castNamed<uint64_t>(kwargs[key], "max_in_memory_batches");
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
  readObject(kwargs, "variable_length", options.variable_length);
  readObject(kwargs, "splade_config", options.splade_config);
  return options;
}

mach::MachEvalOptions getEvalOptions(const py::kwargs& kwargs) {
  mach::MachEvalOptions options;
  read(kwargs, "verbose", options.verbose);
  read(kwargs, "use_sparsity", options.use_sparsity);
  return options;
}

void warnIgnoredKeywords(const py::kwargs& kwargs, KeywordCall call,
                         bool from_file) {
  // The keys the readers above look up.
  std::vector<std::string> read;
  const char* method = "evaluate";
  if (call == KeywordCall::Evaluate) {
    read = {"verbose", "use_sparsity"};
  } else {
    read = {"batch_size", "max_in_memory_batches", "verbose"};
    method = "train";
  }
  if (call == KeywordCall::ColdStart) {
    read.insert(read.end(), {"variable_length", "splade_config"});
    method = "coldstart";
  }
  if (from_file) {
    read.insert(read.end(), {"delimiter", "label_delimiter"});
  }
  warnIgnoredKeywords(kwargs, read, method);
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
