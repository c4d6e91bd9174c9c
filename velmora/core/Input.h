#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/core/Computation.h>
#include <velmora/core/Op.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace velmora::tovel {

// The placeholder op of a model's input computations. The model fills their
// tensors with the caller's batch; every pass, update and archive operation
// is refused, since only a caller misusing an input would reach them.
class Input final : public Op, public std::enable_shared_from_this<Input> {
 public:
  Input(uint32_t dim, std::optional<uint32_t> nonzeros);

  // Returns the input computation, not the op.
  static ComputationPtr make(uint32_t dim);

  void forward(const ComputationList& inputs, const TensorPtr& output,
               uint32_t index_in_batch, bool training) final;
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final;
  void updateParameters(float learning_rate, uint32_t train_steps) final;
  void initOptimizer(const OptimizerFactoryPtr& optimizer_factory,
                     bool replace_existing) final;

  uint32_t dim() const final { return _dim; }
  std::optional<uint32_t> nonzeros(const ComputationList& inputs,
                                   bool use_sparsity) const final;

  void disableSparseParameterUpdates() final {}
  void enableSparseParameterUpdates() final {}

  std::vector<std::vector<float>*> gradients() final { return {}; }
  std::vector<std::vector<float>*> parameters() final { return {}; }

  ComputationPtr apply(const ComputationList& inputs) final;
  ar::ConstArchivePtr toArchive(bool with_optimizer) const final;

  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation& output) const final;

  // The older binary form: name, dim, then nonzeros as a byte that is 1 when
  // absent, else 0 and the value.
  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  Input() = default;
  friend class cereal::access;

  uint32_t _dim = 0;
  std::optional<uint32_t> _nonzeros;
};

}  // namespace velmora::tovel
