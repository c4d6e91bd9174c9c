/*
 * Puts one embedding layer into the graph as an op: the passes, updates, optimizer setup and
 * archiving go to that layer, while the op adds the name, the input count check and the graph
 * node. The forward pass runs sample by sample; the backward pass can run per sample or over the
 * whole batch. The layer is dereferenced without a null check, so each way of building an op has
 * to leave one in place. The registration at the end lets cereal restore the op through a pointer
 * to Op.
 */
#include <velmora/core/ops/RobeZ.h>

// clang-format off
#include <velmora/archive/BinaryArchives.h>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
// clang-format on

#include <stdexcept>
#include <utility>

namespace velmora::tovel {

namespace {

// Numbers fresh ops and duplicates alike. An op read from an archive keeps its stored name and
// does not advance the counter.
uint32_t robez_counter = 0;

}  // namespace

RobeZ::RobeZ(uint64_t num_embedding_lookups, uint64_t lookup_size,
             uint64_t log_embedding_block_size, const std::string& reduction,
             std::optional<uint64_t> num_tokens_per_input,
             uint64_t update_chunk_size, uint32_t seed)
    : Op(nextName("robez_", robez_counter)) {
  // The config only carries the arguments into the layer, which is built from it and the seed; the
  // op keeps no copy of either.
  EmbeddingLayerConfig config(num_embedding_lookups, lookup_size,
                              log_embedding_block_size, update_chunk_size,
                              reduction, num_tokens_per_input);
  _embedding_layer = std::make_unique<EmbeddingLayer>(config, seed);
}

// Takes the name as given and takes over the layer, without drawing from the counter. Both
// fromArchive and duplicateWithNewReduction end here.
RobeZ::RobeZ(std::string name, std::unique_ptr<EmbeddingLayer> layer)
    : Op(std::move(name)), _embedding_layer(std::move(layer)) {}

std::shared_ptr<RobeZ> RobeZ::make(uint64_t num_embedding_lookups,
                                   uint64_t lookup_size,
                                   uint64_t log_embedding_block_size,
                                   const std::string& reduction,
                                   std::optional<uint64_t> num_tokens_per_input,
                                   uint64_t update_chunk_size, uint32_t seed) {
  return std::make_shared<RobeZ>(num_embedding_lookups, lookup_size,
                                 log_embedding_block_size, reduction,
                                 num_tokens_per_input, update_chunk_size, seed);
}

// Handles one sample: the same batch index selects the token vector read and the output vector
// written.
void RobeZ::forward(const ComputationList& inputs, const TensorPtr& output,
                    uint32_t index_in_batch, bool /*training*/) {
  _embedding_layer->forward(inputs.at(0)->tensor()->getVector(index_in_batch),
                            output->getVector(index_in_batch));
}

void RobeZ::backpropagate(const ComputationList& inputs,
                          const TensorPtr& output, uint32_t index_in_batch) {
  _embedding_layer->backpropagate(
      inputs.at(0)->tensor()->getVector(index_in_batch),
      output->getVector(index_in_batch));
}

bool RobeZ::computesWholeBatch(const ComputationList& inputs,
                               const TensorPtr& output) const {
  // backpropagateBatch dereferences both tensors, so the batch form is offered only when both
  // exist.
  return inputs.at(0)->tensor() && output;
}

void RobeZ::backpropagateBatch(const ComputationList& inputs,
                               const TensorPtr& output, uint32_t batch_size) {
  (void)batch_size;
  // The layer receives the two tensors whole, so the batch size is not needed to pick out samples.
  _embedding_layer->backpropagateBatch(*inputs.at(0)->tensor(), *output);
}

void RobeZ::updateParameters(float learning_rate, uint32_t train_steps) {
  _embedding_layer->updateParameters(learning_rate, train_steps);
}

void RobeZ::initOptimizer(const OptimizerFactoryPtr& optimizer_factory,
                          bool replace_existing) {
  _embedding_layer->initOptimizer(optimizer_factory, replace_existing);
}

// The output is reported as full width whatever the inputs or the sparsity flag.
std::optional<uint32_t> RobeZ::nonzeros(const ComputationList&, bool) const {
  return dim();
}

ComputationPtr RobeZ::apply(const ComputationList& inputs) {
  if (inputs.size() != 1) {
    throw std::invalid_argument("Expected RobeZ op to have one input.");
  }
  return apply(inputs.front());
}

ComputationPtr RobeZ::apply(const ComputationPtr& input) {
  // Tokens are hashed, so any vocabulary size is accepted.
  return Computation::make(shared_from_this(), {input});
}

ar::ConstArchivePtr RobeZ::toArchive(bool with_optimizer) const {
  // shared_from_this requires that a shared_ptr already holds the op; on a stack object it throws.
  auto self = shared_from_this();
  auto map = baseArchive();
  map->set("type", ar::value(std::string("robez")));
  // The layer writes its entries into the op's own map, beside the name and type. That is why
  // fromArchive hands the whole archive to the layer and not a nested entry.
  _embedding_layer->addToArchive(*map, self, with_optimizer);
  return map;
}

std::shared_ptr<RobeZ> RobeZ::fromArchive(const ar::Archive& archive) {
  std::string name = archive.getAs<std::string>("name");
  auto layer = EmbeddingLayer::fromArchive(archive);
  checkOpType(archive, "robez");
  // Plain new is used because make_shared cannot reach the private constructor.
  return std::shared_ptr<RobeZ>(new RobeZ(std::move(name), std::move(layer)));
}

void RobeZ::summary(std::ostream& summary, const ComputationList& inputs,
                    const Computation& output) const {
  summary << "RobeZ(" << name() << "): " << inputs.at(0)->name() << " -> "
          << output.name() << " [";
  _embedding_layer->summary(summary);
  summary << "]";
}

NormEntries RobeZ::parameterAndGradNorms() const {
  NormEntries entries;
  paramNorms(_embedding_layer->embeddingBlock(), "embeddings", entries);
  // Gradient norms are listed only once the layer has an optimizer. The const cast selects the
  // read-only gradients(), since a unique_ptr member yields a mutable layer even inside a const
  // method.
  if (_embedding_layer->hasOptimizer()) {
    paramNorms(std::as_const(*_embedding_layer).gradients(), "embeddings_grad",
               entries);
  }
  return entries;
}

std::shared_ptr<RobeZ> RobeZ::duplicateWithNewReduction(
    const std::string& reduction,
    std::optional<uint64_t> num_tokens_per_input) {
  auto layer = _embedding_layer->duplicateWithNewReduction(
      reduction, num_tokens_per_input);
  // A duplicate draws its own number: if the draw gives 5, a copy of robez_1 is called
  // robez_5_shared_robez_1. Duplicating a duplicate makes the name longer still.
  std::string new_name =
      nextName("robez_", robez_counter) + "_shared_" + name();
  return std::shared_ptr<RobeZ>(
      new RobeZ(std::move(new_name), std::move(layer)));
}

void RobeZ::save(ar::BinaryOutputArchive& archive) const {
  (void)archive;
  throw std::runtime_error(kLoadOnlyMessage);
}

void RobeZ::load(ar::BinaryInputArchive& archive) {
  std::string name;
  uint8_t has_layer;
  // The stream is sequential, so the name and the byte must be consumed, in this order, before the
  // layer can be read.
  archive(name, has_layer);
  // Every operation of the op goes through its layer.
  if (!has_layer) {
    throw std::invalid_argument("Saved RobeZ op " + name +
                                " holds no embedding layer.");
  }
  _embedding_layer = EmbeddingLayer::loadLegacy(archive);
  // The name is set last, so a load that throws earlier leaves the op's name as it was.
  setName(std::move(name));
}

}  // namespace velmora::tovel

// The string is the key that cereal stores and looks up for polymorphic pointers. It differs from
// the C++ name of the class and has to stay as it is for saved models to resolve.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::tovel::RobeZ,
                               "velmora::tovel::nn::ops::RobeZ")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::tovel::Op, velmora::tovel::RobeZ)
