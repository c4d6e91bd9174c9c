/*
 * Collapses a sample's patches into one vector by adding the values that share a position within
 * their patch, and on the way back hands each output gradient to the input values that were added
 * into it. apply checks the declared length once, when the graph is built; forward and
 * backpropagate then work on one sample at a time. Both have a dense path that goes by offset and
 * a sparse path that goes by stored id, and they must agree on that mapping.
 */
#include <velmora/core/ops/OpChecks.h>
#include <velmora/core/ops/PatchSum.h>

#include <algorithm>
#include <stdexcept>
#include <string>

// clang-format off
#include <velmora/archive/BinaryArchives.h>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
// clang-format on

namespace velmora::tovel {

namespace {
uint32_t patch_sum_counter = 0;
}  // namespace

PatchSum::PatchSum(uint64_t n_patches, uint64_t patch_dim)
    : ParameterlessOp(nextName("patch_sum_", patch_sum_counter)),
      _n_patches(n_patches),
      _patch_dim(patch_dim) {
  checkedSampleLength(n_patches, patch_dim, "PatchSum input");
}

PatchSum::PatchSum(std::string name, uint64_t n_patches, uint64_t patch_dim)
    : ParameterlessOp(std::move(name)),
      _n_patches(n_patches),
      _patch_dim(patch_dim) {
  checkedSampleLength(n_patches, patch_dim, "PatchSum input");
}

std::shared_ptr<PatchSum> PatchSum::make(uint64_t n_patches,
                                         uint64_t patch_dim) {
  return std::make_shared<PatchSum>(n_patches, patch_dim);
}

std::shared_ptr<PatchSum> PatchSum::fromArchive(const ar::Archive& archive) {
  std::string name = archive.getAs<std::string>("name");
  uint64_t n_patches = archive.getAs<uint64_t>("n_patches");
  uint64_t patch_dim = archive.getAs<uint64_t>("patch_dim");
  checkOpType(archive, "patch_sum");
  // Uses new because the constructor taking a name is private, out of make_shared's reach. The
  // saved name is kept, so the counter is not used.
  return std::shared_ptr<PatchSum>(
      new PatchSum(std::move(name), n_patches, patch_dim));
}

ComputationPtr PatchSum::apply(const ComputationList& inputs) {
  if (inputs.size() != 1) {
    throw std::invalid_argument("Expected PatchSum op to have one input.");
  }
  return apply(inputs.front());
}

ComputationPtr PatchSum::apply(const ComputationPtr& input) {
  // Compares the dense length even for a sparse input: a PatchEmbedding of 4 patches with emb_dim
  // 100 reports dim 400 however few neurons are active.
  if (_n_patches * _patch_dim != input->dim()) {
    throw std::invalid_argument(
        "Cannot apply PatchSum expecting " + std::to_string(_n_patches) +
        " patches of dim " + std::to_string(_patch_dim) +
        " to input with dim " + std::to_string(input->dim()) + ".");
  }
  return Computation::make(shared_from_this(), {input});
}

// apply saw only the declared dim. The dense loops run to n_patches * patch_dim without looking at
// len, so the sample itself must have that length.
void PatchSum::checkDenseLength(const TovelVector& in) const {
  if (in.len != _n_patches * _patch_dim) {
    throw std::invalid_argument("Expected input to patch dim to have " +
                                std::to_string(_n_patches * _patch_dim) +
                                " elements, but found " +
                                std::to_string(in.len) + " elements.");
  }
}

// Ids count within a patch: with 4 patches of patch_dim 100, id 250 is refused although the whole
// input has 400 positions.
void PatchSum::throwBadSparseIndex(uint32_t id) const {
  throw std::invalid_argument(
      "Cannot sum sparse index " + std::to_string(id) +
      " in PatchSum for patch_dim=" + std::to_string(_patch_dim) + ".");
}

void PatchSum::forward(const ComputationList& inputs, const TensorPtr& output,
                       uint32_t index_in_batch, bool /*training*/) {
  const TovelVector& in = inputs.at(0)->tensor()->getVector(index_in_batch);
  TovelVector& out = output->getVector(index_in_batch);
  // Both paths below only add, so values left from an earlier batch have to be cleared first.
  std::fill_n(out.activations, out.len, 0.0f);
  float* sum = out.activations;
  if (in.isDense()) {
    checkDenseLength(in);
    // With 2 patches of 3 values, [1, 2, 3, 10, 20, 30] becomes [11, 22, 33].
    for (uint64_t i = 0; i < _n_patches; i++) {
      const float* patch = in.activations + i * _patch_dim;
      for (uint64_t j = 0; j < _patch_dim; j++) {
        sum[j] += patch[j];
      }
    }
    return;
  }
  // The same id may occur once per patch and its values add up: ids 0, 2, 0 with values 5, 1, 4
  // and patch_dim 3 give [9, 0, 1].
  for (uint32_t p = 0; p < in.len; p++) {
    uint32_t id = in.active_neurons[p];
    if (id >= _patch_dim) {
      throwBadSparseIndex(id);
    }
    sum[id] += in.activations[p];
  }
}

void PatchSum::backpropagate(const ComputationList& inputs,
                             const TensorPtr& output, uint32_t index_in_batch) {
  TovelVector& in = inputs.at(0)->tensor()->getVector(index_in_batch);
  const TovelVector& out = output->getVector(index_in_batch);
  if (!in.hasGradients()) {
    return;
  }
  const float* g = out.gradients;
  if (in.isDense()) {
    checkDenseLength(in);
    for (uint64_t i = 0; i < _n_patches; i++) {
      float* patch = in.gradients + i * _patch_dim;
      for (uint64_t j = 0; j < _patch_dim; j++) {
        // A sum passes its gradient on unchanged, so each patch receives the same g. It is added,
        // not assigned, to keep what other users of the input have contributed.
        patch[j] += g[j];
      }
    }
    return;
  }
  for (uint32_t p = 0; p < in.len; p++) {
    uint32_t id = in.active_neurons[p];
    if (id >= _patch_dim) {
      throwBadSparseIndex(id);
    }
    // The gradient is stored by slot p but read by id, so two slots with the same id both receive
    // g[id].
    in.gradients[p] += g[id];
  }
}

ar::ConstArchivePtr PatchSum::toArchive(bool /*with_optimizer*/) const {
  auto map = baseArchive();
  map->set("type", ar::value<std::string>("patch_sum"));
  map->set("n_patches", ar::value<uint64_t>(_n_patches));
  map->set("patch_dim", ar::value<uint64_t>(_patch_dim));
  return map;
}

void PatchSum::summary(std::ostream& summary, const ComputationList& inputs,
                       const Computation& output) const {
  summary << "PatchSum(" << name() << "): " << inputs.at(0)->name() << " -> "
          << output.name() << "[n_patches=" << _n_patches
          << ", patch_dim=" << _patch_dim << "]";
}

void PatchSum::save(ar::BinaryOutputArchive& archive) const {
  archive(name(), _n_patches, _patch_dim);
}

void PatchSum::load(ar::BinaryInputArchive& archive) {
  std::string name;
  archive(name, _n_patches, _patch_dim);
  // Loading skips the checking constructors, so the length is tested here.
  checkedSampleLength(_n_patches, _patch_dim, "PatchSum input");
  setName(std::move(name));
}

}  // namespace velmora::tovel

// The relation is registered by hand because save and load never mention Op, which leaves cereal
// no other way to learn of the base class.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::tovel::PatchSum,
                               "velmora::tovel::PatchSum")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::tovel::Op,
                                     velmora::tovel::PatchSum)
