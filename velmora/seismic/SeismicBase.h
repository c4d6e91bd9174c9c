#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/core/Computation.h>
#include <velmora/core/LabeledDataset.h>
#include <velmora/core/Model.h>
#include <velmora/core/train/Callback.h>
#include <velmora/core/train/DistributedComm.h>
#include <velmora/core/train/MetricList.h>
#include <velmora/core/train/Trainer.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace velmora::tovel::seismic {

// Extents along axes 0, 1 and 2, in voxels.
using Shape = std::tuple<size_t, size_t, size_t>;

// A read-only view of float32 subcubes (n_subcubes, n_patches, patch_dim):
// the first element, the extents and the byte strides of every axis. The
// caller keeps the memory alive for the call.
struct PatchArray {
  const float* data = nullptr;
  std::vector<size_t> shape;
  std::vector<int64_t> strides;
};

using Callbacks = std::vector<callbacks::CallbackPtr>;

// What the embedding and classifier models share: the engine model, the
// computation whose output is the subcube embedding, the shapes, turning
// patch arrays into batches, the training loop and inference.
class SeismicBase {
 public:
  virtual ~SeismicBase() = default;

  SeismicBase(const SeismicBase&) = delete;
  SeismicBase& operator=(const SeismicBase&) = delete;

  // Takes the new model's next-to-last computation as the embedding; a model
  // of another embedding dimension is refused and nothing changes.
  virtual void setModel(ModelPtr model);

  // Writes the model's file (no optimizer state); a failed save keeps an
  // existing file.
  virtual void save(const std::string& filename) const = 0;

  const ModelPtr& model() const { return _model; }
  const ComputationPtr& embeddingComputation() const { return _embedding; }
  const Shape& subcubeShape() const { return _subcube_shape; }
  const Shape& patchShape() const { return _patch_shape; }
  const std::optional<Shape>& maxPool() const { return _max_pool; }

  // Patches per subcube and floats per (pooled) patch.
  size_t nPatches() const;
  size_t patchDim() const;

  // Refuses an array that is not of shape (n_subcubes, nPatches(),
  // patchDim()), naming the shape this model takes and the one given.
  void checkPatchArray(const PatchArray& subcubes) const;

  // Dense batches of batch_size subcubes (the last holds the rest), one
  // tensor each, values copied row by row.
  std::vector<TensorList> convertToBatches(const PatchArray& subcubes,
                                           size_t batch_size) const;

  // The engine model's single label dimension.
  uint32_t labelDim() const;

  // A forward pass holds every computation's tensor for each of its rows;
  // inference cuts the subcubes into passes of at most this many bytes of
  // them (and at least one row), since a wide layer's dense rows take tens
  // of megabytes each.
  static constexpr size_t kInferenceBytes = size_t{1} << 30;

  // Bytes of the tensors a forward pass holds per subcube.
  size_t inferenceRowBytes(bool use_sparsity) const;

  // The embedding computation's outputs, in passes of at most chunk_bytes;
  // each row is computed alone, so the passes give the bits of one pass.
  // With a single pass this is the computation's tensor, which the model
  // owns until its next pass.
  TensorPtr embeddingsForPatches(const PatchArray& subcubes,
                                 bool sparse_inference,
                                 size_t chunk_bytes = kInferenceBytes);

  // Whether the model trained (a train step taken) with a patch layer that
  // keeps only some of its neurons a patch: its later layers learned that
  // layer's sparse outputs, which a dense pass does not give.
  bool trainedOnSparsePatches() const;
  // True the first time a dense pass is asked of such a model, false ever
  // after and for other models: a caller warns once per model.
  bool firstDenseCallAfterSparseTraining();

 protected:
  SeismicBase(ModelPtr model, Shape subcube_shape, Shape patch_shape,
              std::optional<Shape> max_pool);
  // An empty object, filled in by loading.
  SeismicBase() = default;

  // One epoch over the subcubes with the label batches in the same order.
  metrics::HistoryMap trainOnPatches(const PatchArray& subcubes,
                                     std::vector<TensorList> label_batches,
                                     float learning_rate, size_t batch_size,
                                     const Callbacks& callbacks,
                                     std::optional<uint32_t> log_interval,
                                     const DistributedCommPtr& comm,
                                     Trainer::InterruptCheck interrupt_check);

  // All subcubes as the model's single batch; out_of_range when there are
  // none.
  TensorList singleBatch(const PatchArray& subcubes) const;

  // `pass` (a forward pass returning one tensor of the batch's rows) over
  // the subcubes in chunks of at most chunk_bytes, the rows joined in order.
  TensorPtr inChunks(const PatchArray& subcubes, bool use_sparsity,
                     size_t chunk_bytes,
                     const std::function<TensorPtr(const TensorList&)>& pass);

  // The shared fields of the saved form after the base's class version,
  // which the archive writes: the model, the embedding computation's name,
  // the shapes. Loading finds the embedding computation by name and refuses
  // shapes a model could not have been built with.
  void save(ar::BinaryOutputArchive& archive, uint32_t version) const;
  void load(ar::BinaryInputArchive& archive, uint32_t version);
  friend class cereal::access;

  // Replaces the model and the embedding computation, which is the
  // computation `from_end` places before the end of the order (1 = last).
  void replaceModel(ModelPtr model, size_t from_end);

  ModelPtr _model;
  ComputationPtr _embedding;
  Shape _subcube_shape{0, 0, 0};
  Shape _patch_shape{0, 0, 0};
  std::optional<Shape> _max_pool;
  std::atomic<bool> _dense_call_told{false};
};

// The number of subcubes of an array (its first extent); an array without
// axes is refused with the shape message.
size_t subcubeCount(const PatchArray& subcubes);

// Refuses `given` entries of the argument `name` for an array whose subcube
// count differs: one entry goes with each subcube.
void checkOnePerSubcube(const PatchArray& subcubes, size_t given,
                        const char* name);

// Every extent nonzero, subcube extents multiples of the patch extents and
// those multiples of the max-pool extents.
void checkShapes(const Shape& subcube_shape, const Shape& patch_shape,
                 const std::optional<Shape>& max_pool);

// Refuses a batch size of 0.
void checkBatchSize(size_t batch_size);

// n_patches and patch_dim when each and their product (the length of a
// model input row) fit in 32 bits, as the engine's dimensions must; none
// otherwise.
std::optional<std::pair<uint32_t, uint32_t>> patchLayout32(
    const Shape& subcube_shape, const Shape& patch_shape,
    const std::optional<Shape>& max_pool);

// A dimension of the engine model: refused past 32 bits rather than cut.
uint32_t dimension32(size_t value, const std::string& name);

// Refuses a tensor with a NaN or infinite value, which training would spread
// to every weight it reaches: "Expected <what> to hold only finite values.".
void checkFinite(const Tensor& tensor, const std::string& what);

// Contiguous [begin, end) ranges of batch_size items covering n items.
template <typename F>
void forEachBatch(size_t n, size_t batch_size, F&& f) {
  for (size_t begin = 0; begin < n; begin += batch_size) {
    f(begin, begin + batch_size < n ? begin + batch_size : n);
  }
}

}  // namespace velmora::tovel::seismic
