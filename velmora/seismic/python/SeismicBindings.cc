/*
 * Exposes the seismic models and their checkpoint callback to Python as the submodule "seismic".
 * The lambdas view NumPy arrays in place, turn None into type errors where a null would get
 * through, and hand the work to the C++ classes, whose results go back as NumPy arrays. Both
 * training calls also pass a Ctrl-C check. Registration order matters: SeismicBase comes before
 * the two classes derived from it, and Callback must already be registered when
 * createSeismicSubmodule runs.
 */
#include <velmora/seismic/python/SeismicBindings.h>

#include <velmora/core/python/CtrlCCheck.h>
#include <velmora/core/python/LearningRate.h>
#include <velmora/core/python/NumpyConversions.h>
#include <velmora/core/python/PickleHelper.h>
#include <velmora/core/python/UserWarning.h>
#include <velmora/seismic/Checkpoint.h>
#include <velmora/seismic/SeismicClassifier.h>
#include <velmora/seismic/SeismicEmbedding.h>
#include <velmora/seismic/python/SeismicDocs.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::python {

namespace py = pybind11;
using namespace tovel::seismic;

namespace {

using Metadata = std::vector<SubcubeMetadata>;
using Labels = std::vector<std::vector<uint32_t>>;

// The array as the core reads it, in place; the caller keeps it alive.
PatchArray patchArray(const FloatArray& array) {
  // Nothing is copied. Strides are in bytes, as NumPy counts them, and stay signed because a
  // reversed array has negative ones. A float array of shape (2, 3) in row order gives strides 12
  // and 4.
  PatchArray view;
  view.data = array.data();
  for (py::ssize_t i = 0; i < array.ndim(); i++) {
    view.shape.push_back(static_cast<size_t>(array.shape(i)));
    view.strides.push_back(static_cast<int64_t>(array.strides(i)));
  }
  return view;
}

// A None in the Python list arrives as an empty pointer, which is caught here before training
// starts. Returning the same reference lets the call stand inside an argument list.
const Callbacks& checkedCallbacks(const Callbacks& callbacks) {
  for (const auto& callback : callbacks) {
    if (!callback) {
      throw py::type_error("callbacks must not contain None.");
    }
  }
  return callbacks;
}

tovel::Trainer::InterruptCheck interruptCheck() { return CtrlCCheck(); }

// Said for a call whose array is taken, before the pass, so that under
// -W error the call raises before any work.
void warnOfDensePass(SeismicBase& model, const PatchArray& subcubes,
                     bool sparse_inference, const char* call) {
  if (sparse_inference) {
    return;
  }
  // Checked before the warning, so a malformed array fails with its own error and not after advice
  // about a pass that will not run.
  model.checkPatchArray(subcubes);
  if (model.firstDenseCallAfterSparseTraining()) {
    // Under -W error this raises a Python exception, so nothing that must happen anyway may be
    // placed after it.
    warnUser(std::string(call) +
             " with sparse_inference=False runs every neuron of the patch "
             "layer, but this model trained on the few neurons each patch "
             "samples there: the dense sums are far larger than those its "
             "later layers learned from (the tanh embedding saturates), so "
             "the answers are not the trained ones. Pass "
             "sparse_inference=True.");
  }
}

}  // namespace

