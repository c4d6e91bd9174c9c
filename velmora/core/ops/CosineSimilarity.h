#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/core/Computation.h>
#include <velmora/core/Op.h>
#include <velmora/core/ops/ParameterlessOp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::tovel {

// The cosine of the angle between two inputs of equal dimension, dense or
// sparse in any combination. With a sparse input only the matched entries
// receive gradients. A zero vector has no direction: its cosine is taken as 0
// and passes no gradient back.
class CosineSimilarity final
    : public ParameterlessOp,
      public std::enable_shared_from_this<CosineSimilarity> {
 public:
  // Named "unnamed-op" until a caller renames it.
  static std::shared_ptr<CosineSimilarity> make();
  static std::shared_ptr<CosineSimilarity> fromArchive(
      const ar::Archive& archive);

  void forward(const ComputationList& inputs, const TensorPtr& output,
               uint32_t index_in_batch, bool training) final;
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final;

  uint32_t dim() const final { return 1; }
  std::optional<uint32_t> nonzeros(const ComputationList&, bool) const final {
    return 1;
  }

  ComputationPtr apply(const ComputationList& inputs) final;
  ComputationPtr apply(const ComputationPtr& lhs, const ComputationPtr& rhs);

  ar::ConstArchivePtr toArchive(bool with_optimizer) const final;

  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation& output) const final;

  // The older binary form: the name alone.
  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);
};

}  // namespace velmora::tovel
