/*
 * Turns arrays of cut-up subcubes into engine batches and runs training, inference, saving and
 * loading on them. The subcube, patch and max-pool shapes fix the row width: checkPatchArray holds
 * arrays to it, convertToBatches copies them into dense tensors, and loading compares it with the
 * engine model's input dimension. Training goes through convertToBatches directly, while inference
 * goes through inChunks, which bounds memory by running several passes and joining their rows. The
 * engine model and the embedding computation are replaced together, so that the second belongs to
 * the first.
 */
#include <velmora/seismic/SeismicBase.h>

// clang-format off
#include <velmora/archive/BinaryArchives.h>
// clang-format on
#include <velmora/core/ops/FullyConnectedLayer.h>
#include <velmora/core/train/Trainer.h>
#include <velmora/seismic/EmbeddingOps.h>
#include <velmora/utils/ParameterCheck.h>

#include <cereal/types/string.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace velmora::tovel::seismic {

namespace {

constexpr const char* kShapeMessage =
    "Expected 3D numpy array of shape (n_subcubes, n_patches, patch_size).";

// Any index above 1 reads the third extent, so callers must keep i within 0 to 2.
size_t axis(const Shape& shape, size_t i) {
  switch (i) {
    case 0:
      return std::get<0>(shape);
    case 1:
      return std::get<1>(shape);
    default:
      return std::get<2>(shape);
  }
}

// cereal's mark of a pointer's first occurrence in an archive.
constexpr uint32_t kNewPointer = 0x80000000u;

// Written as three 64-bit values whatever the width of size_t; loadShape must read the same count
// in the same order.
void saveShape(ar::BinaryOutputArchive& archive, const Shape& shape) {
  uint64_t a = std::get<0>(shape), b = std::get<1>(shape),
           c = std::get<2>(shape);
  archive(a, b, c);
}

Shape loadShape(ar::BinaryInputArchive& archive) {
  uint64_t a = 0, b = 0, c = 0;
  archive(a, b, c);
  return {a, b, c};
}

// The product of the values, or none when it does not fit in 32 bits.
std::optional<uint32_t> product32(const std::array<uint64_t, 3>& values) {
  uint64_t product = 1;
  for (uint64_t value : values) {
    // The 64-bit product can itself wrap, and a wrapped value could look small enough, so each
    // step is checked. For {65536, 65536, 1} nothing wraps here, but 4294967296 is one past the
    // 32-bit limit and gives none below.
    if (__builtin_mul_overflow(product, value, &product)) {
      return std::nullopt;
    }
  }
  if (product > std::numeric_limits<uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(product);
}

}  // namespace

size_t subcubeCount(const PatchArray& subcubes) {
  if (subcubes.shape.empty()) {
    throw std::invalid_argument(kShapeMessage);
  }
  return subcubes.shape[0];
}

void checkOnePerSubcube(const PatchArray& subcubes, size_t given,
                        const char* name) {
  size_t count = subcubeCount(subcubes);
  if (count != given) {
    throw std::invalid_argument(
        std::string(name) + " has " + std::to_string(given) +
        (given == 1 ? " entry" : " entries") + " for " +
        std::to_string(count) + (count == 1 ? " subcube" : " subcubes") +
        ": it takes one for each subcube.");
  }
}

void checkShapes(const Shape& subcube_shape, const Shape& patch_shape,
                 const std::optional<Shape>& max_pool) {
  // Without max-pooling a pool of 1 on each axis stands in, which divides every patch extent and
  // so passes the checks unchanged.
  Shape no_pool{1, 1, 1};
  const Shape& pool = max_pool ? *max_pool : no_pool;
  // All zeros are refused before the loops below, which use the patch and pool extents as divisors
  // of a modulo.
  for (size_t a = 0; a < 3; a++) {
    if (axis(subcube_shape, a) == 0 || axis(patch_shape, a) == 0 ||
        axis(pool, a) == 0) {
      throw std::invalid_argument(
          "Expected all dimensions of shape to be nonzero.");
    }
  }
  // In the arguments' names, as help() states the rules.
  auto notMultiple = [](const char* name, size_t value, const char* of,
                        size_t divisor) {
    return std::invalid_argument(
        std::string(name) + " must be a multiple of " + of + " (" +
        std::to_string(value) + " is not a multiple of " +
        std::to_string(divisor) + ").");
  };
  for (size_t a = 0; a < 3; a++) {
    // A subcube extent of 32 with a patch extent of 8 passes, while 30 with 8 leaves 6 over and is
    // refused: patches must tile the subcube exactly.
    if (axis(subcube_shape, a) % axis(patch_shape, a) != 0) {
      throw notMultiple("subcube_shape", axis(subcube_shape, a), "patch_shape",
                        axis(patch_shape, a));
    }
  }
  for (size_t a = 0; a < 3; a++) {
    if (axis(patch_shape, a) % axis(pool, a) != 0) {
      throw notMultiple("patch_shape", axis(patch_shape, a), "max_pool",
                        axis(pool, a));
    }
  }
}

void checkBatchSize(size_t batch_size) {
  if (batch_size == 0) {
    throw std::invalid_argument("The batch size must be at least 1.");
  }
}

// Divides by the patch and pool extents, so the shapes must have passed checkShapes first.
// Subcubes of (32, 32, 32) with patches of (8, 8, 8) and a pool of (2, 2, 2) give 4 * 4 * 4 = 64
// patches of 4 * 4 * 4 = 64 values, a row of 4096.
std::optional<std::pair<uint32_t, uint32_t>> patchLayout32(
    const Shape& subcube_shape, const Shape& patch_shape,
    const std::optional<Shape>& max_pool) {
  Shape no_pool{1, 1, 1};
  const Shape& pool = max_pool ? *max_pool : no_pool;
  std::array<uint64_t, 3> per_axis{}, pooled{};
  for (size_t a = 0; a < 3; a++) {
    per_axis[a] = axis(subcube_shape, a) / axis(patch_shape, a);
    pooled[a] = axis(patch_shape, a) / axis(pool, a);
  }
  std::optional<uint32_t> n_patches = product32(per_axis);
  std::optional<uint32_t> patch_dim = product32(pooled);
  // Two counts that fit in 32 bits can still have a product that does not, so the row length is
  // tested as well; the 1 only fills the third place of the array.
  if (!n_patches || !patch_dim || !product32({*n_patches, *patch_dim, 1})) {
    return std::nullopt;
  }
  return std::make_pair(*n_patches, *patch_dim);
}

uint32_t dimension32(size_t value, const std::string& name) {
  // 4294967295 is the largest value accepted; without the test the cast below would turn
  // 4294967296 into 0.
  if (value > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("Expected " + name +
                                " to fit in 32 bits, found " +
                                std::to_string(value) + ".");
  }
  return static_cast<uint32_t>(value);
}

void checkFinite(const Tensor& tensor, const std::string& what) {
  if (!tensor.finite()) {
    throw std::invalid_argument("Expected " + what +
                                " to hold only finite values.");
  }
}

SeismicBase::SeismicBase(ModelPtr model, Shape subcube_shape,
                         Shape patch_shape, std::optional<Shape> max_pool)
    : _subcube_shape(subcube_shape),
      _patch_shape(patch_shape),
      _max_pool(max_pool) {
  // The base's own rule, also while an embedding model is being built.
  SeismicBase::setModel(std::move(model));
}

void SeismicBase::setModel(ModelPtr model) { replaceModel(std::move(model), 2); }

// With from_end 2 and an order of 5 computations the embedding is the one at index 3. An order
// shorter than from_end asks for the index one past the end, which at() refuses, where a plain
// subtraction would wrap around.
void SeismicBase::replaceModel(ModelPtr model, size_t from_end) {
  if (!model) {
    throw std::invalid_argument("Expected a model, got none.");
  }
  ComputationList order = model->computationOrder();
  // Bounds-checked: too short an order is out_of_range.
  ComputationPtr candidate =
      order.at(order.size() >= from_end ? order.size() - from_end
                                        : order.size());
  // On the first call there is no embedding yet, so any dimension is taken. Later calls must keep
  // it, as whoever uses the embeddings relies on their width.
  if (_embedding && _embedding->dim() != candidate->dim()) {
    throw std::runtime_error(
        "Cannot set a model with embedding dimension " +
        std::to_string(candidate->dim()) +
        " in place of a model with embedding dimension " +
        std::to_string(_embedding->dim()));
  }
  // Both members change only after the last step that can refuse the model, so a refused one
  // leaves the old pair in place.
  _model = std::move(model);
  _embedding = std::move(candidate);
}

void SeismicBase::save(ar::BinaryOutputArchive& archive,
                       uint32_t /* version */) const {
  _model->setSerializeOptimizer(false);
  // The archive marks the id with the high bit when it first meets this pointer. Only then do the
  // fields follow, so a model already written to the same archive is stored as its id alone.
  uint32_t id = archive.registerSharedPointer(_model);
  archive(id);
  if (id & kNewPointer) {
    _model->saveFields(archive, /* with_optimizer= */ false);
  }
  // The embedding is stored by name, not as an object, because it is part of the model just
  // written and load looks it up there.
  std::string name = _embedding->name();
  archive(name);
  saveShape(archive, _subcube_shape);
  saveShape(archive, _patch_shape);
  // The flag is 1 when there is no max-pool shape; the three extents follow only after a 0.
  uint8_t absent = _max_pool ? 0 : 1;
  archive(absent);
  if (_max_pool) {
    saveShape(archive, *_max_pool);
  }
}

void SeismicBase::load(ar::BinaryInputArchive& archive,
                       uint32_t /* version */) {
  // Everything is read into locals in the order save wrote it, and the members are set at the very
  // end, so a load that throws leaves this object as it was.
  uint32_t id = 0;
  archive(id);
  // An id without the mark refers to an object read earlier, and no fields would follow it, so
  // reading on would take other bytes for the model.
  if (!(id & kNewPointer)) {
    throw std::invalid_argument(
        "A saved seismic model's engine model is not a new object.");
  }
  ModelPtr model = Model::loadFields(archive);
  std::string name;
  archive(name);
  Shape subcube_shape = loadShape(archive);
  Shape patch_shape = loadShape(archive);
  uint8_t absent = 1;
  archive(absent);
  std::optional<Shape> max_pool;
  if (absent == 0) {
    max_pool = loadShape(archive);
  } else if (absent != 1) {
    throw std::invalid_argument(
        "A saved seismic model's max-pool flag is neither 0 nor 1.");
  }
  ComputationPtr embedding = model->getComputation(name);
  // Zero extents would divide by zero when the shapes are used.
  checkShapes(subcube_shape, patch_shape, max_pool);
  // Rows cut by other shapes would reach the engine at another width.
  auto layout = patchLayout32(subcube_shape, patch_shape, max_pool);
  std::vector<uint32_t> input_dims = model->inputDims();
  // The order of the tests matters: layout is dereferenced only once it is known to hold a value,
  // and input_dims[0] is read only when there is exactly one. The 32-bit product cannot wrap,
  // since patchLayout32 has already checked it.
  if (!layout || input_dims.size() != 1 ||
      layout->first * layout->second != input_dims[0]) {
    throw std::invalid_argument(
        "A saved seismic model's shapes do not give rows of its engine "
        "model's input dimension.");
  }
  _model = std::move(model);
  _embedding = std::move(embedding);
  _subcube_shape = subcube_shape;
  _patch_shape = patch_shape;
  _max_pool = max_pool;
}

// Divides by the patch extents, which are 0 in a default-constructed object, so such an object
// must be loaded before this is called.
size_t SeismicBase::nPatches() const {
  size_t n = 1;
  for (size_t i = 0; i < 3; i++) {
    n *= axis(_subcube_shape, i) / axis(_patch_shape, i);
  }
  return n;
}

size_t SeismicBase::patchDim() const {
  size_t n = 1;
  for (size_t i = 0; i < 3; i++) {
    // Patches of (8, 8, 8) hold 512 values, or 64 after a pool of (2, 2, 2).
    n *= _max_pool ? axis(_patch_shape, i) / axis(*_max_pool, i)
                   : axis(_patch_shape, i);
  }
  return n;
}

void SeismicBase::checkPatchArray(const PatchArray& subcubes) const {
  size_t patch_dim = patchDim();
  size_t n_patches = nPatches();
  // The number of axes is tested first, so that extents 1 and 2 are read only when they exist. The
  // number of subcubes is left free, and 0 passes.
  if (subcubes.shape.size() == 3 && subcubes.shape[1] == n_patches &&
      subcubes.shape[2] == patch_dim) {
    return;
  }
  std::string given = "(";
  for (size_t i = 0; i < subcubes.shape.size(); i++) {
    given += (i == 0 ? "" : ", ") + std::to_string(subcubes.shape[i]);
  }
  // Follows Python's way of writing tuples, where a single extent prints as (5,).
  given += subcubes.shape.size() == 1 ? ",)" : ")";
  throw std::invalid_argument(
      "Expected a 3-D numpy array of shape (n_subcubes, " +
      std::to_string(n_patches) + ", " + std::to_string(patch_dim) +
      "): this model takes subcubes of " + std::to_string(n_patches) +
      " patches of " + std::to_string(patch_dim) +
      " values each (n_patches, patch_size), got shape " + given + ".");
}

// Axes 1 and 2 must be packed, but axis 0 may have any stride, so a caller can pass every second
// subcube without copying the array first.
std::vector<TensorList> SeismicBase::convertToBatches(
    const PatchArray& subcubes, size_t batch_size) const {
  size_t patch_dim = patchDim();
  size_t n_patches = nPatches();
  checkPatchArray(subcubes);
  // Strides of an axis that is never stepped along (extent 1, or an array
  // without elements, for which numpy reports 0) say nothing.
  auto steps = [&](size_t axis, int64_t bytes) {
    return subcubes.shape[axis] <= 1 || subcubes.shape[0] == 0 ||
           subcubes.strides[axis] == bytes;
  };
  // The count of strides is tested before the lambda indexes them. With 64 values a patch, axis 2
  // must step by 4 bytes and axis 1 by 256.
  if (subcubes.strides.size() != 3 ||
      !steps(2, static_cast<int64_t>(sizeof(float))) ||
      !steps(1, static_cast<int64_t>(sizeof(float) * patch_dim))) {
    throw std::invalid_argument("Expected array to be c_style and contiguous.");
  }
  checkBatchSize(batch_size);

  size_t n = subcubes.shape[0];
  size_t dim = n_patches * patch_dim;
  // Kept signed, as is the arithmetic below, so a reversed array with a negative stride is walked
  // backwards from its first element.
  int64_t stride = subcubes.strides[0];
  // For rows of 4096 floats a stride of 16384 bytes is packed and can be read in place; taking
  // every second subcube gives 32768 and goes through the gathering copy.
  bool packed = stride == static_cast<int64_t>(sizeof(float) * dim);
  const char* base = reinterpret_cast<const char*>(subcubes.data);

  std::vector<TensorList> batches;
  // One buffer serves all batches, which relies on fromArray copying the values before the next
  // batch overwrites them.
  std::vector<float> gathered;
  // With 10 subcubes and a batch size of 4 the ranges are [0, 4), [4, 8) and [8, 10).
  forEachBatch(n, batch_size, [&](size_t begin, size_t end) {
    const float* values =
        reinterpret_cast<const float*>(base + stride * static_cast<int64_t>(begin));
    if (!packed) {
      // Subcubes apart in memory (a step on axis 0) are gathered first.
      gathered.resize((end - begin) * dim);
      for (size_t i = begin; i < end; i++) {
        const auto* row = reinterpret_cast<const float*>(
            base + stride * static_cast<int64_t>(i));
        std::copy(row, row + dim, gathered.data() + (i - begin) * dim);
      }
      values = gathered.data();
    }
    // No ids and a nonzero count equal to the dimension make the tensor dense.
    batches.push_back({Tensor::fromArray(nullptr, values, end - begin, dim,
                                         dim, /* with_grad= */ false)});
  });
  return batches;
}

uint32_t SeismicBase::labelDim() const {
  std::vector<uint32_t> dims = _model->labelDims();
  if (dims.size() != 1) {
    throw std::invalid_argument("Expected model to only have 1 output layer.");
  }
  return dims[0];
}

TensorList SeismicBase::singleBatch(const PatchArray& subcubes) const {
  checkPatchArray(subcubes);
  size_t n = subcubeCount(subcubes);
  // A batch size of 0 would be refused with a message about batch sizes, so 1 is passed for an
  // empty array and the clearer message below is reached.
  std::vector<TensorList> batches = convertToBatches(subcubes, n == 0 ? 1 : n);
  // With no subcubes there is no batch to pass.
  if (batches.empty()) {
    throw std::invalid_argument(
        "subcubes must hold at least one subcube, got an array of 0.");
  }
  return std::move(batches.front());
}

size_t SeismicBase::inferenceRowBytes(bool use_sparsity) const {
  // The copied input row, then each computation's activations and gradients
  // (and ids, when sparse), all of which a pass allocates.
  size_t bytes = sizeof(float) * nPatches() * patchDim();
  for (const ComputationPtr& computation : _model->computationOrder()) {
    size_t dim = computation->dim();
    std::optional<uint32_t> nonzeros = computation->nonzeros(use_sparsity);
    // Only a computation that keeps fewer neurons than its dimension counts as sparse and pays for
    // ids. A dense one of 1000 neurons adds 8000 bytes a row; the same one keeping 100 adds 100 *
    // 12 = 1200.
    bool sparse = use_sparsity && nonzeros && *nonzeros < dim;
    size_t kept = sparse ? *nonzeros : dim;
    bytes += kept * (2 * sizeof(float) + (sparse ? sizeof(uint32_t) : 0));
  }
  return bytes;
}

TensorPtr SeismicBase::inChunks(
    const PatchArray& subcubes, bool use_sparsity, size_t chunk_bytes,
    const std::function<TensorPtr(const TensorList&)>& pass) {
  checkPatchArray(subcubes);
  size_t n = subcubeCount(subcubes);
  // With the default of 1 GiB and rows of 1 MiB a pass takes 1024 subcubes. The outer bound gives
  // a row larger than chunk_bytes a pass of its own, where 0 rows would never advance the loop.
  size_t rows = std::max<size_t>(
      1, chunk_bytes / std::max<size_t>(1, inferenceRowBytes(use_sparsity)));
  // When everything fits, the pass's own tensor is returned without a copy. An array without three
  // strides also goes this way, so that convertToBatches refuses it before strides[0] is read
  // below.
  if (n <= rows || subcubes.shape.size() != 3 ||
      subcubes.strides.size() != 3) {
    return pass(singleBatch(subcubes));
  }

  // Every pass has the same computations and sparsity mode, so every row
  // has the first pass's width and form.
  std::vector<float> values;
  std::vector<uint32_t> ids;
  size_t dim = 0, width = 0;
  bool sparse = false;
  forEachBatch(n, rows, [&](size_t begin, size_t end) {
    // The chunk is a view on the caller's memory: only the start and the first extent change, and
    // the strides stay valid.
    PatchArray chunk = subcubes;
    chunk.data = reinterpret_cast<const float*>(
        reinterpret_cast<const char*>(subcubes.data) +
        subcubes.strides[0] * static_cast<int64_t>(begin));
    chunk.shape[0] = end - begin;
    TensorPtr out = pass(singleBatch(chunk));
    // The first pass fixes the form that later rows must match. A tensor without a set nonzero
    // count gives width 0, so the check below refuses its first row that is not empty.
    if (begin == 0) {
      dim = out->dim();
      width = out->nonzeros().value_or(0);
      sparse = out->activeNeuronsPtr() != nullptr;
      values.reserve(n * width);
      ids.reserve(sparse ? n * width : 0);
    }
    for (size_t i = 0; i < out->batchSize(); i++) {
      const TovelVector& row = out->getVector(i);
      if (row.len != width || (row.active_neurons != nullptr) != sparse) {
        throw std::logic_error("Inference passes gave rows of another form.");
      }
      // Rows are copied out at once because the next pass may reuse the model's tensors.
      values.insert(values.end(), row.activations, row.activations + width);
      if (sparse) {
        ids.insert(ids.end(), row.active_neurons, row.active_neurons + width);
      }
    }
  });
  // The joined tensor holds n rows of width entries each, with ids only for sparse output.
  return Tensor::fromArray(sparse ? ids.data() : nullptr, values.data(), n,
                           dim, width, /* with_grad= */ false);
}

TensorPtr SeismicBase::embeddingsForPatches(const PatchArray& subcubes,
                                            bool sparse_inference,
                                            size_t chunk_bytes) {
  // The layers above the embedding (a decoder of 20,000 or more neurons)
  // would only add time.
  return inChunks(subcubes, sparse_inference, chunk_bytes,
                  [&](const TensorList& batch) {
                    return _model->forwardTo(batch, sparse_inference,
                                             _embedding);
                  });
}

bool SeismicBase::trainedOnSparsePatches() const {
  if (_model->trainSteps() == 0) {
    return false;
  }
  // A model set through setModel need not hold the patch layer.
  for (const OpPtr& op : _model->ops()) {
    if (op->name() == EmbeddingOps::kPatchEmb) {
      auto patch_emb = std::dynamic_pointer_cast<PatchEmbedding>(op);
      // The cast gives null for an op that has the name but another class, and the answer is then
      // false.
      return patch_emb && patch_emb->kernel()->sparsity() < 1.0f;
    }
  }
  return false;
}

bool SeismicBase::firstDenseCallAfterSparseTraining() {
  // The relaxed read only saves work once the flag is set. The model is examined before the flag
  // is touched, so a call made before any sparse training does not use up the one notice.
  if (_dense_call_told.load(std::memory_order_relaxed) ||
      !trainedOnSparsePatches()) {
    return false;
  }
  // The exchange decides between threads that get here together: just one sees the old false and
  // returns true.
  return !_dense_call_told.exchange(true);
}

metrics::HistoryMap SeismicBase::trainOnPatches(
    const PatchArray& subcubes, std::vector<TensorList> label_batches,
    float learning_rate, size_t batch_size, const Callbacks& callbacks,
    std::optional<uint32_t> log_interval, const DistributedCommPtr& comm,
    Trainer::InterruptCheck interrupt_check) {
  // The learning rate and all subcube values are checked before the trainer exists, so bad input
  // is refused before any weight changes.
  checkLearningRate(learning_rate);
  std::vector<TensorList> batches = convertToBatches(subcubes, batch_size);
  for (const TensorList& batch : batches) {
    checkFinite(*batch.at(0), "subcubes");
  }
  // Batches and labels are paired by position, so label_batches must have been cut with the same
  // batch_size.
  LabeledDataset data(std::move(batches), std::move(label_batches));
  Trainer trainer(_model, std::nullopt, /* gradient_update_interval= */ 1,
                  std::move(interrupt_check));
  // The trainer updates densely while a communicator takes part, and puts
  // the ops back as they were however training ends.
  return trainer.trainWithMetricNames(
      data, /* epochs= */ 1, {"loss"}, std::nullopt, {}, std::nullopt,
      /* use_sparsity_in_validation= */ false, learning_rate, callbacks,
      /* autotune_rehash_rebuild= */ false, /* verbose= */ true, log_interval,
      comm);
}

}  // namespace velmora::tovel::seismic

// cereal stores this number with the class and hands it to save and load, which currently ignore
// it.
CEREAL_CLASS_VERSION(velmora::tovel::seismic::SeismicBase, 0)
