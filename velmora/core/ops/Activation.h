#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/core/Computation.h>
#include <velmora/core/Op.h>
#include <velmora/core/ops/ParameterlessOp.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::tovel {

// The rectifier. A NaN input stays NaN and -0.0 stays -0.0: only values below
// zero are replaced.
struct ReluImpl {
  static constexpr const char* kName = "ReLU";
  static float forward(float x) { return x < 0.0f ? 0.0f : x; }
  // From the output: 0 for y = 0 and for NaN.
  static float derivative(float y) { return y > 0.0f ? 1.0f : 0.0f; }
};

struct TanhImpl {
  static constexpr const char* kName = "Tanh";
  static float forward(float x) { return std::tanh(x); }
  static float derivative(float y) { return 1.0f - y * y; }
};

// The policy's display name lower-cased, "_", then the next value of the one
// counter both activation classes share.
std::string nextActivationOpName(const std::string& display_name);

// An element-wise function of one input; keeps the input's dimension and, for
// a sparse input, its active neurons.
template <class Impl>
class Activation final : public ParameterlessOp,
                         public std::enable_shared_from_this<Activation<Impl>> {
 public:
  Activation();

  static std::shared_ptr<Activation> make();

  void forward(const ComputationList& inputs, const TensorPtr& output,
               uint32_t index_in_batch, bool training) final;
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final;

  uint32_t dim() const final { return _dim; }
  std::optional<uint32_t> nonzeros(const ComputationList& inputs,
                                   bool use_sparsity) const final;

  ComputationPtr apply(const ComputationList& inputs) final;
  ComputationPtr apply(const ComputationPtr& input);
  void checkInputs(const ComputationList& inputs) final;

  ar::ConstArchivePtr toArchive(bool with_optimizer) const final;

  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation& output) const final;

  // The older binary form: name, then the output dimension. Reading keeps
  // the stored dimension; later applications must fit it.
  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  uint32_t _dim = 0;
};

using Relu = Activation<ReluImpl>;
using Tanh = Activation<TanhImpl>;

// The op an "activation" archive names: "ReLU" or "Tanh".
OpPtr activationFromArchive(const ar::Archive& archive);

extern template class Activation<ReluImpl>;
extern template class Activation<TanhImpl>;

}  // namespace velmora::tovel
