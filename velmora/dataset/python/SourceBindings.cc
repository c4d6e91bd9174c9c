#include <velmora/core/python/KeepPythonAlive.h>
#include <velmora/core/python/NamedCast.h>
#include <velmora/dataset/DataSource.h>
#include <velmora/dataset/DatasetLoader.h>
#include <velmora/dataset/Featurizer.h>
#include <velmora/dataset/FileDataSource.h>
#include <velmora/dataset/UnifiedDataSource.h>
#include <velmora/dataset/cold_start/ColdStartDataSource.h>
#include <velmora/dataset/python/DatasetBinders.h>
#include <velmora/dataset/python/SourceDocs.h>
#include <velmora/utils/Random.h>
#include <velmora/utils/SourceRewind.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::python {

// The sources of a mixed source: a list of data sources, none of them None
// (a list holding None matches no signature).
struct DataSourceList {
  std::vector<dataset::DataSourcePtr> sources;
};

}  // namespace velmora::python

namespace pybind11::detail {

template <>
struct type_caster<velmora::python::DataSourceList> {
  using List = std::vector<velmora::dataset::DataSourcePtr>;
  PYBIND11_TYPE_CASTER(velmora::python::DataSourceList,
                       make_caster<List>::name);

  bool load(handle src, bool convert) {
    make_caster<List> list;
    if (!list.load(src, convert)) {
      return false;
    }
    value.sources = cast_op<List&&>(std::move(list));
    for (const auto& source : value.sources) {
      if (!source) {
        return false;
      }
    }
    return true;
  }
};

}  // namespace pybind11::detail

namespace py = pybind11;

namespace velmora::python {

namespace {

using dataset::DatasetLoader;
using dataset::DatasetShuffleConfig;
using dataset::DataSource;
using dataset::LineBatch;

// The native part of DataSource objects made in Python: every call goes to
// the Python method of the same name, under the interpreter lock. Every road
// restarts its data before a pass, and a reader may take a header line and
// start again; neither reaches Python. A restart with nothing read since the
// last one does nothing, and one after only a first line serves that line
// again, so a source that cannot rewind (a stream) serves one pass. Once the
// Python source has said None, the end is answered here until it is really
// restarted: a stream whose next read waits (a queue) would never return.
class PyDataSource final : public DataSource {
 public:
  std::optional<LineBatch> nextBatch(size_t target) override {
    if (_replay_first) {
      _replay_first = false;
      return LineBatch{_first};
    }
    if (_ended) {
      return std::nullopt;
    }
    using Result = std::optional<LineBatch>;
    auto batch = returnedBy<Result>("DataSource.next_batch", [&]() -> Result {
      PYBIND11_OVERRIDE_PURE_NAME(Result, DataSource, "next_batch", nextBatch,
                                  target);
    });
    if (batch) {
      _read = Read::kPastFirstLine;
    } else {
      _ended = true;
    }
    return batch;
  }

  std::optional<std::string> nextLine() override {
    if (_replay_first) {
      _replay_first = false;
      return _first;
    }
    if (_ended) {
      return std::nullopt;
    }
    using Result = std::optional<std::string>;
    auto line = returnedBy<Result>("DataSource.next_line", [&]() -> Result {
      PYBIND11_OVERRIDE_PURE_NAME(Result, DataSource, "next_line", nextLine);
    });
    if (line) {
      if (_read == Read::kNothing) {
        _first = *line;
        _read = Read::kFirstLine;
      } else {
        _read = Read::kPastFirstLine;
      }
    } else {
      _ended = true;
    }
    return line;
  }

  std::string resourceName() const override {
    return returnedBy<std::string>(
        "DataSource.resource_name", [&]() -> std::string {
          PYBIND11_OVERRIDE_PURE_NAME(std::string, DataSource, "resource_name",
                                      resourceName);
        });
  }

  // A source that defines no can_rewind is taken to rewind.
  bool canRewind() const override {
    return returnedBy<bool>("DataSource.can_rewind", [&]() -> bool {
      PYBIND11_OVERRIDE_NAME(bool, DataSource, "can_rewind", canRewind);
    });
  }

  void restart() override {
    if (_read != Read::kPastFirstLine) {
      // A subclass without restart fails as it would on a real one. The
      // Python source is not restarted, so an end it said still holds.
      requireRestart();
      _replay_first = _read == Read::kFirstLine;
      return;
    }
    if (!canRewind()) {
      // Named as a pipe is, with what asked for the second pass.
      throw CannotRewind(resourceName());
    }
    restartInPython();
    _read = Read::kNothing;
    _replay_first = false;
    _ended = false;
  }

 private:
  void requireRestart() const {
    py::gil_scoped_acquire gil;
    if (!py::get_override(static_cast<const DataSource*>(this), "restart")) {
      py::pybind11_fail(
          "Tried to call pure virtual function \"DataSource::restart\"");
    }
  }

  void restartInPython() {
    PYBIND11_OVERRIDE_PURE_NAME(void, DataSource, "restart", restart);
  }

