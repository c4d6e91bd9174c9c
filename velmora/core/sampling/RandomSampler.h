#pragma once

#include <velmora/core/sampling/NeuronIndex.h>

namespace cereal {
class access;
}  // namespace cereal

namespace velmora::tovel {

// Active neurons are the sample's labels, then a window of a fixed random
// ordering of all neurons placed by the input's first activation.
class RandomSampler final : public NeuronIndex {
 public:
  // Draws the seed of the ordering from the process-wide generator.
  explicit RandomSampler(uint32_t dim);
  explicit RandomSampler(const ar::Archive& archive);

  static std::shared_ptr<RandomSampler> make(uint32_t dim) {
    return std::make_shared<RandomSampler>(dim);
  }

  void query(const TovelVector& input, TovelVector& output,
             const TovelVector* labels) const final;

  void buildIndex(const std::vector<float>& weights, uint32_t dim,
                  bool use_new_seed) final {
    (void)weights;
    (void)dim;
    (void)use_new_seed;
  }
  void autotuneForNewSparsity(uint64_t dim, uint32_t input_dim, float sparsity,
                              bool experimental_autotune) final {
    (void)dim;
    (void)input_dim;
    (void)sparsity;
    (void)experimental_autotune;
  }
  void setInsertLabelsWhenNotFound() final {}
  void pauseLabelInsertion(bool) final {}

  std::ostream& summary(std::ostream& summary) const final;

  ar::ConstArchivePtr toArchive() const final;

  bool matchesDim(uint64_t dim) const final {
    return _rand_neurons.size() == dim;
  }

  const std::vector<uint32_t>& randNeurons() const { return _rand_neurons; }

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  RandomSampler() = default;

  std::vector<uint32_t> _rand_neurons;

  friend class cereal::access;
};

}  // namespace velmora::tovel
