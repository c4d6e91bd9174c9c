#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>

#include <velmora/core/Computation.h>
#include <velmora/core/Op.h>
#include <velmora/core/Optimizer.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::tovel {

// Normalises each sample's stored entries to zero mean and unit variance,
// then scales and shifts every neuron by a learned gamma and beta. The output
// keeps the input's sparsity and active neurons.
class LayerNorm final : public Op,
                        public std::enable_shared_from_this<LayerNorm> {
 public:
  LayerNorm();
  LayerNorm(const float* gamma, const float* beta, uint32_t dim);

  // Without arrays the first apply fixes the dimension.
  static std::shared_ptr<LayerNorm> make();
  static std::shared_ptr<LayerNorm> make(const float* gamma, const float* beta,
                                         uint32_t dim);

  void forward(const ComputationList& inputs, const TensorPtr& output,
               uint32_t index_in_batch, bool training) final;
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final;
  void updateParameters(float learning_rate, uint32_t train_steps) final;
  void checkUpdate(UpdateCheck& check, float learning_rate,
                   uint32_t train_steps) final;
  void initOptimizer(const OptimizerFactoryPtr& optimizer_factory,
                     bool replace_existing) final;

  uint32_t dim() const final { return static_cast<uint32_t>(_gamma.size()); }
  std::optional<uint32_t> nonzeros(const ComputationList& inputs,
                                   bool use_sparsity) const final;

  void disableSparseParameterUpdates() final {}
  void enableSparseParameterUpdates() final {}

  std::vector<std::vector<float>*> gradients() final {
    return {&_gamma_gradients, &_beta_gradients};
  }
  std::vector<std::vector<float>*> parameters() final {
    return {&_gamma, &_beta};
  }

  ComputationPtr apply(const ComputationList& inputs) final;
  ComputationPtr apply(const ComputationPtr& input);
  void checkInputs(const ComputationList& inputs) final;

  ar::ConstArchivePtr toArchive(bool with_optimizer) const final;
  static std::shared_ptr<LayerNorm> fromArchive(const ar::Archive& archive);

  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation& output) const final;

  std::vector<float>& gamma() { return _gamma; }
  std::vector<float>& beta() { return _beta; }
  std::vector<float>& gammaGradients() { return _gamma_gradients; }
  std::vector<float>& betaGradients() { return _beta_gradients; }
  bool hasOptimizers() const { return _gamma_optimizer && _beta_optimizer; }

  // The older binary form: name, gamma, beta and their legacy optimizer
  // states. Read only; writing it throws.
  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  // Refuses an input whose dim is not the length of gamma.
  void checkFits(const Computation& input) const;

  struct Moments {
    float mean;
    float variance;
  };
  static Moments moments(const TovelVector& x);
  // Ids past gamma would read outside the parameters.
  void checkIds(const TovelVector& x) const;

  LayerNorm(std::string name, std::vector<float> gamma,
            std::vector<float> beta);

  std::vector<float> _gamma;
  std::vector<float> _beta;
  std::vector<float> _gamma_gradients;
  std::vector<float> _beta_gradients;
  OptimizerPtr _gamma_optimizer;
  OptimizerPtr _beta_optimizer;
};

}  // namespace velmora::tovel