  // What was read from Python since its last restart.
  enum class Read { kNothing, kFirstLine, kPastFirstLine };
  Read _read = Read::kNothing;
  std::string _first;
  bool _replay_first = false;
  // Whether the Python source returned None since its last restart.
  bool _ended = false;
};

void defineLoader(py::module_& dataset) {
  // A seed left out is drawn when the object is made, so set_seed before it
  // repeats the shuffle.
  py::class_<DatasetShuffleConfig, std::unique_ptr<DatasetShuffleConfig>>(
      dataset, "ShuffleConfig", docs::kShuffleConfig)
      .def(py::init([](size_t min_vecs_in_buffer,
                       std::optional<uint32_t> seed) {
             return DatasetShuffleConfig{min_vecs_in_buffer,
                                         seed ? *seed : randomEngineDraw()};
           }),
           py::arg("min_vecs_in_buffer") = size_t{64000},
           py::arg("seed") = py::none(), docs::kShuffleConfigInit);

  // Registered before the loader so that its signature names the Python
  // class; no binding makes one, only library code does.
  py::class_<dataset::Featurizer, dataset::FeaturizerPtr>(
      dataset, "Featurizer", docs::kFeaturizer);

  py::class_<DatasetLoader, std::unique_ptr<DatasetLoader>>(
      dataset, "DatasetLoader", docs::kDatasetLoader)
      .def(py::init([](dataset::DataSourcePtr data_source,
                       dataset::FeaturizerPtr featurizer, bool shuffle,
                       const std::optional<DatasetShuffleConfig>&
                           shuffle_config) {
             return std::make_unique<DatasetLoader>(
                 keepPythonAlive(std::move(data_source)), std::move(featurizer),
                 shuffle,
                 shuffle_config ? *shuffle_config : DatasetShuffleConfig{},
                 DatasetLoader::kDefaultFeaturizationBatchSize);
           }),
           py::arg("data_source").none(false),
           py::arg("featurizer").none(false), py::arg("shuffle"),
           py::arg("shuffle_config") = py::none(), docs::kDatasetLoaderInit)
      .def("get_input_dim", &DatasetLoader::getInputDim,
           docs::kDatasetLoaderGetInputDim)
      .def("get_label_dim", &DatasetLoader::getLabelDim,
           docs::kDatasetLoaderGetLabelDim)
      .def("load_all", &DatasetLoader::loadAll, py::arg("batch_size"),
           py::arg("verbose") = true, docs::kDatasetLoaderLoadAll)
      .def("load_some", &DatasetLoader::loadSome, py::arg("batch_size"),
           py::arg("num_batches"), py::arg("verbose") = true,
           docs::kDatasetLoaderLoadSome)
      .def("restart", &DatasetLoader::restart, docs::kDatasetLoaderRestart);
}

void defineSources(py::module_& dataset) {
  py::class_<DataSource, PyDataSource, dataset::DataSourcePtr>(
      dataset, "DataSource", docs::kDataSource)
      .def(py::init<>(), docs::kDataSourceInit)
      .def("next_batch", &DataSource::nextBatch, py::arg("target"),
           docs::kDataSourceNextBatch)
      .def("next_line", &DataSource::nextLine, docs::kDataSourceNextLine)
      .def("resource_name", &DataSource::resourceName,
           docs::kDataSourceResourceName)
      .def("restart", &DataSource::restart, docs::kDataSourceRestart)
      .def("can_rewind", &DataSource::canRewind, docs::kDataSourceCanRewind);

  // Only library code makes these; Python receives them as data sources.
  py::class_<dataset::cold_start::ColdStartDataSource, DataSource,
             std::shared_ptr<dataset::cold_start::ColdStartDataSource>>(
      dataset, "ColdStartDataSource");

  py::class_<dataset::FileDataSource, DataSource,
             std::shared_ptr<dataset::FileDataSource>>(
      dataset, "FileDataSource", docs::kFileDataSource)
      .def(py::init<const std::string&>(), py::arg("filename"),
           docs::kFileDataSourceInit);

  py::class_<dataset::UnifiedDataSource, DataSource,
             std::shared_ptr<dataset::UnifiedDataSource>>(dataset,
                                                          "UnifiedDataSource")
      .def(py::init([](DataSourceList data_sources,
                       const std::vector<double>& probabilities,
                       uint32_t stop_data_source_id, uint32_t seed) {
             return std::make_shared<dataset::UnifiedDataSource>(
                 keepPythonAlive(std::move(data_sources.sources)),
                 probabilities, stop_data_source_id, seed);
           }),
           py::arg("data_sources"), py::arg("probabilities"),
           py::arg("stop_data_source_id"), py::arg("seed") = 42);
}

}  // namespace

void defineSourceBindings(const DatasetModules& modules) {
  auto dataset = modules.dataset;
  defineSources(dataset);
  defineLoader(dataset);
}

}  // namespace velmora::python
