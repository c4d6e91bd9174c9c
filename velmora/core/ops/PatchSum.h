#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/core/Computation.h>
#include <velmora/core/Op.h>
#include <velmora/core/ops/ParameterlessOp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::tovel {

// Adds up the n_patches patches of patch_dim values of a sample into one
// dense vector of patch_dim values. A sparse input's ids are positions within
// a patch, as a sparse PatchEmbedding writes them.
class PatchSum final : public ParameterlessOp,
                       public std::enable_shared_from_this<PatchSum> {
 public:
  PatchSum(uint64_t n_patches, uint64_t patch_dim);

  static std::shared_ptr<PatchSum> make(uint64_t n_patches, uint64_t patch_dim);
  static std::shared_ptr<PatchSum> fromArchive(const ar::Archive& archive);

  void forward(const ComputationList& inputs, const TensorPtr& output,
               uint32_t index_in_batch, bool training) final;
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final;

  uint32_t dim() const final { return static_cast<uint32_t>(_patch_dim); }
  std::optional<uint32_t> nonzeros(const ComputationList&, bool) const final {
    return dim();
  }

  ComputationPtr apply(const ComputationList& inputs) final;
  ComputationPtr apply(const ComputationPtr& input);

  ar::ConstArchivePtr toArchive(bool with_optimizer) const final;

  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation& output) const final;

  void setSerializeOptimizer(bool) final {}

  uint64_t nPatches() const { return _n_patches; }
  uint64_t patchDim() const { return _patch_dim; }

  // The older binary form: name, n_patches, patch_dim.
  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  PatchSum() = default;
  friend class cereal::access;

  PatchSum(std::string name, uint64_t n_patches, uint64_t patch_dim);

  void checkDenseLength(const TovelVector& in) const;
  void throwBadSparseIndex(uint32_t id) const;

  uint64_t _n_patches = 0;
  uint64_t _patch_dim = 0;
};

}  // namespace velmora::tovel
