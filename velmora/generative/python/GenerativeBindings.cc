/*
 * Exposes the generative model and its decoder to Python. Calls go nearly straight to the C++
 * methods, with small lambdas where a type must be converted or a result wrapped. A streaming
 * request returns a decoder object that Python iterates, and each iteration runs one more chunk of
 * the search. Training history comes back as a plain dict.
 */
#include <velmora/generative/python/GenerativeBindings.h>

#include <velmora/core/Model.h>
#include <velmora/core/python/CallbackBindings.h>
#include <velmora/core/python/EngineTypes.h>
#include <velmora/core/python/LearningRate.h>
#include <velmora/core/python/PickleHelper.h>
#include <velmora/generative/GenerativeModel.h>
#include <velmora/generative/python/GenerativeDocs.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace velmora::python {

namespace {

using tovel::BeamSearchDecoder;
using tovel::GenerativeModel;
using Ids = std::vector<uint32_t>;
using Names = std::vector<std::string>;

// A null history gives an empty dict, so Python callers receive a dict in either case.
py::dict historyDict(const tovel::MetricHistory& history) {
  py::dict result;
  if (history) {
    for (const auto& [name, values] : *history) {
      result[py::str(name)] = py::cast(values);
    }
  }
  return result;
}

}  // namespace

void defineGenerativeModels(py::module_& tovel) {
  py::class_<BeamSearchDecoder, std::unique_ptr<BeamSearchDecoder>>(
      tovel, "GenerativeDecoder", docs::kGenerativeDecoder)
      .def("__iter__",
           [](BeamSearchDecoder& decoder) -> BeamSearchDecoder& {
             // The decoder is its own iterator. The reference policy makes Python get the existing
             // object back instead of a copy, so a loop advances the one search state.
             return decoder;
           },
           py::return_value_policy::reference_internal)
      .def("__next__", [](BeamSearchDecoder& decoder) {
        // An empty optional means the request is finished and becomes StopIteration, which ends a
        // Python for loop quietly.
        auto ids = decoder.next();
        if (!ids) {
          throw py::stop_iteration("");
        }
        return *ids;
      });

  // The shared_ptr holder is required: generate and streaming_generate call shared_from_this,
  // which needs such an owner.
  py::class_<GenerativeModel, std::shared_ptr<GenerativeModel>> model_class(
      tovel, "GenerativeModel", docs::kGenerativeModel);
  // The prompt has a default although required arguments follow it. Callers who leave it out must
  // therefore name the later ones, as in generate([5, 9], max_predictions=16, beam_width=3).
  model_class
      .def("generate", &GenerativeModel::generate, py::arg("input_tokens"),
           py::arg("prompt") = Ids{}, py::arg("max_predictions"),
           py::arg("beam_width"), py::arg("temperature") = py::none(),
           docs::kGenerativeModelGenerate)
      .def(
          "streaming_generate",
          [](GenerativeModel& model, const Ids& input_tokens, Ids prompt,
             size_t prediction_chunk_size, size_t max_predictions,
             size_t beam_width, std::optional<float> temperature) {
            // The decoder is returned by value in C++ and moved to the heap here, to match the
            // unique_ptr holder its class is bound with.
            return std::make_unique<BeamSearchDecoder>(
                model.streamingGenerate(input_tokens, std::move(prompt),
                                        prediction_chunk_size, max_predictions,
                                        beam_width, temperature));
          },
          py::arg("input_tokens"), py::arg("prompt") = Ids{},
          py::arg("prediction_chunk_size"), py::arg("max_predictions"),
          py::arg("beam_width"), py::arg("temperature") = py::none(),
          docs::kGenerativeModelStreamingGenerate)
      .def(
          "train",
          [](GenerativeModel& model, const dataset::DataSourcePtr& train_data,
             LearningRate learning_rate, uint32_t epochs, size_t batch_size,
             const Names& train_metrics, const dataset::DataSourcePtr& val_data,
             const Names& val_metrics,
             std::optional<size_t> max_in_memory_batches,
             const std::vector<tovel::callbacks::CallbackPtr>& callbacks,
             const tovel::DistributedCommPtr& comm) {
            // The callbacks are checked before train is entered, since GenerativeModel::train
            // begins by restarting the data sources.
            checkCallbacks(callbacks);
            return historyDict(model.train(
                train_data, learning_rate, epochs, batch_size, train_metrics,
                val_data, val_metrics, max_in_memory_batches, callbacks,
                comm));
          },
          requiredArg("train_data"), py::arg("learning_rate") = 0.00001,
          py::arg("epochs") = 5, py::arg("batch_size") = 10000,
          py::arg("train_metrics") = Names{"loss"},
          py::arg("val_data") = py::none(), py::arg("val_metrics") = Names{},
          py::arg("max_in_memory_batches") = py::none(),
          py::arg("callbacks") =
              std::vector<tovel::callbacks::CallbackPtr>{},
          py::arg("comm") = py::none(), docs::kGenerativeModelTrain)
      // The path has no keyword name.
      .def(
          "save",
          [](const GenerativeModel& model, const std::string& path) {
            model.save(path);
          },
          docs::kGenerativeModelSave)
      .def_static("load", &GenerativeModel::load, py::arg("filename"),
                  docs::kGenerativeModelLoad)
      .def_property_readonly("model", &GenerativeModel::model,
                             docs::kGenerativeModelModel);
  // Takes the finished class object, which is why the class is held in a variable instead of being
  // one unnamed chain.
  definePickling(model_class);
}

}  // namespace velmora::python
