#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/core/Computation.h>
#include <velmora/core/Op.h>
#include <velmora/core/ops/ParameterlessOp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::tovel {

// Within every window of window_size activations of a dense sample, passes
// the values that reach the window's value of ascending rank
// floor((1 - frac) · window_size) and replaces the others by 0.
class QuantileMixing final
    : public ParameterlessOp,
      public std::enable_shared_from_this<QuantileMixing> {
 public:
  QuantileMixing(uint64_t window_size, float frac);

  static std::shared_ptr<QuantileMixing> make(uint64_t window_size, float frac);
  static std::shared_ptr<QuantileMixing> fromArchive(
      const ar::Archive& archive);

  void forward(const ComputationList& inputs, const TensorPtr& output,
               uint32_t index_in_batch, bool training) final;
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final;

  uint32_t dim() const final { return static_cast<uint32_t>(_output_dim); }
  std::optional<uint32_t> nonzeros(const ComputationList&, bool) const final {
    return dim();
  }

  ComputationPtr apply(const ComputationList& inputs) final;
  ComputationPtr apply(const ComputationPtr& input);
  void checkInputs(const ComputationList& inputs) final;

  ar::ConstArchivePtr toArchive(bool with_optimizer) const final;

  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation& output) const final;

  void setSerializeOptimizer(bool) final {}

  uint64_t outputDim() const { return _output_dim; }
  uint64_t windowSize() const { return _window_size; }
  float frac() const { return _frac; }

  // The threshold's rank within a window, kept inside the window whatever
  // frac holds (NaN, tiny, or out of range when loaded).
  uint64_t rank() const;

  // The older binary form: name, frac, output_dim, window_size. Reading
  // keeps the stored output_dim; later applications must fit it.
  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  QuantileMixing() = default;
  friend class cereal::access;

  // Refuses an input of another dim than output_dim, or a window size that
  // does not divide it.
  void checkFits(const Computation& input) const;

  QuantileMixing(std::string name, uint64_t output_dim, uint64_t window_size,
                 float frac);

  uint64_t _output_dim = 0;
  uint64_t _window_size = 0;
  float _frac = 0.0f;
};

}  // namespace velmora::tovel
