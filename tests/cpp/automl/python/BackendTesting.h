#pragma once

// Shared pieces of the backend tests: data files as sources, quiet training
// options and predictions as flat lists of floats.

#include <velmora/archive/Archive.h>
#include <velmora/automl/ovex/TrainOptions.h>
#include <velmora/dataset/FileDataSource.h>

#include <gtest/gtest.h>
#include <omp.h>
#include <pybind11/numpy.h>

#include <functional>
#include <memory>
#include <sstream>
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

// The archive as a loaded model file would give it back.
inline ar::ConstArchivePtr throughBytes(const ar::ConstArchivePtr& archive) {
  std::stringstream bytes;
  ar::serialize(archive, bytes);
  return ar::deserialize(bytes);
}

// Runs the prediction with 1 and with 4 threads; both must give `expected`.
inline void expectSameOnThreads(
    const std::function<std::vector<float>()>& predict,
    const std::vector<float>& expected) {
  int threads = omp_get_max_threads();
  for (int n : {1, 4}) {
    omp_set_num_threads(n);
    EXPECT_EQ(predict(), expected) << n << " threads";
  }
  omp_set_num_threads(threads);
}

}  // namespace velmora::automl::ovex::testing