// std::invalid_argument from the core reaches Python as ValueError, and py::type_error as
// TypeError. The classes share one holder type, std::shared_ptr, so Python and C++ can own the
// same model together.
void createSeismicSubmodule(py::module_& tovel) {
  auto seismic = tovel.def_submodule("seismic");

  // No constructor is bound, so Python gets instances only through the derived classes, which
  // inherit these methods and properties.
  py::class_<SeismicBase, std::shared_ptr<SeismicBase>>(seismic, "SeismicBase",
                                                        docs::kSeismicBase)
      .def(
          "embeddings_for_patches",
          [](SeismicBase& model, const FloatArray& subcubes,
             bool sparse_inference) {
            // The view is used twice, for the warning and for the pass; the subcubes argument
            // keeps its memory alive through both.
            PatchArray view = patchArray(subcubes);
            warnOfDensePass(model, view, sparse_inference,
                            "embeddings_for_patches");
            // Keeps a batch of one subcube as a matrix with one row, so callers get two dimensions
            // whatever the batch size.
            return tensorToNumpy(
                model.embeddingsForPatches(view, sparse_inference),
                /* single_row_to_vector= */ false);
          },
          py::arg("subcubes"), py::arg("sparse_inference") = false,
          docs::kSeismicEmbeddingsForPatches)
      .def_property_readonly("subcube_shape", &SeismicBase::subcubeShape,
                             docs::kSeismicSubcubeShape)
      .def_property_readonly("patch_shape", &SeismicBase::patchShape,
                             docs::kSeismicPatchShape)
      .def_property_readonly("max_pool", &SeismicBase::maxPool,
                             docs::kSeismicMaxPool)
      .def_property(
          "model", [](const SeismicBase& model) { return model.model(); },
          [](SeismicBase& model, const tovel::ModelPtr& new_model) {
            // pybind11 turns None into a null pointer, which must not reach setModel.
            if (!new_model) {
              throw py::type_error("model must be a Model, not None.");
            }
            // setModel is virtual, so a SeismicEmbedding applies its own rule for where the
            // embedding sits in the new model.
            model.setModel(new_model);
          },
          docs::kSeismicModel);

  py::class_<SeismicEmbedding, SeismicBase, std::shared_ptr<SeismicEmbedding>>
      embedding_class(seismic, "SeismicEmbedding", docs::kSeismicEmbedding);
  // pybind11 tries the two constructors in order. Integers match makeCubic; tuples fail to convert
  // there and go on to make. The forms can't be mixed: an integer subcube_shape with a tuple
  // max_pool matches neither and raises TypeError.
  embedding_class
      .def(py::init(&SeismicEmbedding::makeCubic), py::arg("subcube_shape"),
           py::arg("patch_shape"), py::arg("embedding_dim"),
           py::arg("size") = "large", py::arg("max_pool") = py::none(),
           docs::kSeismicEmbeddingInitCubic)
      .def(py::init(&SeismicEmbedding::make), py::arg("subcube_shape"),
           py::arg("patch_shape"), py::arg("embedding_dim"),
           py::arg("size") = "large", py::arg("max_pool") = py::none(),
           docs::kSeismicEmbeddingInit)
      .def(
          "train_on_patches",
          [](SeismicEmbedding& model, const FloatArray& subcubes,
             const Metadata& subcube_metadata, LearningRate learning_rate,
             size_t batch_size, const Callbacks& callbacks,
             std::optional<uint32_t> log_interval,
             const tovel::DistributedCommPtr& comm) {
            // callbacks and log_interval have no defaults, so Python must pass both, though
            // log_interval may be None. The array view is a temporary that lives until the call
            // returns.
            return model.trainOnPatches(
                patchArray(subcubes), subcube_metadata, learning_rate,
                batch_size, checkedCallbacks(callbacks), log_interval, comm,
                interruptCheck());
          },
          py::arg("subcubes"), py::arg("subcube_metadata"),
          py::arg("learning_rate"), py::arg("batch_size"),
          py::arg("callbacks"), py::arg("log_interval"),
          py::arg("comm") = nullptr, docs::kSeismicEmbeddingTrainOnPatches)
      .def(
          "forward_finetuning",
          [](SeismicEmbedding& model, const FloatArray& subcubes) {
            // The first call also switches the model to fine-tuning, after which train_on_patches
            // raises ValueError.
            return tensorToNumpy(model.forwardFinetuning(patchArray(subcubes)),
                                 /* single_row_to_vector= */ false);
          },
          py::arg("subcubes"), docs::kSeismicForwardFinetuning)
      .def(
          "backpropagate_finetuning",
          [](SeismicEmbedding& model, const FloatArray& gradients) {
            // The switch to fine-tuning comes before the array's checks.
            model.finetuningModel();
            // The gradients are plain input data, so the tensor needs no gradient buffer of its
            // own.
            model.backpropagateFinetuning(
                denseTensorFromNumpy(gradients, /* with_grad= */ false));
          },
          py::arg("gradients"), docs::kSeismicBackpropagateFinetuning)
      .def(
          "update_parameters",
          [](SeismicEmbedding& model, LearningRate learning_rate) {
            model.updateParameters(learning_rate);
          },
          py::arg("learning_rate"), docs::kSeismicUpdateParameters)
      .def(
          "save",
          [](const SeismicEmbedding& model, const std::string& filename) {
            // The lambda picks the overload that takes a filename; a bare member pointer would be
            // ambiguous with the private cereal one. The load and save bindings below use lambdas
            // for the same reason.
            model.save(filename);
          },
          py::arg("filename"), docs::kSeismicSave)
      .def_static(
          "load",
          [](const std::string& filename) { return SeismicEmbedding::load(filename); },
          py::arg("filename"), docs::kSeismicEmbeddingLoad);
  // The class object is kept in a variable so that pickling can be added to it after the chain of
  // definitions.
  definePickling(embedding_class);

  py::class_<SeismicClassifier, SeismicBase, std::shared_ptr<SeismicClassifier>>
      classifier_class(seismic, "SeismicClassifier", docs::kSeismicClassifier);
  classifier_class
      .def(py::init([](const std::shared_ptr<SeismicBase>& emb_model,
                       size_t n_classes, bool freeze_emb_model) {
             // The new model shares its embedding ops with emb_model, so training one changes the
             // other's answers unless freeze_emb_model is set. None is refused by none(false)
             // before this lambda runs.
             return std::make_shared<SeismicClassifier>(emb_model, n_classes,
                                                        freeze_emb_model);
           }),
           py::arg("emb_model").none(false), py::arg("n_classes"),
           py::arg("freeze_emb_model") = false, docs::kSeismicClassifierInit)
      .def(
          "train_on_patches",
          [](SeismicClassifier& model, const FloatArray& subcubes,
             Labels labels, LearningRate learning_rate, size_t batch_size,
             const Callbacks& callbacks, std::optional<uint32_t> log_interval,
             const tovel::DistributedCommPtr& comm) {
            // pybind11 has already built labels from the Python lists, so they are moved on to
            // avoid a second copy. Each subcube may have its own number of class ids.
            return model.trainOnPatches(
                patchArray(subcubes), std::move(labels), learning_rate,
                batch_size, checkedCallbacks(callbacks), log_interval, comm,
                interruptCheck());
          },
          py::arg("subcubes"), py::arg("labels"), py::arg("learning_rate"),
          py::arg("batch_size"), py::arg("callbacks"), py::arg("log_interval"),
          py::arg("comm") = nullptr, docs::kSeismicClassifierTrainOnPatches)
      .def(
          "predictions_for_patches",
          [](SeismicClassifier& model, const FloatArray& subcubes,
             bool sparse_inference) {
            // Same order as in embeddings_for_patches: view, warning, then the pass.
            PatchArray view = patchArray(subcubes);
            warnOfDensePass(model, view, sparse_inference,
                            "predictions_for_patches");
            return tensorToNumpy(
                model.predictionsForPatches(view, sparse_inference),
                /* single_row_to_vector= */ false);
          },
          py::arg("subcubes"), py::arg("sparse_inference") = false,
          docs::kSeismicPredictionsForPatches)
      .def(
          "save",
          [](const SeismicClassifier& model, const std::string& filename) {
            model.save(filename);
          },
          py::arg("filename"), docs::kSeismicSave)
      .def_static(
          "load",
          [](const std::string& filename) { return SeismicClassifier::load(filename); },
          py::arg("filename"), docs::kSeismicClassifierLoad);
  definePickling(classifier_class);

  // Naming Callback as the base lets a Checkpoint stand in the callbacks list of either
  // train_on_patches. The model is held by shared pointer, and None is refused for it.
  py::class_<Checkpoint, tovel::callbacks::Callback,
             std::shared_ptr<Checkpoint>>(seismic, "Checkpoint",
                                          docs::kSeismicCheckpoint)
      .def(py::init<std::shared_ptr<SeismicBase>, const std::string&, size_t>(),
           py::arg("seismic_model").none(false), py::arg("checkpoint_dir"),
           py::arg("interval"), docs::kSeismicCheckpoint);
}

}  // namespace velmora::python
