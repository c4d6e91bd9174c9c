#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>

#include <velmora/core/Computation.h>

#include <cstdint>

namespace velmora::tovel {

// Keeps the model's computation tensors for the current batch: they are
// replaced only when the batch size or the sparsity mode changes, so a steady
// training loop allocates nothing per batch.
class AllocationManager {
 public:
  AllocationManager() = default;
  explicit AllocationManager(ComputationList computations,
                             bool use_sparsity = true)
      : _computations(std::move(computations)), _use_sparsity(use_sparsity) {}

  // Returns whether new tensors were allocated.
  bool reallocateIfNeeded(uint32_t batch_size, bool use_sparsity);

  void forceReallocation();

  // Zeroes sample i's gradients in every tensor; called per sample inside
  // the parallel loop.
  void resetOutputGradients(uint32_t index_in_batch);

  // The older binary state: computations, batch size and sparsity mode as a
  // byte. The stored batch size is dropped so the first batch reallocates.
  void load(ar::BinaryInputArchive& archive);

  const ComputationList& computations() const { return _computations; }
  uint32_t currentBatchSize() const { return _batch_size; }
  bool currentUseSparsity() const { return _use_sparsity; }

 private:
  void allocate(uint32_t batch_size, bool use_sparsity);

  ComputationList _computations;
  uint32_t _batch_size = 0;
  bool _use_sparsity = true;
};

}  // namespace velmora::tovel
