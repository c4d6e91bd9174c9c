#pragma once

// Shared pieces of the backend tests: data files as sources, quiet training
// options and predictions as flat lists of floats.

#include <velmora/automl/ovex/TrainOptions.h>
#include <velmora/dataset/FileDataSource.h>

#include <pybind11/numpy.h>

#include <memory>
#include <string>
#include <vector>

#include "core/python/ScratchModule.h"
#include "support/TempFiles.h"

namespace velmora::automl::ovex::testing {

namespace py = pybind11;

class BackendFiles : public velmora::testing::TempFiles {
 protected:
  void SetUp() override {
    TempFiles::SetUp();
    python::testing::startInterpreter();
  }

  dataset::DataSourcePtr source(const std::string& name,
                                const std::string& text) {
    return std::make_shared<dataset::FileDataSource>(write(name, text));
  }
};

inline TrainOptions quietTraining() {
  TrainOptions options;
  options.batch_size = 64;
  options.verbose = false;
  return options;
}

inline std::vector<float> floats(const py::object& result) {
  auto array = result.cast<py::array_t<float>>();
  return {array.data(), array.data() + array.size()};
}

inline std::string notSupportedMessage(const std::string& name) {
  return "Method '" + name + "' is not supported for this type of model.";
}

}  // namespace velmora::automl::ovex::testing
