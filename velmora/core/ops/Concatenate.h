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

// Joins its inputs' vectors sample by sample: input k's neuron j becomes
// output neuron offset(k) + j. The first application fixes the layout; later
// ones must bring inputs of the same dims in the same order.
class Concatenate final : public ParameterlessOp,
                          public std::enable_shared_from_this<Concatenate> {
 public:
  Concatenate();

  static std::shared_ptr<Concatenate> make();
  static std::shared_ptr<Concatenate> fromArchive(const ar::Archive& archive);

  void forward(const ComputationList& inputs, const TensorPtr& output,
               uint32_t index_in_batch, bool training) final;
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final;

  uint32_t dim() const final;
  std::optional<uint32_t> nonzeros(const ComputationList& inputs,
                                   bool use_sparsity) const final;

  ComputationPtr apply(const ComputationList& inputs) final;
  void checkInputs(const ComputationList& inputs) final;

  ar::ConstArchivePtr toArchive(bool with_optimizer) const final;

  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation& output) const final;

  const std::vector<uint32_t>& inputDims() const { return _input_dims; }
  const std::vector<uint32_t>& neuronOffsets() const { return _neuron_offsets; }

  // The older binary form: name, input dims, neuron offsets. Reading keeps
  // the stored layout; later applications must fit it.
  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  // Refuses inputs unlike the recorded layout.
  void checkLayout(const ComputationList& inputs) const;

  std::vector<uint32_t> _input_dims;
  std::vector<uint32_t> _neuron_offsets;
};

}  // namespace velmora::tovel
