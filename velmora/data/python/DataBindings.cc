/*
 * Exposes the data pipeline to Python: tables, the iterators that yield them chunk by chunk, and
 * the loader that turns chunks into tensor batches. Arguments are adapted here before the C++
 * constructors see them: None columns are refused, other mappings become dicts, data sources pass
 * through keepPythonAlive and absent seeds are drawn. The concrete iterators share one base class
 * and a shared_ptr holder, so one can wrap another or feed a Loader. createDataSubmodule runs the
 * define functions in an order that lets later signatures name earlier types.
 */
#include <velmora/data/python/DataBindings.h>

#include <velmora/core/python/DescribedObject.h>
#include <velmora/core/python/KeepPythonAlive.h>
#include <velmora/core/python/UninitialisedInstances.h>
#include <velmora/data/ColumnMap.h>
#include <velmora/data/ColumnMapIterator.h>
#include <velmora/data/CsvIterator.h>
#include <velmora/data/JsonIterator.h>
#include <velmora/data/ToTensor.h>
#include <velmora/data/loader/Loader.h>
#include <velmora/data/loader/TransformedIterator.h>
#include <velmora/data/python/ColumnBindings.h>
#include <velmora/data/python/DataDocs.h>
#include <velmora/data/python/TransformationBindings.h>
#include <velmora/text/PorterStemmer.h>
#include <velmora/utils/Random.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace velmora::python {

namespace {

using data::ColumnMap;
using data::ColumnMapIterator;
using data::ColumnMapIteratorPtr;

// Walks a map's entries by name, like a dict's iterator: once concat or
// split has emptied the map, the next step raises instead of reading entries
// that are gone.
class ColumnMapEntries {
 public:
  // The map is borrowed, not owned: the keep_alive on __iter__ keeps it in existence while Python
  // holds the iterator. The names are a snapshot shared by the begin and end objects.
  ColumnMapEntries(const ColumnMap* map,
                   std::shared_ptr<const std::vector<std::string>> names,
                   size_t position)
      : _map(map), _names(std::move(names)), _position(position) {}

  std::pair<std::string, data::ColumnPtr> operator*() const {
    const auto& name = (*_names)[_position];
    // Comparing the entry count with the snapshot catches a map that was emptied or resized, and
    // the name lookup catches one whose names changed. With two names in the snapshot, a map
    // emptied by split has count 0, so the step raises a RuntimeError in Python.
    auto count = static_cast<size_t>(std::distance(_map->begin(), _map->end()));
    if (count != _names->size() || !_map->containsColumn(name)) {
      throw std::runtime_error("ColumnMap changed during iteration.");
    }
    return {name, _map->getColumn(name)};
  }
  ColumnMapEntries& operator++() {
    _position++;
    return *this;
  }
  // Positions alone decide equality, which is enough because the two objects compared come from
  // the same __iter__ call and walk the same names.
  bool operator==(const ColumnMapEntries& other) const {
    return _position == other._position;
  }

