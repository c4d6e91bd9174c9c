#pragma once

#include <velmora/core/Optimizer.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace velmora::ar {
class BinaryInputArchive;
}  // namespace velmora::ar

namespace velmora::tovel {

// The optional optimizer state of one parameter array in the older binary
// layouts of ops and layers.
struct AdamLegacyState {
  std::vector<float> momentum;
  std::vector<float> unused;  // read and dropped
  std::vector<float> velocity;

  // One byte, 1 when absent; else the three arrays, each a uint64 count and
  // that many floats.
  static std::optional<AdamLegacyState> load(ar::BinaryInputArchive& archive);
};

class Adam final : public Optimizer {
 public:
  Adam(uint64_t rows, uint64_t cols, float beta1, float beta2, float eps);

  void updateDense(std::vector<float>& parameters,
                   std::vector<float>& gradients, float learning_rate,
                   uint32_t train_steps) final;

  void updateSparseRows(std::vector<float>& parameters,
                        std::vector<float>& gradients,
                        std::vector<bool>& rows_used, float learning_rate,
                        uint32_t train_steps, bool reset_rows_used) final;

  void updateSparseCols(std::vector<float>& parameters,
                        std::vector<float>& gradients,
                        const std::vector<bool>& cols_used, float learning_rate,
                        uint32_t train_steps) final;

  void updateSparseRowsAndCols(std::vector<float>& parameters,
                               std::vector<float>& gradients,
                               const std::vector<bool>& rows_used,
                               const std::vector<bool>& cols_used,
                               float learning_rate, uint32_t train_steps) final;

  // Exact without a pass over the state: with finite moments, the new ones
  // are finite exactly when every squared gradient is, and the parameters
  // when the step stays below what could carry a finite float past the
  // largest one, which a bound on the momentum kept from update to update
  // shows for every ordinary rate. Only where the bound cannot show it are
  // the new values computed (and dropped) first.
  UpdateCheck checkUpdate(const std::vector<float>& parameters,
                          const std::vector<float>& gradients,
                          const UpdateSelection& selection,
                          float learning_rate, uint32_t train_steps) final;

  ar::ConstArchivePtr toArchive(
      const std::shared_ptr<const Op>& owner) const final;

  static std::unique_ptr<Adam> fromArchive(const ar::Archive& archive);

  // Takes over the legacy momentum and velocity with the default settings.
  static std::unique_ptr<Adam> fromMoments(AdamLegacyState& state,
                                           uint64_t rows, uint64_t cols);

  const std::vector<float>& momentum() const { return _momentum; }
  const std::vector<float>& velocity() const { return _velocity; }
  uint64_t rows() const { return _rows; }
  uint64_t cols() const { return _cols; }

 private:
  Adam(std::vector<float>&& momentum, std::vector<float>&& velocity,
       uint64_t rows, uint64_t cols, float beta1, float beta2, float eps);

  struct Step;
  Step makeStep(std::vector<float>& parameters, std::vector<float>& gradients,
                float learning_rate, uint32_t train_steps);

  // The bias corrections of a step.
  std::pair<float, float> corrections(uint32_t train_steps) const;
  // Reads the state once: the momentum's largest magnitude, and whether
  // both moments are finite.
  void measureState();
  // Whether the state's bound proves that an update whose gradients reach
  // at most largest_gradient in magnitude keeps everything finite; if so,
  // records the momentum bound that update leaves.
  bool provesFinite(double largest_gradient, float learning_rate,
                    uint32_t train_steps);

  std::vector<float> _momentum;
  std::vector<float> _velocity;
  // An upper bound on every |momentum| while _bound_known; the state's
  // finiteness is known with it.
  double _momentum_bound = 0.0;
  bool _bound_known = true;
  bool _state_finite = true;
  // Set by a check that passed on the bound: the bound after that update.
  bool _checked = false;
  double _checked_bound = 0.0;
  uint64_t _rows;
  uint64_t _cols;
  float _beta1;
  float _beta2;
  float _eps;
};

class AdamFactory final : public OptimizerFactory {
 public:
  explicit AdamFactory(float beta1 = 0.9f, float beta2 = 0.999f,
                       float eps = 1e-7f)
      : _beta1(beta1), _beta2(beta2), _eps(eps) {}

  static std::shared_ptr<AdamFactory> make(float beta1 = 0.9f,
                                           float beta2 = 0.999f,
                                           float eps = 1e-7f) {
    return std::make_shared<AdamFactory>(beta1, beta2, eps);
  }

  OptimizerPtr makeOptimizer(uint64_t rows, uint64_t cols) const final;

  ar::ConstArchivePtr toArchive() const final;

  static std::shared_ptr<AdamFactory> fromArchive(const ar::Archive& archive);

  float beta1() const { return _beta1; }
  float beta2() const { return _beta2; }
  float eps() const { return _eps; }

 private:
  float _beta1;
  float _beta2;
  float _eps;
};

}  // namespace velmora::tovel
