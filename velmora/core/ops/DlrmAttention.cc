/*
 * Computes dot products between a fully connected vector and the chunks of an embedding, then
 * between the chunks themselves. The first apply fixes the chunk count and chunk size, which dim,
 * forward and backpropagate then read, so apply has to come first. forward writes the vector-chunk
 * products ahead of the chunk pairs, and backpropagate walks the same order to match gradients
 * with outputs. Archives made here carry the type tag but not the chunk shape, so a restored op
 * takes its shape from its next first apply.
 */
#include <velmora/core/ops/DlrmAttention.h>
#include <velmora/core/ops/OpChecks.h>

#include <stdexcept>
#include <string>

namespace velmora::tovel {

// apply calls shared_from_this, which needs an owning shared_ptr, so the op must be created this
// way and not as a plain object.
std::shared_ptr<DlrmAttention> DlrmAttention::make() {
  return std::make_shared<DlrmAttention>();
}

std::shared_ptr<DlrmAttention> DlrmAttention::fromArchive(
    const ar::Archive& archive) {
  checkOpType(archive, "dlrm_attention");
  auto op = make();
  op->setName(archive.getAs<std::string>("name"));
  return op;
}

uint32_t DlrmAttention::dim() const {
  // apply keeps n(n+1)/2 within 32 bits; n·n alone may not be.
  uint64_t n = _n_emb_chunks;
  // For n = 3 this is (3 + 9) / 2 = 6. Before the first apply n is 0, and so is the result.
  return static_cast<uint32_t>((n + n * n) / 2);
}

ComputationPtr DlrmAttention::apply(const ComputationList& inputs) {
  if (inputs.size() != 2) {
    throw std::invalid_argument(
        "Expected DlrmAttention op to have two inputs.");
  }
  // Order matters: the fully connected input comes first and the embedding second.
  return apply(inputs[0], inputs[1]);
}

ComputationPtr DlrmAttention::apply(const ComputationPtr& fc_input,
                                    const ComputationPtr& emb_input) {
  uint32_t d = fc_input->dim();
  uint32_t e = emb_input->dim();
  // Both divide below.
  if (d == 0 || e == 0) {
    throw std::invalid_argument(
        "Cannot apply DlrmAttention to inputs of dimension 0 (fully connected "
        "dim " +
        std::to_string(d) + ", embedding dim " + std::to_string(e) + ").");
  }
  // Since e is a nonzero multiple of d, n below is at least 1 and size comes out equal to d: e =
  // 12 and d = 4 give n = 3 and size = 4.
  if (e % d != 0) {
    throw std::invalid_argument(
        "Embedding dimension must be a multiple of the fully connected label "
        "dimension.");
  }
  // forward finds chunks by position in the activations, which works only if every embedding value
  // is stored. An input that cannot tell its nonzero count is refused as well.
  auto emb_nonzeros = emb_input->nonzeros(/* use_sparsity= */ true);
  if (!emb_nonzeros || *emb_nonzeros != e) {
    throw std::invalid_argument("Expected embedding to be dense.");
  }
  uint32_t n = e / d;
  uint32_t size = e / n;
  // n(n+1)/2 outputs per sample must be a vector length.
  uint64_t n64 = n;
  checkedSampleLength(n64 * (n64 + 1) / 2, 1, "DlrmAttention output");
  // A count of 0 marks an op not yet applied. The shape is stored only after the checks above, so
  // an apply they reject does not fix it.
  if (_n_emb_chunks == 0) {
    auto self = shared_from_this();
    _n_emb_chunks = n;
    _emb_chunk_size = size;
    return Computation::make(self, {fc_input, emb_input});
  }
  // Both numbers are compared because the count alone is not enough: e = 12, d = 4 and e = 6, d =
  // 2 both give 3 chunks, but of sizes 4 and 2.
  if (n != _n_emb_chunks || size != _emb_chunk_size) {
    throw std::invalid_argument(
        "Expected DlrmAttention op to be applied to inputs yielding " +
        std::to_string(_n_emb_chunks) + " chunks, each with dimension " +
        std::to_string(_emb_chunk_size) + " but received inputs yielding " +
        std::to_string(n) + " chunks with dimension " + std::to_string(size) +
        ".");
  }
  return Computation::make(shared_from_this(), {fc_input, emb_input});
}

void DlrmAttention::forward(const ComputationList& inputs,
                            const TensorPtr& output, uint32_t index_in_batch,
                            bool /*training*/) {
  const TovelVector& f = inputs[0]->tensor()->getVector(index_in_batch);
  const TovelVector& e = inputs[1]->tensor()->getVector(index_in_batch);
  TovelVector& out = output->getVector(index_in_batch);
  const uint64_t n = _n_emb_chunks;
  const uint64_t d = _emb_chunk_size;
  const bool f_dense = f.isDense();
  for (uint64_t c = 0; c < n; c++) {
    const float* chunk = e.activations + c * d;
    float sum = 0.0f;
    for (uint32_t j = 0; j < f.len; j++) {
      // A sparse input stores its values by slot, and active_neurons tells which position each
      // belongs to. Active neurons {1, 3} with values {2, 5} give 2 * chunk[1] + 5 * chunk[3].
      uint32_t id = f_dense ? j : f.active_neurons[j];
      sum += f.activations[j] * chunk[id];
    }
    out.activations[c] = sum;
  }
  // Pairs start after the n vector products. With n = 3, outputs 3, 4 and 5 hold pairs (0,1),
  // (0,2) and (1,2).
  uint64_t k = n;
  // Written as i + 1 < n because n - 1 would wrap around for an unsigned n of 0.
  for (uint64_t i = 0; i + 1 < n; i++) {
    const float* x = e.activations + i * d;
    for (uint64_t j = i + 1; j < n; j++) {
      const float* y = e.activations + j * d;
      float sum = 0.0f;
      for (uint64_t t = 0; t < d; t++) {
        sum += x[t] * y[t];
      }
      out.activations[k++] = sum;
    }
  }
}

void DlrmAttention::backpropagate(const ComputationList& inputs,
                                  const TensorPtr& output,
                                  uint32_t index_in_batch) {
  TovelVector& f = inputs[0]->tensor()->getVector(index_in_batch);
  TovelVector& e = inputs[1]->tensor()->getVector(index_in_batch);
  const TovelVector& out = output->getVector(index_in_batch);
  const uint64_t n = _n_emb_chunks;
  const uint64_t d = _emb_chunk_size;
  const bool f_dense = f.isDense();
  const bool f_grads = f.hasGradients();
  const bool e_grads = e.hasGradients();
  for (uint64_t c = 0; c < n; c++) {
    const float g = out.gradients[c];
    const uint64_t base = c * d;
    for (uint32_t j = 0; j < f.len; j++) {
      // The embedding is indexed by position but f.gradients by slot j, as its activations are.
      uint64_t pos = base + (f_dense ? j : f.active_neurons[j]);
      if (f_grads) {
        f.gradients[j] += e.activations[pos] * g;
      }
      if (e_grads) {
        e.gradients[pos] += f.activations[j] * g;
      }
    }
  }
  // The remaining outputs depend on the embedding alone, so without its gradients there is nothing
  // left to do.
  if (!e_grads) {
    return;
  }
  uint64_t k = n;
  for (uint64_t i = 0; i + 1 < n; i++) {
    for (uint64_t j = i + 1; j < n; j++) {
      // k has to advance exactly as in forward, or a pair would receive another pair's gradient.
      const float g = out.gradients[k++];
      const float* x = e.activations + i * d;
      const float* y = e.activations + j * d;
      float* gx = e.gradients + i * d;
      float* gy = e.gradients + j * d;
      for (uint64_t t = 0; t < d; t++) {
        // The slope of x·y with respect to one chunk is the other chunk. Both updates read
        // activations, which this pass leaves alone, so their order does not matter.
        gx[t] += y[t] * g;
        gy[t] += x[t] * g;
      }
    }
  }
}

ar::ConstArchivePtr DlrmAttention::toArchive(bool /*with_optimizer*/) const {
  auto map = baseArchive();
  map->set("type", ar::value<std::string>("dlrm_attention"));
  return map;
}

void DlrmAttention::summary(std::ostream& summary,
                            const ComputationList& inputs,
                            const Computation& output) const {
  summary << "DlrmAttention(" << name() << "): " << inputs.at(0)->name() << ", "
          << inputs.at(1)->name() << ") -> " << output.name()
          << "[n_emb_chunks=" << _n_emb_chunks
          << ", emb_chunk_size=" << _emb_chunk_size << "]";
}

}  // namespace velmora::tovel
