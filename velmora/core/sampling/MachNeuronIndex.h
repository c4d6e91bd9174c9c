#pragma once

#include <velmora/core/sampling/MachIndex.h>
#include <velmora/core/sampling/NeuronIndex.h>

namespace cereal {
class access;
}  // namespace cereal

namespace velmora::tovel {

// For an output layer whose neurons are the buckets of a MACH index: the
// active neurons are the non-empty buckets, topped up with a run of
// consecutive buckets. Reads the MACH index afresh at every query.
class MachNeuronIndex final : public NeuronIndex {
 public:
  explicit MachNeuronIndex(
      std::shared_ptr<dataset::mach::MachIndex> mach_index);

  static std::shared_ptr<MachNeuronIndex> make(
      std::shared_ptr<dataset::mach::MachIndex> mach_index) {
    return std::make_shared<MachNeuronIndex>(std::move(mach_index));
  }

  // Labels are ignored.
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

  // Holds only "type": "none"; the owner installs a new index after loading.
  ar::ConstArchivePtr toArchive() const final;

  bool matchesDim(uint64_t dim) const final;

  const std::shared_ptr<dataset::mach::MachIndex>& machIndex() const {
    return _mach_index;
  }

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  MachNeuronIndex() = default;

  std::shared_ptr<dataset::mach::MachIndex> _mach_index;

  friend class cereal::access;
};

}  // namespace velmora::tovel
