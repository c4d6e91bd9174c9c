#pragma once

// Native training driven from Python code in the embedded interpreter:
// `v.driver` builds small native models and runs the trainer of a Python
// `Trainer` on generated data with Python callbacks and communication.

#include <velmora/core/python/NumpyConversions.h>
#include <velmora/core/train/Trainer.h>

#include "core/python/ScratchModule.h"
#include "core/train/TrainingFixtures.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <csignal>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::python::testing {

// Raises SIGINT natively as the given training batch (counted from 1)
// begins, so only the trainer's interrupt check can notice it.
class SignalAtBatch final : public tovel::callbacks::Callback {
 public:
  explicit SignalAtBatch(uint32_t batch) : _batch(batch) {}
  void onBatchBegin() final {
    if (++_seen == _batch) {
      std::raise(SIGINT);
    }
  }

 private:
  uint32_t _batch;
  uint32_t _seen = 0;
};

inline py::module_ driverModule() {
  static auto* module = [] {
    auto scratch = scratchModule();
    auto* m = new py::module_(scratch.def_submodule("driver"));
    using tovel::Model;

    m->def(
        "make_model",
        [](uint32_t input_dim, uint32_t hidden) {
          return tovel::testing::makeClassifier(input_dim, 2, hidden);
        },
        py::arg("input_dim") = 2, py::arg("hidden") = 0);
    // Per op, whether its updates are dense by its own switch.
    m->def("dense_updates", [](const Model& model) {
      std::vector<bool> dense;
      for (const auto& op : model.ops()) {
        dense.push_back(op->sparseParameterUpdatesDisabled());
      }
      return dense;
    });
    m->def("parameters", &getParameters);
    m->def("set_parameters", &setParameters);
    m->def("train_steps",
           [](const Model& model) { return model.trainSteps(); });
    m->def("epochs", [](const Model& model) { return model.epochs(); });

    // Trains `batches` batches of 4 two-class points per epoch; with
    // `metric`, records it under "train_const" at that fixed value. With
    // `sparse_ids`, the points are sparse over 16 ids from that offset on, in
    // inputs of dimension 32.
    m->def(
        "train",
        [](tovel::Trainer& trainer, uint32_t epochs, float learning_rate,
           const std::vector<tovel::callbacks::CallbackPtr>& callbacks,
           const tovel::DistributedCommPtr& comm, uint32_t batches,
           std::optional<float> metric, uint32_t seed,
           std::optional<uint32_t> sparse_ids) {
          auto data = sparse_ids
                          ? tovel::testing::sparseBlobs(batches * 4, 4, seed,
                                                        *sparse_ids, 32)
                          : tovel::testing::gaussianBlobs(batches * 4, 4, seed);
          tovel::metrics::MetricMap metrics;
          if (metric) {
            metrics["train_const"] =
                std::make_shared<tovel::testing::CountingMetric>(*metric);
          }
          return trainer.train(data, epochs, metrics, std::nullopt, {},
                               std::nullopt, false, learning_rate, callbacks,
                               false, /* verbose= */ false, std::nullopt, comm);
        },
        py::arg("trainer"), py::arg("epochs") = 1,
        py::arg("learning_rate") = 0.01f,
        py::arg("callbacks") = std::vector<tovel::callbacks::CallbackPtr>(),
        py::arg("comm") = nullptr, py::arg("batches") = 10,
        py::arg("metric") = std::nullopt, py::arg("seed") = 7,
        py::arg("sparse_ids") = std::nullopt);

    py::class_<SignalAtBatch, tovel::callbacks::Callback,
               std::shared_ptr<SignalAtBatch>>(*m, "SignalAtBatch")
        .def(py::init<uint32_t>());
    return m;
  }();
  return *module;
}

// runPython with the driver installed.
inline py::dict runTraining(const char* code) {
  driverModule();
  return runPython(code);
}

}  // namespace velmora::python::testing
