/*
 * Sizes the tensors of a list of computations for a batch and remembers the batch size and
 * sparsity mode used, so a later request is settled by comparing two values. The gradient reset
 * goes through those tensors, so an allocation has to come first.
 */
#include <velmora/core/AllocationManager.h>

#include <velmora/archive/BinaryArchives.h>

// clang-format off
#include <cereal/types/memory.hpp>
#include <cereal/types/vector.hpp>
// clang-format on

namespace velmora::tovel {

void AllocationManager::allocate(uint32_t batch_size, bool use_sparsity) {
  for (const auto& comp : _computations) {
    comp->allocate(batch_size, use_sparsity);
  }
  // Recorded only after the loop: if a computation throws, repeating the same new request still
  // differs from the stored values and allocates again.
  _batch_size = batch_size;
  _use_sparsity = use_sparsity;
}

bool AllocationManager::reallocateIfNeeded(uint32_t batch_size,
                                           bool use_sparsity) {
  if (batch_size == _batch_size && use_sparsity == _use_sparsity) {
    return false;
  }
  allocate(batch_size, use_sparsity);
  return true;
}

void AllocationManager::forceReallocation() {
  allocate(_batch_size, _use_sparsity);
}

void AllocationManager::resetOutputGradients(uint32_t index_in_batch) {
  for (const auto& comp : _computations) {
    comp->tensor()->getVector(index_in_batch).zeroGradients();
  }
}

void AllocationManager::load(ar::BinaryInputArchive& archive) {
  uint32_t stored_batch_size;
  uint8_t use_sparsity;
  archive(_computations, stored_batch_size, use_sparsity);
  _batch_size = 0;
  _use_sparsity = use_sparsity != 0;
}

}  // namespace velmora::tovel
