#pragma once

#include <velmora/core/Computation.h>
#include <velmora/core/Op.h>
#include <velmora/core/ops/ParameterlessOp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::tovel {

// DLRM feature interaction: cuts a dense embedding of n·D values into n chunks
// and outputs the dot products of a D-dimensional fully connected vector with
// every chunk, then of every chunk with every later chunk: n(n+1)/2 values.
class DlrmAttention final : public ParameterlessOp,
                            public std::enable_shared_from_this<DlrmAttention> {
 public:
  // Named "unnamed-op"; the first apply fixes n and D.
  static std::shared_ptr<DlrmAttention> make();
  static std::shared_ptr<DlrmAttention> fromArchive(const ar::Archive& archive);

  void forward(const ComputationList& inputs, const TensorPtr& output,
               uint32_t index_in_batch, bool training) final;
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final;

  uint32_t dim() const final;
  std::optional<uint32_t> nonzeros(const ComputationList&, bool) const final {
    return dim();
  }

  ComputationPtr apply(const ComputationList& inputs) final;
  ComputationPtr apply(const ComputationPtr& fc_input,
                       const ComputationPtr& emb_input);

  ar::ConstArchivePtr toArchive(bool with_optimizer) const final;

  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation& output) const final;

  uint32_t nEmbChunks() const { return _n_emb_chunks; }
  uint32_t embChunkSize() const { return _emb_chunk_size; }

 private:
  uint32_t _n_emb_chunks = 0;
  uint32_t _emb_chunk_size = 0;
};

}  // namespace velmora::tovel