 private:
  const ColumnMap* _map;
  std::shared_ptr<const std::vector<std::string>> _names;
  size_t _position;
};

// Checks every entry before the table is built, so a None column is reported by its name as a
// TypeError and no ColumnMap ever receives an empty pointer from here.
ColumnMap fromColumns(const std::unordered_map<std::string, data::ColumnPtr>& columns) {
  ColumnMap::Columns checked;
  for (const auto& [name, column] : columns) {
    // pybind11 lets None through as an empty column in its second pass.
    if (!column) {
      throw py::type_error("ColumnMap column '" + name + "' is None.");
    }
    // Copies the pointer, not the rows, so the dict and the checked map refer to the same column
    // object.
    checked.emplace(name, column);
  }
  return ColumnMap(std::move(checked));
}

// A mapping other than a dict: read as the dict it gives, which the other
// constructors take.
struct OtherMapping : AnyOtherMapping {
  static constexpr auto name = py::detail::const_name(
      "Mapping[str, Union[_velmora.data.columns.Column, str]]");
};

// Tries the entries as columns first and as a sample of strings second. {"text": "a b"} fails the
// first load, because a string is no column, and becomes a table of one row. An empty mapping
// already passes the first load and gives a table without columns.
ColumnMap fromMapping(const DescribedObject<OtherMapping>& mapping) {
  // Copies the mapping into a plain dict, so the check and both loads below read the same entries
  // and the mapping itself is walked only once.
  py::dict entries(mapping);
  refuseUninitialisedItem("ColumnMap.__init__", entries);
  py::detail::make_caster<std::unordered_map<std::string, data::ColumnPtr>>
      columns;
  // The true allows conversions, which also lets None load as an empty column pointer. {"a": None}
  // therefore gets as far as fromColumns, which names 'a' in its error, instead of ending in the
  // general one below.
  if (columns.load(entries, true)) {
    return fromColumns(
        py::detail::cast_op<const std::unordered_map<std::string, data::ColumnPtr>&>(
            columns));
  }
  py::detail::make_caster<std::unordered_map<std::string, std::string>> sample;
  if (sample.load(entries, true)) {
    return ColumnMap::fromSample(
        py::detail::cast_op<const std::unordered_map<std::string, std::string>&>(
            sample));
  }
  throw py::type_error(
      "'columns' must map column names to columns, or names to strings (a "
      "sample), but this mapping holds other keys or values.");
}

// The four constructors are told apart by argument type alone, and pybind11 tries them in the
// order of registration, so reordering them can change which one takes a call. Note that __len__
// counts rows while __iter__ walks columns: a table of 5 rows and 2 columns has length 5 but
// yields 2 pairs.
void defineColumnMap(py::module_& data) {
  py::class_<ColumnMap, std::unique_ptr<ColumnMap>>(data, "ColumnMap",
                                                    docs::kColumnMap)
      // First: a mapping would otherwise be read as a list of samples.
      .def(py::init(&fromMapping), py::arg("columns"),
           docs::kColumnMapFromMapping)
      .def(py::init(&fromColumns), py::arg("columns"),
           docs::kColumnMapFromColumns)
      .def(py::init(&ColumnMap::fromSample), py::arg("sample"),
           docs::kColumnMapFromSample)
      .def(py::init(&ColumnMap::fromSamples), py::arg("samples"),
           docs::kColumnMapFromSamples)
      .def("num_rows", &ColumnMap::numRows, docs::kColumnMapNumRows)
      .def("__getitem__", &ColumnMap::getColumn, docs::kColumnMapGetItem)
      .def(
          "__iter__",
          [](const ColumnMap& self) {
            // Held by shared_ptr so that both iterator objects, and any copies pybind11 makes of
            // them, use one list of names.
            auto names = std::make_shared<const std::vector<std::string>>(
                self.columns());
            size_t count = names->size();
            // The end object stands one past the last name and is only compared, never
            // dereferenced. With no columns both positions are 0 and the loop ends at once.
            return py::make_iterator(ColumnMapEntries(&self, names, 0),
                                     ColumnMapEntries(&self, names, count));
          },
          py::keep_alive<0, 1>(), docs::kColumnMapIter)
      .def("__len__", &ColumnMap::numRows, docs::kColumnMapLen)
      .def("columns", &ColumnMap::columns, docs::kColumnMapColumns)
      // Without a seed, each call draws one: set_seed before it repeats it.
      .def(
          "shuffle",
          [](ColumnMap& self, std::optional<uint32_t> seed) {
            // Tests whether a seed was given, not its value, so an explicit 0 is used as a seed.
            self.shuffle(seed ? *seed : randomEngineDraw());
          },
          py::arg("seed") = py::none(), docs::kColumnMapShuffle)
      .def("concat", &ColumnMap::concat, py::arg("other"),
           docs::kColumnMapConcat)
      .def("split", &ColumnMap::split, py::arg("offset"),
           docs::kColumnMapSplit);
}

// ColumnMapIterator is registered before the classes that name it as their base, which pybind11
// requires. It has no constructor here, so Python gets instances only through the concrete
// classes. Its next returns an optional, which becomes None once the source is used up.
void defineIterators(py::module_& data) {
  py::class_<ColumnMapIterator, ColumnMapIteratorPtr>(
      data, "ColumnMapIterator", docs::kColumnMapIterator)
      .def("next", &ColumnMapIterator::next, docs::kColumnMapIteratorNext);

  py::class_<data::CsvIterator, ColumnMapIterator,
             std::shared_ptr<data::CsvIterator>>(data, "CsvIterator",
                                                 docs::kCsvIterator)
      .def(py::init<const std::string&, char, size_t>(), py::arg("filename"),
           py::arg("delimiter") = ',', py::arg("rows_per_load") = 1000000,
           docs::kCsvIteratorFile)
      .def(py::init([](dataset::DataSourcePtr data_source, char delimiter,
                       size_t rows_per_load) {
             // The source goes through keepPythonAlive because the iterator goes on reading from
             // it after this call returns. The constructor above takes a filename and has no such
             // object to hold.
             return std::make_shared<data::CsvIterator>(
                 keepPythonAlive(std::move(data_source)), delimiter,
                 rows_per_load);
           }),
           py::arg("data_source").none(false), py::arg("delimiter") = ',',
           py::arg("rows_per_load") = 1000000, docs::kCsvIteratorSource)
      .def_static("all", &data::CsvIterator::all,
                  py::arg("data_source").none(false), py::arg("delimiter"),
                  docs::kCsvIteratorAll);

  // The columns argument has no default: the caller must name the members to read. As with CSV,
  // none(false) makes pybind11 refuse None as the source before the lambda runs.
  py::class_<data::JsonIterator, ColumnMapIterator,
             std::shared_ptr<data::JsonIterator>>(data, "JsonIterator",
                                                  docs::kJsonIterator)
      .def(py::init([](dataset::DataSourcePtr data_source,
                       std::vector<std::string> columns, size_t rows_per_load) {
             return std::make_shared<data::JsonIterator>(
                 keepPythonAlive(std::move(data_source)), std::move(columns),
                 rows_per_load);
           }),
           py::arg("data_source").none(false), py::arg("columns"),
           py::arg("rows_per_load") = 1000000, docs::kJsonIteratorInit);

  // None is refused for iter and transformation while arguments are matched, so Python sees a
  // TypeError rather than the constructor's own exception. A None state arrives as a null pointer,
  // which the constructor replaces with a new state.
  py::class_<data::TransformedIterator, ColumnMapIterator,
             std::shared_ptr<data::TransformedIterator>>(
      data, "TransformedIterator", docs::kTransformedIterator)
      .def(py::init<ColumnMapIteratorPtr, data::TransformationPtr,
                    data::StatePtr>(),
           py::arg("iter").none(false), py::arg("transformation").none(false),
           py::arg("state") = py::none(), docs::kTransformedIteratorInit);
}

void defineLoader(py::module_& data) {
  using data::OutputColumns;
  using data::ValueFillType;

  // Must be registered before OutputColumns: pybind11 converts the default ValueFillType.Ones to a
  // Python object while the constructor is being defined, and that fails for an unknown enum.
  // export_values also puts Ones and SumToOne directly on the module.
  py::enum_<ValueFillType>(data, "ValueFillType")
      .value("Ones", ValueFillType::Ones)
      .value("SumToOne", ValueFillType::SumToOne)
      .export_values();

  // The type of the second argument selects the constructor: a string names a values column, an
  // enum value asks for filling. With indices alone only the second form matches, so the values
  // are filled with ones.
  py::class_<OutputColumns, std::unique_ptr<OutputColumns>>(
      data, "OutputColumns", docs::kOutputColumns)
      .def(py::init<std::string, std::string>(), py::arg("indices"),
           py::arg("values"), docs::kOutputColumnsValues)
      .def(py::init<std::string, ValueFillType>(), py::arg("indices"),
           py::arg_v("value_fill_type", ValueFillType::Ones,
                     "ValueFillType.Ones"),
           docs::kOutputColumnsFill);

  // The same value as Loader::kAll, so leaving out max_batches in Python means the same as leaving
  // it out in C++.
  constexpr size_t kAll = std::numeric_limits<size_t>::max();
  py::class_<data::Loader, data::LoaderPtr>(data, "Loader", docs::kLoader)
      .def(py::init([](ColumnMapIteratorPtr data_iterator,
                       data::TransformationPtr transformation,
                       data::StatePtr state,
                       data::OutputColumnsList input_columns,
                       data::OutputColumnsList output_columns,
                       size_t batch_size, bool shuffle, bool verbose,
                       size_t shuffle_buffer_size,
                       std::optional<uint32_t> shuffle_seed) {
             // An absent seed is drawn once, here, so a set_seed call must come before the loader
             // is made to have an effect on it. The C++ default seed of 0 is not used from Python,
             // though a caller may pass 0 explicitly.
             return std::make_shared<data::Loader>(
                 std::move(data_iterator), std::move(transformation),
                 std::move(state), std::move(input_columns),
                 std::move(output_columns), batch_size, shuffle, verbose,
                 shuffle_buffer_size,
                 shuffle_seed ? *shuffle_seed : randomEngineDraw());
           }),
           py::arg("data_iterator").none(false),
           py::arg("transformation").none(false), py::arg("state"),
           py::arg("input_columns"), py::arg("output_columns"),
           py::arg("batch_size"), py::arg("shuffle") = true,
           py::arg("verbose") = true, py::arg("shuffle_buffer_size") = 64000,
           py::arg("shuffle_seed") = py::none(), docs::kLoaderInit)
      .def("next", &data::Loader::next, py::arg("max_batches") = kAll,
           docs::kLoaderNext)
      .def("next_column_map", &data::Loader::nextColumnMap,
           py::arg("max_batches") = kAll, docs::kLoaderNextColumnMap)
      .def("all", &data::Loader::all, docs::kLoaderAll);

  data.def("to_tensors", &data::toTensorBatches, py::arg("column_map"),
           py::arg("columns_to_convert"), py::arg("batch_size"));
}

// The casts choose between two C++ overloads of the same name. pybind11 does not read a str as a
// list of strings, so a single word falls through to the second binding and comes back as a
// string, while a list comes back as a list.
void defineStem(py::module_& data) {
  using StemWords = std::vector<std::string> (*)(const std::vector<std::string>&,
                                                 bool);
  using StemWord = std::string (*)(const std::string&, bool);
  data.def("stem", static_cast<StemWords>(&text::porter_stemmer::stem),
           py::arg("words"), py::arg("lowercase") = true);
  data.def("stem", static_cast<StemWord>(&text::porter_stemmer::stem),
           py::arg("word"), py::arg("lowercase") = true);
}

}  // namespace

// pybind11 writes a signature when the function is defined and can use Python names only for types
// registered by then. Transformations therefore come before the iterators and the loader that take
// them, and the iterators before the loader.
void createDataSubmodule(py::module_& data) {
  // The column classes come first, so that help texts name them.
  createColumnsSubmodule(data);
  defineColumnMap(data);
  createTransformationsSubmodule(data);
  defineIterators(data);
  defineLoader(data);
  defineStem(data);
}

}  // namespace velmora::python
