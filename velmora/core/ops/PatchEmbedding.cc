/*
 * Runs one fully connected layer over n_patches equal slices of a dense sample, so the patches
 * share one set of weights. make and fromArchive build the op, apply checks an input's length and
 * records a graph node, and the passes cut the tensors into patch-sized pieces for the kernel.
 * Backward goes sample by sample or, when computesWholeBatch agrees, over the whole batch at once.
 * After an optimizer step the kernel's hash index may be refreshed, on a schedule whose counters
 * live in the op.
 */
#include <velmora/core/ops/IndexUpdateSchedule.h>
#include <velmora/core/ops/OpChecks.h>
#include <velmora/core/ops/PatchEmbedding.h>
#include <velmora/core/sampling/DWTASamplingConfig.h>

#include <stdexcept>

// clang-format off
#include <velmora/archive/BinaryArchives.h>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
// clang-format on

namespace velmora::tovel {

namespace {
uint32_t patch_emb_counter = 0;
}  // namespace

// The kernel must not be null: checkShape reads its dimensions right away.
PatchEmbedding::PatchEmbedding(std::string name, FullyConnectedLayerPtr kernel,
                               uint64_t n_patches, uint64_t rebuild_hash_tables,
                               uint64_t reconstruct_hash_functions)
    : Op(std::move(name)),
      _kernel(std::move(kernel)),
      _n_patches(n_patches),
      _rebuild_hash_tables(rebuild_hash_tables),
      _reconstruct_hash_functions(reconstruct_hash_functions) {
  checkShape();
}

// Input and output are checked separately, as either can be the longer: 10 patches with patch_dim
// 16 and emb_dim 64 take 160 values in and give 640 out.
void PatchEmbedding::checkShape() const {
  checkedSampleLength(_n_patches, _kernel->inputDim(), "PatchEmbedding input");
  checkedSampleLength(_n_patches, _kernel->dim(), "PatchEmbedding output");
}

std::shared_ptr<PatchEmbedding> PatchEmbedding::make(
    uint64_t emb_dim, uint64_t patch_dim, uint64_t n_patches, float sparsity,
    const std::string& activation, SamplingConfigPtr sampling, bool use_bias,
    uint64_t rebuild_hash_tables, uint64_t reconstruct_hash_functions) {
  std::string name = nextName("patch_emb_", patch_emb_counter);
  // Checked before the layer allocates emb_dim x patch_dim weights.
  checkedSampleLength(n_patches, patch_dim, "PatchEmbedding input");
  checkedSampleLength(n_patches, emb_dim, "PatchEmbedding output");
  if (!sampling) {
    sampling =
        DWTASamplingConfig::autotune(static_cast<uint32_t>(emb_dim), sparsity,
                                     /* experimental_autotune= */ false);
  }
  FullyConnectedLayerConfig config(emb_dim, activation, std::move(sampling),
                                   sparsity);
  auto kernel = std::make_shared<FullyConnectedLayer>(
      config, patch_dim, /* disable_sparse_parameter_updates= */ false,
      use_bias);
  return std::make_shared<PatchEmbedding>(std::move(name), std::move(kernel),
                                          n_patches, rebuild_hash_tables,
                                          reconstruct_hash_functions);
}

std::shared_ptr<PatchEmbedding> PatchEmbedding::fromArchive(
    const ar::Archive& archive) {
  std::string name = archive.getAs<std::string>("name");
  // The kernel reads its entries from the op's own archive, because toArchive writes them into the
  // op's map and not into a nested one.
  auto kernel = std::make_shared<FullyConnectedLayer>(archive);
  uint64_t n_patches = archive.getAs<uint64_t>("n_patches");
  uint64_t rebuild = archive.getAs<uint64_t>("rebuild_hash_tables");
  uint64_t reconstruct = archive.getAs<uint64_t>("reconstruct_hash_functions");
  checkOpType(archive, "patch_emb");
  return std::make_shared<PatchEmbedding>(std::move(name), std::move(kernel),
                                          n_patches, rebuild, reconstruct);
}

// The full dense length even when the output is sparse; nonzeros gives the shorter one.
uint32_t PatchEmbedding::dim() const {
  return static_cast<uint32_t>(_kernel->dim() * _n_patches);
}

std::optional<uint32_t> PatchEmbedding::nonzeros(const ComputationList&,
                                                 bool use_sparsity) const {
  // With emb_dim 100, a sparseDim of 10 and 4 patches this gives 40 with sparsity and 400 without.
  uint64_t per_patch = use_sparsity ? _kernel->sparseDim() : _kernel->dim();
  return static_cast<uint32_t>(per_patch * _n_patches);
}

ComputationPtr PatchEmbedding::apply(const ComputationList& inputs) {
  if (inputs.size() != 1) {
    throw std::invalid_argument(
        "Expected PatchEmbedding op to have one input.");
  }
  return apply(inputs.front());
}

ComputationPtr PatchEmbedding::apply(const ComputationPtr& input) {
  if (_n_patches * _kernel->inputDim() != input->dim()) {
    throw std::invalid_argument(
        "Cannot apply PatchEmbedding op with weight matrix of shape (" +
        std::to_string(_kernel->dim()) + ", " +
        std::to_string(_kernel->inputDim()) +
        ") and n_patches=" + std::to_string(_n_patches) +
        " to input tensor with dim " + std::to_string(input->dim()) + ".");
  }
  // shared_from_this needs an op held by a shared_ptr, as make and fromArchive return it;
  // otherwise it throws.
  return Computation::make(shared_from_this(), {input});
}

// Patches are found by offset alone, patch i starting at i * patch_dim, which requires every
// position of the sample to be stored.
const TovelVector& PatchEmbedding::densePatches(const ComputationList& inputs,
                                                uint32_t index_in_batch) const {
  const TovelVector& in = inputs.at(0)->tensor()->getVector(index_in_batch);
  if (!in.isDense()) {
    throw std::invalid_argument("Expected dense patches.");
  }
  return in;
}

// The mode is read off the output's length, not stored: with emb_dim 100, sparseDim 10 and 4
// patches, a length of 40 gives chunks of 10 and a length of 400 chunks of 100.
uint64_t PatchEmbedding::outputChunkSize(const TovelVector& out) const {
  return out.len < _kernel->dim() * _n_patches ? _kernel->sparseDim()
                                               : _kernel->dim();
}

void PatchEmbedding::forward(const ComputationList& inputs,
                             const TensorPtr& output, uint32_t index_in_batch,
                             bool /*training*/) {
  const TovelVector& in = densePatches(inputs, index_in_batch);
  TovelVector& out = output->getVector(index_in_batch);
  _kernel->forwardChunks(in, out, _n_patches);
}

void PatchEmbedding::backpropagate(const ComputationList& inputs,
                                   const TensorPtr& output,
                                   uint32_t index_in_batch) {
  const TovelVector& in = densePatches(inputs, index_in_batch);
  const TovelVector& out = output->getVector(index_in_batch);
  const uint64_t patch_dim = _kernel->inputDim();
  const uint64_t chunk = outputChunkSize(out);
  const bool input_grads = in.hasGradients();
  for (uint64_t i = 0; i < _n_patches; i++) {
    TovelVector patch = in.viewChunk(i, patch_dim);
    TovelVector embedding = out.viewChunk(i, chunk);
    // Without gradient storage on the input there is nowhere to put its share, so the kernel's
    // input-layer variant is called instead.
    if (input_grads) {
      _kernel->backpropagate(patch, embedding);
    } else {
      _kernel->backpropagateInputLayer(patch, embedding);
    }
  }
}

bool PatchEmbedding::computesWholeBatch(const ComputationList& inputs,
                                        const TensorPtr& output) const {
  // Null tensors and an empty batch are ruled out first, because the calls below dereference both
  // tensors and look at sample 0.
  const TensorPtr& input = inputs.at(0)->tensor();
  if (!input || !output || input->batchSize() == 0 ||
      !input->getVector(0).isDense()) {
    return false;
  }
  TensorPtr patches = Tensor::chunkViews(*input, _n_patches);
  TensorPtr embeddings = Tensor::chunkViews(*output, _n_patches);
  return patches && embeddings &&
         _kernel->backpropagatesByNeuron(*patches, *embeddings);
}

// Call only after computesWholeBatch returned true for the same tensors: the views are
// dereferenced here without another null test. As an example of the regrouping, 8 samples of 10
// patches form 80 rows.
void PatchEmbedding::backpropagateBatch(const ComputationList& inputs,
                                        const TensorPtr& output,
                                        uint32_t /*batch_size*/) {
  TensorPtr patches = Tensor::chunkViews(*inputs.at(0)->tensor(), _n_patches);
  TensorPtr embeddings = Tensor::chunkViews(*output, _n_patches);
  _kernel->backpropagateByNeuron(*patches, *embeddings);
}

void PatchEmbedding::updateParameters(float learning_rate,
                                      uint32_t train_steps) {
  // Weights change first, so that a rebuild or reconstruction works from the new values.
  _kernel->updateParameters(learning_rate, train_steps);
  // At most one action per step: when a reconstruction is chosen, rebuildHashTables is not called
  // as well.
  switch (nextIndexUpdate(_updates_since_rebuild, _updates_since_reconstruct,
                          _rebuild_hash_tables, _reconstruct_hash_functions)) {
    case IndexUpdate::Reconstruct:
      _kernel->reconstructHashFunctions();
      break;
    case IndexUpdate::Rebuild:
      _kernel->rebuildHashTables();
      break;
    case IndexUpdate::None:
      break;
  }
}

void PatchEmbedding::initOptimizer(const OptimizerFactoryPtr& optimizer_factory,
                                   bool replace_existing) {
  _kernel->initOptimizer(optimizer_factory, replace_existing);
}

ar::ConstArchivePtr PatchEmbedding::toArchive(bool with_optimizer) const {
  std::shared_ptr<const Op> owner = shared_from_this();
  auto map = baseArchive();
  map->set("type", ar::value<std::string>("patch_emb"));
  map->set("n_patches", ar::value<uint64_t>(_n_patches));
  _kernel->addToArchive(*map, owner, with_optimizer);
  map->set("rebuild_hash_tables", ar::value<uint64_t>(_rebuild_hash_tables));
  map->set("reconstruct_hash_functions",
           ar::value<uint64_t>(_reconstruct_hash_functions));
  return map;
}

void PatchEmbedding::summary(std::ostream& summary,
                             const ComputationList& inputs,
                             const Computation& output) const {
  summary << "PatchEmbedding(" << name() << "): " << inputs.at(0)->name()
          << " -> " << output.name();
  _kernel->summarySettings(summary, ", n_patches=" + std::to_string(_n_patches),
                           _rebuild_hash_tables, _reconstruct_hash_functions);
}

void PatchEmbedding::save(ar::BinaryOutputArchive& archive) const {
  archive(name(), uint8_t{1});
  _kernel->save(archive);
}

void PatchEmbedding::load(ar::BinaryInputArchive& archive) {
  std::string name;
  std::unique_ptr<FullyConnectedLayer> kernel;
  archive(name, kernel);
  // Every operation of the op goes through its kernel.
  if (!kernel) {
    throw std::invalid_argument("Saved PatchEmbedding op " + name +
                                " holds no kernel.");
  }
  _kernel = std::move(kernel);
  // The form is positional, with no field names, so this order has to match the stored order
  // exactly.
  archive(_n_patches, _rebuild_hash_tables, _reconstruct_hash_functions,
          _updates_since_rebuild, _updates_since_reconstruct);
  // Loading starts from the default constructor, which checks nothing, so the check runs here,
  // once both the kernel and n_patches are in place.
  checkShape();
  setName(std::move(name));
}

}  // namespace velmora::tovel

// Archives store the quoted name to identify the class behind an Op pointer, so changing it would
// make existing ones unreadable. cereal needs these macros at global scope, after the archive
// headers.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::tovel::PatchEmbedding,
                               "velmora::tovel::PatchEmbedding")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::tovel::Op,
                                     velmora::tovel::PatchEmbedding)
