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

// The maximum of each window of window_size consecutive activations of a dense
// sample. Backward routes each output gradient to its window's first maximum.
// It has no archive form, so a model holding one cannot be saved.
class MaxPool1D final : public ParameterlessOp,
                        public std::enable_shared_from_this<MaxPool1D> {
 public:
  explicit MaxPool1D(uint64_t window_size);

  static std::shared_ptr<MaxPool1D> make(uint64_t window_size);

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

  // The older binary form: name, output_dim, window_size. Reading keeps the
  // stored output_dim; later applications must fit it.
  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  MaxPool1D() = default;
  friend class cereal::access;

  // Refuses an input other than output_dim windows of window_size values.
  void checkFits(const Computation& input) const;

  uint64_t _output_dim = 0;
  uint64_t _window_size = 0;
};

}  // namespace velmora::tovel
