/*
 * Puts a softmax output layer on the embedding ops of an existing seismic model, then trains,
 * predicts, saves and loads the result. The constructor builds a new engine model around the
 * source's own ops and hands it to the base class with the source's shapes. Training checks the
 * class labels, cuts them into batches and leaves the loop to the base, and prediction passes
 * through the base's chunked inference. The class saves nothing beyond the base's state, so saving
 * and loading only wrap the base's in a stream.
 */
#include <velmora/seismic/SeismicClassifier.h>

// clang-format off
#include <velmora/archive/BinaryArchives.h>
#include <velmora/archive/SavedKinds.h>
// clang-format on

#include <velmora/core/Adam.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/data/Column.h>
#include <velmora/data/ColumnMap.h>
#include <velmora/data/ToTensor.h>
#include <velmora/seismic/EmbeddingOps.h>
#include <velmora/utils/BoundText.h>
#include <velmora/utils/FileHelpers.h>
#include <velmora/utils/NamedBadAlloc.h>

#include <istream>
#include <string>

#include <stdexcept>

namespace velmora::tovel::seismic {

namespace {

// Each base constructor argument calls this for itself, because C++ does not fix the order in
// which they are evaluated and any of them may be the first to meet a null source.
const SeismicBase& requireSource(const std::shared_ptr<SeismicBase>& source) {
  if (!source) {
    throw std::invalid_argument("Expected a seismic model, got none.");
  }
  return *source;
}

}  // namespace

// The share of output neurons kept active. 499 classes stay dense, 1000 keep 200, and from 10000
// on about 2000 are kept whatever the count: 20000 classes give 0.1. Both formulas give 0.2 at
// 10000, so there is no jump.
float classifierOutputSparsity(size_t n_classes) {
  if (n_classes < 500) {
    return 1.0f;
  }
  if (n_classes < 10000) {
    return 0.2f;
  }
  return 2000.0f / static_cast<float>(n_classes);
}

SeismicClassifier::SeismicClassifier(
    const std::shared_ptr<SeismicBase>& emb_model, size_t n_classes,
    bool freeze_emb_model)
    : SeismicBase(
          buildModel(requireSource(emb_model).model(), n_classes,
                     freeze_emb_model),
          requireSource(emb_model).subcubeShape(),
          requireSource(emb_model).patchShape(),
          requireSource(emb_model).maxPool()) {}

ModelPtr SeismicClassifier::buildModel(const ModelPtr& source,
                                       size_t n_classes, bool freeze) {
  // Before the source's ops are touched (freezing lasts).
  uint32_t classes = dimension32(n_classes, "n_classes");
  // Only the input is new. The ops belong to the source model too, so training this classifier
  // without freezing also changes the source's embeddings.
  auto [input, embedding] = EmbeddingOps::applyToNewInput(*source);
  if (freeze) {
    // Finds the same shared ops again, so freezing holds for the source model as well.
    EmbeddingOps::find(*source).setTrainable(false);
  }
  // The embedding is a structured binding, which a C++17 lambda cannot capture, so its dimension
  // is passed in as a capture of its own.
  auto output_layer = withMemoryFor(
      [&] {
        return sizesText("a SeismicClassifier", {{"n_classes", n_classes}});
      },
      [&, dim = embedding->dim()] {
        return FullyConnected::make(classes, dim,
                                    classifierOutputSparsity(n_classes),
                                    "softmax");
      });
  // Applied directly to the embedding, which makes the embedding the next-to-last computation, the
  // one the base constructor picks.
  ComputationPtr output = output_layer->apply(embedding);
  ComputationPtr labels = Input::make(classes);
  auto loss = CategoricalCrossEntropy::make(output, labels);
  return Model::make({input}, {output}, {loss}, {},
                     AdamFactory::make(0.9f, 0.999f, 1e-7f));
}

metrics::HistoryMap SeismicClassifier::trainOnPatches(
    const PatchArray& subcubes, std::vector<std::vector<uint32_t>> labels,
    float learning_rate, size_t batch_size, const Callbacks& callbacks,
    std::optional<uint32_t> log_interval, const DistributedCommPtr& comm,
    Trainer::InterruptCheck interrupt_check) {
  // The array's shape is checked first, so that the count compared with the labels really is a
  // number of subcubes.
  checkPatchArray(subcubes);
  checkOnePerSubcube(subcubes, labels.size(), "labels");
  // Uses the batch size that the base cuts the subcubes with, which keeps each label batch beside
  // its own subcubes.
  std::vector<TensorList> label_batches =
      labelBatches(std::move(labels), batch_size);
  return SeismicBase::trainOnPatches(subcubes, std::move(label_batches),
                                     learning_rate, batch_size, callbacks,
                                     log_interval, comm,
                                     std::move(interrupt_check));
}

std::vector<TensorList> SeismicClassifier::labelBatches(
    std::vector<std::vector<uint32_t>> labels, size_t batch_size) const {
  uint32_t n_classes = labelDim();
  checkBatchSize(batch_size);
  // All labels are checked before the column takes them over, so the message can name the entry.
  // With 3 classes, a label 3 in the sixth entry is refused as labels[5]; the highest valid label
  // is 2.
  for (size_t i = 0; i < labels.size(); i++) {
    for (uint32_t label : labels[i]) {
      if (label >= n_classes) {
        throw std::invalid_argument(
            "labels[" + std::to_string(i) + "]: " +
            notBelow("label", label, "n_classes", n_classes, "labels"));
      }
    }
  }
  auto column = std::make_shared<data::ArrayColumn<uint32_t>>(
      std::move(labels), n_classes);
  data::ColumnMap columns({{"col", column}});
  // "col" is just a local key that ties the column in the map to the output requested here.
  return data::toTensorBatches(
      columns, {data::OutputColumns("col", data::ValueFillType::SumToOne)},
      batch_size);
}

namespace {

// A subcube holding NaN is answered with a row of its own, as its scores
// are; scores that are not finite on a finite subcube come from the model,
// and no class is read from them.
void refuseSpoiltPredictions(const TensorList& inputs, const Tensor& output) {
  for (size_t i = 0; i < output.batchSize(); i++) {
    if (output.rowFinite(i)) {
      continue;
    }
    // Row i of the output comes from row i of every input tensor, so one spoilt input row is
    // enough to explain it and let it pass.
    bool finite_input = true;
    for (const auto& input : inputs) {
      finite_input = finite_input && input->rowFinite(i);
    }
    if (finite_input) {
      throw std::invalid_argument(
          "The predictions are not finite on finite input: the model's "
          "parameters no longer give finite outputs, and it must be loaded "
          "from a save or built anew.");
    }
  }
}

}  // namespace

TensorPtr SeismicClassifier::predictionsForPatches(const PatchArray& subcubes,
                                                   bool sparse_inference,
                                                   size_t chunk_bytes) {
  return inChunks(subcubes, sparse_inference, chunk_bytes,
                  [&](const TensorList& batch) {
                    // The check runs inside each pass, while the batch is at hand and its row
                    // numbers still match those of the output.
                    auto output = _model->forward(batch, sparse_inference).at(0);
                    refuseSpoiltPredictions(batch, *output);
                    return output;
                  });
}

void SeismicClassifier::save(const std::string& filename) const {
  saveThroughStream(filename,
                    [this](std::ostream& output) { saveStream(output); });
}

void SeismicClassifier::saveStream(std::ostream& output) const {
  ar::BinaryOutputArchive archive(output);
  // Goes to the archive overload of save below, which writes the base's state.
  archive(*this);
}

// Wrapping the object as its base class makes cereal call the base's save with its class version.
// A field added here must be added to load in the same place.
void SeismicClassifier::save(ar::BinaryOutputArchive& archive) const {
  archive(cereal::base_class<SeismicBase>(this));
}

void SeismicClassifier::load(ar::BinaryInputArchive& archive) {
  archive(cereal::base_class<SeismicBase>(this));
}

std::shared_ptr<SeismicClassifier> SeismicClassifier::load(
    const std::string& filename) {
  return loadThroughStream(filename, "seismic classifier",
                           &SeismicClassifier::loadStream);
}

std::shared_ptr<SeismicClassifier> SeismicClassifier::loadStream(
    std::istream& input) {
  std::shared_ptr<SeismicClassifier> model(new SeismicClassifier());
  {
    // The inner scope ends the archive before the stream is examined for leftovers.
    ar::BinaryInputArchive archive(input);
    archive(*model);
  }
  // Peeking consumes nothing. A file that goes on after a complete classifier is refused here, not
  // silently cut short.
  if (input.peek() != std::char_traits<char>::eof()) {
    throw std::invalid_argument(
        "Expected a seismic classifier, found extra bytes after it.");
  }
  return model;
}

namespace {

// Told by reading it whole. A seismic embedding model cut just after the
// state the two share has this form too.
bool holdsSeismicClassifier(std::istream& input) {
  // Never returns false: a stream of another form makes loadStream throw, and the loaded model is
  // dropped at once.
  SeismicClassifier::loadStream(input);
  requireStreamEnd(input);
  return true;
}

// The constant exists for its initializer, which registers the check during static initialization.
[[maybe_unused]] const bool kFormKindAdded = ar::addFormKind(
    "seismic classifier", &holdsSeismicClassifier, "seismic embedding model");

}  // namespace

}  // namespace velmora::tovel::seismic

// cereal writes this name when a classifier is saved through a base pointer and looks it up on
// loading, so changing the string would make such archives unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::tovel::seismic::SeismicClassifier,
                               "velmora::tovel::seismic::SeismicClassifier")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::tovel::seismic::SeismicBase,
                                     velmora::tovel::seismic::SeismicClassifier)
