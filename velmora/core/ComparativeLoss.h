#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/core/Computation.h>
#include <velmora/core/Loss.h>

#include <cstdint>
#include <memory>

namespace velmora::tovel {

// Compares one output computation with one label computation neuron by
// neuron. Gradients are written only at the output's positions and replace
// what was there.
class ComparativeLoss : public Loss {
 public:
  ComparativeLoss(ComputationPtr output, ComputationPtr labels);

  void gradients(uint32_t index_in_batch, uint32_t batch_size) const final;
  float loss(uint32_t index_in_batch) const final;

  ComputationList outputsUsed() const final { return {_output}; }
  ComputationList labels() const final { return {_labels}; }

  virtual float singleLoss(float activation, float label) const = 0;
  virtual float singleGradient(float activation, float label,
                               uint32_t batch_size) const = 0;

  // The older binary form: the output, then the labels.
  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 protected:
  // singleGradient(activations[p], 0, batch_size) for every position; a
  // loss whose gradient is a plain expression overrides it with a loop the
  // compiler can vectorise.
  virtual void gradientsAtZeroLabel(const float* activations, float* gradients,
                                    uint32_t len, uint32_t batch_size) const;

  // The checks of construction; loading runs them too.
  void checkShapes() const;

  ComparativeLoss() = default;

  ar::ConstArchivePtr comparativeArchive(const std::string& type) const;

  // Checks the type, looks up "output" and "labels" and builds a T.
  template <typename T>
  static std::shared_ptr<T> comparativeFromArchive(
      const ar::Archive& archive, const ComputationMap& computations,
      const std::string& type) {
    checkLossType(archive, type);
    auto output = lossComputation(archive, "output", computations);
    auto labels = lossComputation(archive, "labels", computations);
    return T::make(std::move(output), std::move(labels));
  }

  ComputationPtr _output;
  ComputationPtr _labels;
};

class CategoricalCrossEntropy final : public ComparativeLoss {
 public:
  CategoricalCrossEntropy(ComputationPtr activations, ComputationPtr labels)
      : ComparativeLoss(std::move(activations), std::move(labels)) {}

  static std::shared_ptr<CategoricalCrossEntropy> make(
      ComputationPtr activations, ComputationPtr labels);

  float singleLoss(float activation, float label) const final;
  float singleGradient(float activation, float label,
                       uint32_t batch_size) const final;

  ar::ConstArchivePtr toArchive() const final;

  static std::shared_ptr<CategoricalCrossEntropy> fromArchive(
      const ar::Archive& archive, const ComputationMap& computations);

 private:
  void gradientsAtZeroLabel(const float* activations, float* gradients,
                            uint32_t len, uint32_t batch_size) const final;

  CategoricalCrossEntropy() = default;
  friend class cereal::access;
};

class BinaryCrossEntropy final : public ComparativeLoss {
 public:
  BinaryCrossEntropy(ComputationPtr activations, ComputationPtr labels)
      : ComparativeLoss(std::move(activations), std::move(labels)) {}

  static std::shared_ptr<BinaryCrossEntropy> make(ComputationPtr activations,
                                                  ComputationPtr labels);

  float singleLoss(float activation, float label) const final;
  float singleGradient(float activation, float label,
                       uint32_t batch_size) const final;

  ar::ConstArchivePtr toArchive() const final;

  static std::shared_ptr<BinaryCrossEntropy> fromArchive(
      const ar::Archive& archive, const ComputationMap& computations);

 private:
  void gradientsAtZeroLabel(const float* activations, float* gradients,
                            uint32_t len, uint32_t batch_size) const final;

  BinaryCrossEntropy() = default;
  friend class cereal::access;
};

}  // namespace velmora::tovel
