#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/core/Computation.h>
#include <velmora/core/Loss.h>

#include <cstdint>
#include <memory>

namespace velmora::tovel {

// Pulls two outputs together (label 1) or pushes them at least the cutoff
// distance apart (label 0). Gradients accumulate into both outputs.
class EuclideanContrastive final : public Loss {
 public:
  EuclideanContrastive(ComputationPtr output_1, ComputationPtr output_2,
                       ComputationPtr labels, float dissimilar_cutoff_distance);

  static std::shared_ptr<EuclideanContrastive> make(
      ComputationPtr output_1, ComputationPtr output_2, ComputationPtr labels,
      float dissimilar_cutoff_distance);

  void gradients(uint32_t index_in_batch, uint32_t batch_size) const final;
  float loss(uint32_t index_in_batch) const final;

  ComputationList outputsUsed() const final { return {_output_1, _output_2}; }
  ComputationList labels() const final { return {_labels}; }

  ar::ConstArchivePtr toArchive() const final;

  static std::shared_ptr<EuclideanContrastive> fromArchive(
      const ar::Archive& archive, const ComputationMap& computations);

  // The older binary form: both outputs, the labels, the cutoff.
  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  // The checks of construction; loading runs them too.
  void checkSettings() const;

  EuclideanContrastive() = default;
  friend class cereal::access;

  float label(uint32_t index_in_batch) const;
  float squaredDistance(uint32_t index_in_batch) const;

  ComputationPtr _output_1;
  ComputationPtr _output_2;
  ComputationPtr _labels;
  float _dissimilar_cutoff_distance = 0.0f;
};

}  // namespace velmora::tovel
