#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/core/Computation.h>
#include <velmora/core/Op.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/sampling/SamplingConfig.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::tovel {

// Holds n_layers fully connected kernels of one shape and sends every sample
// through one of them: the first neuron id of the sample's token vector (the
// first input) picks the kernel that transforms the data (the second input).
class Switch final : public Op, public std::enable_shared_from_this<Switch> {
 public:
  // Refuses an empty kernel list and kernels unlike kernel 0.
  Switch(std::string name, std::vector<FullyConnectedPtr> fc_ops);

  static std::shared_ptr<Switch> make(
      uint32_t n_layers, uint32_t dim, uint32_t input_dim, float sparsity,
      const std::string& activation, SamplingConfigPtr sampling_config,
      bool use_bias = true, uint32_t rebuild_hash_tables = 4,
      uint32_t reconstruct_hash_functions = 100);
  static std::shared_ptr<Switch> fromArchive(const ar::Archive& archive);

  void forward(const ComputationList& inputs, const TensorPtr& output,
               uint32_t index_in_batch, bool training) final;
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final;
  void updateParameters(float learning_rate, uint32_t train_steps) final;
  void checkUpdate(UpdateCheck& check, float learning_rate,
                   uint32_t train_steps) final {
    for (const auto& fc : _fc_ops) {
      fc->checkUpdate(check, learning_rate, train_steps);
    }
  }
  void initOptimizer(const OptimizerFactoryPtr& optimizer_factory,
                     bool replace_existing) final;

  uint32_t dim() const final { return _fc_ops.front()->dim(); }
  std::optional<uint32_t> nonzeros(const ComputationList& inputs,
                                   bool use_sparsity) const final;

  void disableSparseParameterUpdates() final;
  void enableSparseParameterUpdates() final;
  bool sparseParameterUpdatesDisabled() const final;
  std::vector<std::vector<float>*> gradients() final;
  std::vector<std::vector<float>*> parameters() final;

  ComputationPtr apply(const ComputationList& inputs) final;

  ar::ConstArchivePtr toArchive(bool with_optimizer) const final;

  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation& output) const final;

  void setSerializeOptimizer(bool should_serialize) final;

  // The model appends its label input to a Switch output; the passes read
  // only the token and data inputs.
  bool takesLabelsAsInput() const final { return true; }

  // The kernel the sample's token picks.
  const FullyConnectedPtr& layerForSample(const ComputationList& inputs,
                                          uint32_t index_in_batch) const;

  const FullyConnectedPtr& layer(uint32_t layer_id) const;
  void setWeights(uint32_t layer_id, const float* weights);
  void setBiases(uint32_t layer_id, const float* biases);
  void freezeHashTables(bool insert_labels_if_not_found) override;
  void unfreezeHashTables() override;
  void pauseHashTableInserts(bool paused) override;
  void discardGradients() override;
  void autotuneRehashRebuild(uint32_t num_batches,
                             uint32_t batch_size) override;

  uint32_t nLayers() const { return static_cast<uint32_t>(_fc_ops.size()); }
  uint32_t inputDim() const { return _fc_ops.front()->inputDim(); }

  // The older binary form: name, kernel count, each kernel as a shared
  // pointer declared as FullyConnected. Writing fails inside the first
  // kernel, whose layer may not be written.
  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  Switch() = default;
  friend class cereal::access;

  // Refuses no kernels, null kernels and kernels unlike kernel 0.
  void checkKernels() const;

  std::vector<FullyConnectedPtr> _fc_ops;
};

}  // namespace velmora::tovel
