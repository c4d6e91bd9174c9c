/*
 * Builds, trains, saves and loads a model that turns subcubes into embedding vectors. make checks
 * the arguments, buildModel wires the graph with a softmax decoder on top, and trainOnPatches
 * pretrains it on ids that subcubePatchLabels hashes from each subcube's place in its volume.
 * finetuningModel then swaps in a model over the same embedding ops that ends at the embedding,
 * and pretraining is refused from there on. _finetuning_state records that switch, is saved with
 * the model and tells setModel where the embedding sits.
 */
#include <velmora/seismic/SeismicEmbedding.h>

// clang-format off
#include <velmora/archive/BinaryArchives.h>
#include <velmora/archive/SavedKinds.h>
// clang-format on

#include <velmora/core/Adam.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/ExternalLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/ops/PatchEmbedding.h>
#include <velmora/core/ops/PatchSum.h>
#include <velmora/hashing/MurmurHash.h>
#include <velmora/seismic/EmbeddingOps.h>
#include <velmora/utils/FileHelpers.h>
#include <velmora/utils/NamedBadAlloc.h>
#include <velmora/utils/ParameterCheck.h>

#include <array>
#include <stdexcept>

namespace velmora::tovel::seismic {

namespace {

// Tuple elements need constant indices; the array lets the loop over the axes index them at run
// time.
std::array<size_t, 3> extents(const Shape& shape) {
  return {std::get<0>(shape), std::get<1>(shape), std::get<2>(shape)};
}

}  // namespace

// The sparsity falls as the width grows, so the number of active decoder neurons stays close:
// 20000 * 0.1 = 2000, 50000 * 0.05 = 2500 and 100000 * 0.025 = 2500. The match is exact and
// case-sensitive.
std::pair<uint32_t, float> modelSizeFromString(const std::string& size) {
  if (size == "small") {
    return {20000, 0.1f};
  }
  if (size == "medium") {
    return {50000, 0.05f};
  }
  if (size == "large") {
    return {100000, 0.025f};
  }
  throw std::invalid_argument(
      "Invalid model size. Please use 'small', 'medium', or 'large'.");
}

// A cell's id depends on the volume name, the cube size and the cell's position, not on the
// subcube, so overlapping subcubes of one volume share ids. Two cells may hash to the same id,
// which then stands twice in the list.
std::vector<uint32_t> subcubePatchLabels(const SubcubeMetadata& metadata,
                                         const Shape& subcube_shape,
                                         uint64_t label_cube_size,
                                         uint32_t n_labels) {
  uint64_t d = label_cube_size;
  // A cube size of 0 (only from a crafted file) has no cells.
  if (d == 0) {
    return {};
  }
  const std::string& name = std::get<0>(metadata);
  // The name's hash seeds the cell hashes, so equal coordinates in two volumes normally get
  // different ids. Changing this seed or the key layout below would change the targets that a
  // saved model was pretrained on.
  uint32_t seed = hashing::MurmurHash(name.data(),
                                      static_cast<uint32_t>(name.size()),
                                      static_cast<uint32_t>(d));
  std::array<size_t, 3> shape = extents(subcube_shape);
  std::array<uint64_t, 3> corner = {std::get<1>(metadata),
                                    std::get<2>(metadata),
                                    std::get<3>(metadata)};
  std::array<uint64_t, 3> count{};
  std::array<uint64_t, 3> base{};
  for (size_t a = 0; a < 3; a++) {
    // An axis shorter than a cell still counts as one. With d = 32, an axis of 64 voxels starting
    // at 96 gives count 2 and base 3, so cells 3 and 4; an axis of 16 starting at 40 gives count 1
    // and base 1, so cell 1 alone.
    count[a] = shape[a] < d ? 1 : shape[a] / d;
    base[a] = corner[a] / d;
  }

  std::vector<uint32_t> labels;
  labels.reserve(count[0] * count[1] * count[2]);
  unsigned char key[24];
  for (uint64_t i = 0; i < count[0]; i++) {
    for (uint64_t j = 0; j < count[1]; j++) {
      for (uint64_t k = 0; k < count[2]; k++) {
        uint64_t cell[3] = {base[0] + i, base[1] + j, base[2] + k};
        for (size_t w = 0; w < 3; w++) {
          for (size_t b = 0; b < 8; b++) {
            // Shifting out the lowest byte first gives the same key bytes on any host byte order.
            // Three coordinates of 8 bytes fill the 24 exactly.
            key[w * 8 + b] = static_cast<unsigned char>(cell[w] >> (8 * b));
          }
        }
        uint32_t h = hashing::MurmurHash(reinterpret_cast<const char*>(key),
                                         sizeof(key), seed);
        // With n_labels 0 the full 32-bit hash is returned, which also avoids a modulo by zero.
        labels.push_back(n_labels == 0 ? h : h % n_labels);
      }
    }
  }
  return labels;
}

SeismicEmbedding::SeismicEmbedding(Shape subcube_shape, Shape patch_shape,
                                   std::optional<Shape> max_pool,
                                   ModelPtr model)
    : SeismicBase(std::move(model), subcube_shape, patch_shape, max_pool) {
  // Reads _model because the argument has already been moved into the base.
  if (_model->labelDims().size() != 1) {
    throw std::invalid_argument("Expected model to only have 1 output layer.");
  }
}

std::tuple<Shape, Shape, std::optional<Shape>> SeismicEmbedding::checkShapes(
    const Shape& subcube_shape, const Shape& patch_shape,
    const std::optional<Shape>& max_pool) {
  // The namespace is needed: an unqualified call would find this member function and recurse
  // without end.
  seismic::checkShapes(subcube_shape, patch_shape, max_pool);
  return {subcube_shape, patch_shape, max_pool};
}

std::shared_ptr<SeismicEmbedding> SeismicEmbedding::make(
    Shape subcube_shape, Shape patch_shape, size_t embedding_dim,
    const std::string& size, std::optional<Shape> max_pool) {
  checkShapes(subcube_shape, patch_shape, max_pool);
  auto [output_dim, output_sparsity] = modelSizeFromString(size);

  // buildModel multiplies these two numbers as uint32_t, so a product that does not fit must be
  // stopped here or the input width would wrap around.
  auto layout = patchLayout32(subcube_shape, patch_shape, max_pool);
  if (!layout) {
    throw std::invalid_argument(
        "Expected n_patches * patch_dim to fit in 32 bits.");
  }
  // A zero width would reach the hash function, whose message names none of
  // these arguments.
  if (embedding_dim == 0) {
    throw std::invalid_argument(
        "Expected embedding_dim to be from 1 to 4294967295, found 0.");
  }
  uint32_t dim = dimension32(embedding_dim, "embedding_dim");

  ModelPtr model = withMemoryFor(
      [&] {
        return sizesText("a SeismicEmbedding",
                         {{"embedding_dim", embedding_dim}});
      },
      // Named captures: a lambda may not capture structured bindings.
      [&, output_dim = output_dim, output_sparsity = output_sparsity] {
        return buildModel(layout->first, layout->second, dim, output_dim,
                          output_sparsity);
      });
  return std::make_shared<SeismicEmbedding>(subcube_shape, patch_shape,
                                            max_pool, std::move(model));
}

std::shared_ptr<SeismicEmbedding> SeismicEmbedding::makeCubic(
    size_t subcube, size_t patch, size_t embedding_dim, const std::string& size,
    std::optional<size_t> max_pool) {
  std::optional<Shape> pool;
  if (max_pool) {
    // One edge length serves all three axes, so 2 becomes {2, 2, 2}; without a max_pool, make gets
    // none either.
    pool = Shape{*max_pool, *max_pool, *max_pool};
  }
  return make(Shape{subcube, subcube, subcube}, Shape{patch, patch, patch},
              embedding_dim, size, pool);
}

// Callers must pass n_patches and patch_dim whose product fits in 32 bits, as make does.
ModelPtr SeismicEmbedding::buildModel(uint32_t n_patches, uint32_t patch_dim,
                                      uint32_t embedding_dim,
                                      uint32_t output_dim,
                                      float output_sparsity,
                                      uint32_t patch_emb_dim,
                                      float patch_emb_sparsity) {
  ComputationPtr input = Input::make(n_patches * patch_dim);

  auto patch_emb = PatchEmbedding::make(patch_emb_dim, patch_dim, n_patches,
                                        patch_emb_sparsity, "relu");
  // The embedding ops carry the names that EmbeddingOps defines; the decoder gets none of them,
  // since fine-tuning drops it.
  patch_emb->setName(EmbeddingOps::kPatchEmb);
  auto patch_sum = PatchSum::make(n_patches, patch_emb_dim);
  patch_sum->setName(EmbeddingOps::kPatchSum);
  auto emb = FullyConnected::make(embedding_dim, patch_emb_dim, 1.0f, "tanh");
  emb->setName(EmbeddingOps::kEmb);
  auto decoder = FullyConnected::make(output_dim, embedding_dim,
                                      output_sparsity, "softmax");

  // This leaves the embedding second from the end, with the decoder after it, which is the place
  // setModel gives for a model that is not fine-tuning.
  ComputationPtr embedding =
      emb->apply(patch_sum->apply(patch_emb->apply(input)));
  ComputationPtr output = decoder->apply(embedding);
  ComputationPtr labels = Input::make(output_dim);
  auto loss = CategoricalCrossEntropy::make(output, labels);
  return Model::make({input}, {output}, {loss}, {},
                     AdamFactory::make(0.9f, 0.999f, 1e-7f));
}

metrics::HistoryMap SeismicEmbedding::trainOnPatches(
    const PatchArray& subcubes,
    const std::vector<SubcubeMetadata>& subcube_metadata, float learning_rate,
    size_t batch_size, const Callbacks& callbacks,
    std::optional<uint32_t> log_interval, const DistributedCommPtr& comm,
    Trainer::InterruptCheck interrupt_check) {
  if (_finetuning_state == 1) {
    throw std::invalid_argument(
        "Can not use unsupervised pretraining on a model after using "
        "finetuning since the decoder has been invalidated.");
  }
  // Both checks come before the labels are hashed, so a malformed array or a wrong metadata count
  // fails before that work.
  checkPatchArray(subcubes);
  checkOnePerSubcube(subcubes, subcube_metadata.size(), "subcube_metadata");
  std::vector<TensorList> labels =
      pretrainingLabels(subcube_metadata, batch_size);
  return SeismicBase::trainOnPatches(subcubes, std::move(labels),
                                     learning_rate, batch_size, callbacks,
                                     log_interval, comm,
                                     std::move(interrupt_check));
}

std::vector<TensorList> SeismicEmbedding::pretrainingLabels(
    const std::vector<SubcubeMetadata>& subcube_metadata,
    size_t batch_size) const {
  uint32_t n_labels = labelDim();
  checkBatchSize(batch_size);
  std::vector<TensorList> batches;
  // Each batch becomes one sparse tensor with a row per subcube. Batching by the same batch_size
  // as the subcubes keeps label batch i beside subcube batch i.
  forEachBatch(subcube_metadata.size(), batch_size,
               [&](size_t begin, size_t end) {
                 std::vector<uint32_t> indices;
                 std::vector<float> values;
                 std::vector<size_t> lengths;
                 for (size_t i = begin; i < end; i++) {
                   std::vector<uint32_t> labels =
                       subcubePatchLabels(subcube_metadata[i], _subcube_shape,
                                          _label_cube_size, n_labels);
                   // Each row's values sum to 1: a 64-voxel cube with cells of 32 has 2 * 2 * 2 =
                   // 8 labels of 0.125. An empty label list gives a row of length 0, and the
                   // quotient is then inserted zero times.
                   auto value = static_cast<float>(
                       1.0 / static_cast<double>(labels.size()));
                   indices.insert(indices.end(), labels.begin(), labels.end());
                   values.insert(values.end(), labels.size(), value);
                   lengths.push_back(labels.size());
                 }
                 // The ids and values of all rows lie end to end; lengths says where each row
                 // stops.
                 batches.push_back({Tensor::sparseFromRows(
                     std::move(indices), std::move(values), lengths,
                     n_labels)});
               });
  return batches;
}

void SeismicEmbedding::finetuningModel() {
  if (_finetuning_state == 1) {
    return;
  }
  // The ops are applied to a new input, not rebuilt, so fine-tuning goes on from the pretrained
  // weights.
  auto [input, output] = EmbeddingOps::applyToNewInput(*_model);
  // The caller's gradients take the place of labels, so this input is as wide as the embedding.
  ComputationPtr gradients = Input::make(output->dim());
  auto loss = std::make_shared<ExternalLoss>(output, gradients);
  ModelPtr model = Model::make({input}, {output}, {loss}, {},
                               AdamFactory::make(0.9f, 0.999f, 1e-7f));
  // The state changes only with a model that was accepted.
  replaceModel(std::move(model), 1);
  _finetuning_state = 1;
}

TensorPtr SeismicEmbedding::forwardFinetuning(const PatchArray& subcubes) {
  finetuningModel();
  TensorList batch = singleBatch(subcubes);
  // Answered like inference, but not backpropagated: every weight the batch
  // reaches would turn NaN.
  _forward_batch_finite = batch.at(0)->finite();
  TensorList outputs = _model->forward(batch, /* use_sparsity= */ true);
  return outputs.at(0);
}

// The finiteness flag describes the latest forwardFinetuning batch only, so each backward call
// must follow the forward pass it belongs to, with no other forward pass between them.
void SeismicEmbedding::backpropagateFinetuning(const TensorPtr& gradients) {
  finetuningModel();
  checkFinite(*gradients, "gradients");
  if (!_forward_batch_finite) {
    throw std::invalid_argument(
        "Expected the subcubes of the last forward pass to hold only finite "
        "values.");
  }
  _model->backpropagate({gradients}, "backpropagate_finetuning");
}

void SeismicEmbedding::updateParameters(float learning_rate) {
  checkLearningRate(learning_rate);
  // Unlike the two steps before it, this does not switch to fine-tuning; it updates whichever
  // model is current.
  _model->updateParameters(learning_rate);
}

void SeismicEmbedding::setModel(ModelPtr model) {
  // The number is the embedding's place counted from the end: 1 when it is the last computation, 2
  // when a decoder follows it.
  replaceModel(std::move(model), _finetuning_state == 1 ? 1 : 2);
}

void SeismicEmbedding::save(const std::string& filename) const {
  saveThroughStream(filename,
                    [this](std::ostream& output) { saveStream(output); });
}

void SeismicEmbedding::saveStream(std::ostream& output) const {
  ar::BinaryOutputArchive archive(output);
  archive(*this);
}

// load must read these fields in this same order, because the binary form does not name them.
void SeismicEmbedding::save(ar::BinaryOutputArchive& archive) const {
  archive(cereal::base_class<SeismicBase>(this), _label_cube_size,
          _finetuning_state);
}

void SeismicEmbedding::load(ar::BinaryInputArchive& archive) {
  archive(cereal::base_class<SeismicBase>(this), _label_cube_size,
          _finetuning_state);
  // The rest of the class compares the state with 1 only, so a 2 from a file would otherwise pass
  // for pretraining.
  if (_finetuning_state > 1) {
    throw std::invalid_argument(
        "Expected a fine-tuning state of 0 or 1, found " +
        std::to_string(_finetuning_state) + ".");
  }
}

std::shared_ptr<SeismicEmbedding> SeismicEmbedding::load(
    const std::string& filename) {
  return loadThroughStream(filename, "seismic embedding model",
                           &SeismicEmbedding::loadStream);
}

std::shared_ptr<SeismicEmbedding> SeismicEmbedding::loadStream(
    std::istream& input) {
  // The default constructor is private, out of reach of std::make_shared, hence the plain new.
  std::shared_ptr<SeismicEmbedding> model(new SeismicEmbedding());
  ar::BinaryInputArchive archive(input);
  archive(*model);
  return model;
}

namespace {

// Told by reading it whole.
bool holdsSeismicEmbedding(std::istream& input) {
  // Any failure to read throws, so this returns true or does not return. loadStream does not look
  // for the stream's end itself, so the next call does.
  SeismicEmbedding::loadStream(input);
  requireStreamEnd(input);
  return true;
}

// Only the initializer matters: it registers the kind during static initialization, and the
// constant is never read.
[[maybe_unused]] const bool kFormKindAdded =
    ar::addFormKind("seismic embedding model", &holdsSeismicEmbedding);

}  // namespace

}  // namespace velmora::tovel::seismic

// cereal writes this name when the model is saved through a base pointer and looks it up on
// loading, so renaming it would make such files unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::tovel::seismic::SeismicEmbedding,
                               "velmora::tovel::seismic::SeismicEmbedding")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::tovel::seismic::SeismicBase,
                                     velmora::tovel::seismic::SeismicEmbedding)
