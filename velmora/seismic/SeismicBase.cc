#include <velmora/seismic/SeismicBase.h>

#include <velmora/core/train/Trainer.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace velmora::tovel::seismic {

namespace {

constexpr const char* kShapeMessage =
    "Expected 3D numpy array of shape (n_subcubes, n_patches, patch_size).";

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

}  // namespace

size_t subcubeCount(const PatchArray& subcubes) {
  if (subcubes.shape.empty()) {
    throw std::invalid_argument(kShapeMessage);
  }
  return subcubes.shape[0];
}

void checkBatchSize(size_t batch_size) {
  if (batch_size == 0) {
    throw std::invalid_argument("The batch size must be at least 1.");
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

void SeismicBase::replaceModel(ModelPtr model, size_t from_end) {
  if (!model) {
    throw std::invalid_argument("Expected a model, got none.");
  }
  ComputationList order = model->computationOrder();
  // Bounds-checked: too short an order is out_of_range.
  ComputationPtr candidate =
      order.at(order.size() >= from_end ? order.size() - from_end
                                        : order.size());
  if (_embedding && _embedding->dim() != candidate->dim()) {
    throw std::runtime_error(
        "Cannot set a model with embedding dimension " +
        std::to_string(candidate->dim()) +
        " in place of a model with embedding dimension " +
        std::to_string(_embedding->dim()));
  }
  _model = std::move(model);
  _embedding = std::move(candidate);
}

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
    n *= _max_pool ? axis(_patch_shape, i) / axis(*_max_pool, i)
                   : axis(_patch_shape, i);
  }
  return n;
}

std::vector<TensorList> SeismicBase::convertToBatches(
    const PatchArray& subcubes, size_t batch_size) const {
  size_t patch_dim = patchDim();
  size_t n_patches = nPatches();
  if (subcubes.shape.size() != 3 || subcubes.shape[1] != n_patches ||
      subcubes.shape[2] != patch_dim) {
    throw std::invalid_argument(kShapeMessage);
  }
  auto row_bytes = static_cast<int64_t>(sizeof(float) * patch_dim);
  if (subcubes.strides.size() != 3 ||
      subcubes.strides[2] != static_cast<int64_t>(sizeof(float)) ||
      subcubes.strides[1] != row_bytes) {
    throw std::invalid_argument("Expected array to be c_style and contiguous.");
  }
  checkBatchSize(batch_size);

  size_t n = subcubes.shape[0];
  size_t dim = n_patches * patch_dim;
  int64_t stride = subcubes.strides[0];
  bool packed = stride == static_cast<int64_t>(sizeof(float) * dim);
  const char* base = reinterpret_cast<const char*>(subcubes.data);

  std::vector<TensorList> batches;
  std::vector<float> gathered;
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
  size_t n = subcubeCount(subcubes);
  // With no subcubes there is no first batch.
  return convertToBatches(subcubes, n == 0 ? 1 : n).at(0);
}

TensorPtr SeismicBase::embeddingsForPatches(const PatchArray& subcubes,
                                            bool sparse_inference) {
  _model->forward(singleBatch(subcubes), sparse_inference);
  return _embedding->tensor();
}

metrics::HistoryMap SeismicBase::trainOnPatches(
    const PatchArray& subcubes, std::vector<TensorList> label_batches,
    float learning_rate, size_t batch_size, const Callbacks& callbacks,
    std::optional<uint32_t> log_interval, const DistributedCommPtr& comm,
    Trainer::InterruptCheck interrupt_check) {
  LabeledDataset data(convertToBatches(subcubes, batch_size),
                      std::move(label_batches));
  Trainer trainer(_model, std::nullopt, /* gradient_update_interval= */ 1,
                  std::move(interrupt_check));
  if (comm) {
    _model->disableSparseParameterUpdates();
  }
  metrics::HistoryMap history = trainer.trainWithMetricNames(
      data, /* epochs= */ 1, {"loss"}, std::nullopt, {}, std::nullopt,
      /* use_sparsity_in_validation= */ false, learning_rate, callbacks,
      /* autotune_rehash_rebuild= */ false, /* verbose= */ true, log_interval,
      comm);
  if (comm) {
    _model->enableSparseParameterUpdates();
  }
  return history;
}

}  // namespace velmora::tovel::seismic
