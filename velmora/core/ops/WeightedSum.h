#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/core/Computation.h>
#include <velmora/core/Op.h>
#include <velmora/core/Optimizer.h>
#include <velmora/utils/RegionLocks.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::tovel {

// Sums the n_chunks chunks of chunk_size values of a dense sample, each input
// position scaled by its own learned weight: output j is the sum over chunks
// c of weights[c·m + j] × input[c·m + j].
class WeightedSum final : public Op,
                          public std::enable_shared_from_this<WeightedSum> {
 public:
  // Weights are normal samples of standard deviation 0.01 from a generator
  // seeded with one draw of the process-wide one.
  WeightedSum(uint64_t n_chunks, uint64_t chunk_size);

  static std::shared_ptr<WeightedSum> make(uint64_t n_chunks,
                                           uint64_t chunk_size);
  static std::shared_ptr<WeightedSum> fromArchive(const ar::Archive& archive);

  void forward(const ComputationList& inputs, const TensorPtr& output,
               uint32_t index_in_batch, bool training) final;
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final;
  void updateParameters(float learning_rate, uint32_t train_steps) final;
  void checkUpdate(UpdateCheck& check, float learning_rate,
                   uint32_t train_steps) final;
  void initOptimizer(const OptimizerFactoryPtr& optimizer_factory,
                     bool replace_existing) final;

  uint32_t dim() const final { return static_cast<uint32_t>(_chunk_size); }
  std::optional<uint32_t> nonzeros(const ComputationList&, bool) const final {
    return dim();
  }

  void disableSparseParameterUpdates() final {}
  void enableSparseParameterUpdates() final {}
  std::vector<std::vector<float>*> gradients() final {
    return {&_weight_gradients};
  }
  std::vector<std::vector<float>*> parameters() final { return {&_weights}; }

  ComputationPtr apply(const ComputationList& inputs) final;
  ComputationPtr apply(const ComputationPtr& input);

  ar::ConstArchivePtr toArchive(bool with_optimizer) const final;

  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation& output) const final;

  void setSerializeOptimizer(bool should_serialize) final {
    _serialize_optimizer = should_serialize;
  }
  NormEntries parameterAndGradNorms() const final;

  uint64_t nChunks() const { return _n_chunks; }
  uint64_t chunkSize() const { return _chunk_size; }
  std::vector<float>& weights() { return _weights; }
  std::vector<float>& weightGradients() { return _weight_gradients; }
  bool hasOptimizer() const { return static_cast<bool>(_optimizer); }

  // The older binary form, read only: name, n_chunks, chunk_size, weights,
  // the serialize-optimizer byte and, when set, the legacy Adam state.
  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  WeightedSum() = default;
  friend class cereal::access;

  // Zeroed gradients and the locks guarding them.
  void allocateGradients();

  WeightedSum(std::string name, uint64_t n_chunks, uint64_t chunk_size,
              std::vector<float> weights);

  uint64_t _n_chunks = 0;
  uint64_t _chunk_size = 0;
  std::vector<float> _weights;
  std::vector<float> _weight_gradients;
  OptimizerPtr _optimizer;
  bool _serialize_optimizer = false;
  // Samples of a batch add into the shared weight gradients region by region.
  RegionLocks _gradient_locks;
};

}  // namespace velmora::tovel
