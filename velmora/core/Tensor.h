#pragma once

#include <velmora/core/TovelVector.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace velmora::tovel {

class Tensor;
using TensorPtr = std::shared_ptr<Tensor>;

// One batch at one point of a model graph: one vector per sample, normally
// views into three contiguous arrays the tensor owns. Tensors are never copied
// or moved once built (their vectors point into their own storage), so they
// only exist behind shared pointers made by the factories below.
class Tensor {
 public:
  // Allocated with gradients; sparse when nonzeros < dim.
  static TensorPtr make(size_t batch_size, size_t dim, size_t nonzeros);
  static TensorPtr dense(size_t batch_size, size_t dim);
  // As make, over the arrays of `previous` when nothing else holds it and
  // they are large enough, but not so large that most of them would lie
  // idle. Reused arrays keep the values they hold, as a tensor kept for the
  // next batch of the same size does; fresh ones are zeroed.
  static TensorPtr makeReusing(TensorPtr previous, size_t batch_size,
                               size_t dim, size_t nonzeros);
  // Activations only, for results that are never trained through.
  static TensorPtr denseWithoutGradients(size_t batch_size, size_t dim);

  // Copies batch_size * nonzeros values (and ids, for a sparse tensor).
  static TensorPtr fromArray(const uint32_t* indices, const float* values,
                             size_t batch_size, size_t dim, size_t nonzeros,
                             bool with_grad);

  // Takes over the ids and values and cuts them into rows of these lengths.
  static TensorPtr sparseFromRows(std::vector<uint32_t>&& indices,
                                  std::vector<float>&& values,
                                  const std::vector<size_t>& row_lengths,
                                  size_t dim);

  static TensorPtr copyBatch(const TovelBatch& batch, size_t dim);
  static TensorPtr fromBatch(TovelBatch&& batch, size_t dim);
  static TensorPtr fromVector(const TovelVector& vector, size_t dim);

  // Each vector of `whole` cut into `count` equal chunks, chunk i of vector
  // r at row r * count + i: views into whole's arrays, valid while whole
  // keeps them. Null when a vector or the dim does not split evenly.
  static TensorPtr chunkViews(Tensor& whole, size_t count);

  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;
  Tensor(Tensor&&) = delete;
  Tensor& operator=(Tensor&&) = delete;

  size_t dim() const { return _dim; }
  std::optional<size_t> nonzeros() const { return _nonzeros; }
  size_t batchSize() const { return _vectors.size(); }

  // Not range checked: i must be below batchSize().
  TovelVector& getVector(size_t i) { return _vectors[i]; }
  const TovelVector& getVector(size_t i) const { return _vectors[i]; }

  const uint32_t* activeNeuronsPtr() const {
    return _active_neurons.empty() ? nullptr : _active_neurons.data();
  }
  const float* activationsPtr() const {
    return _activations.empty() ? nullptr : _activations.data();
  }
  const float* gradientsPtr() const {
    return _gradients.empty() ? nullptr : _gradients.data();
  }

  // Whether row i's activations (only its active values, for a sparse row)
  // hold no NaN or infinity; i must be below batchSize().
  bool rowFinite(size_t i) const;
  // The same for every row.
  bool finite() const;

  // Row i holds sample i's top k (id, value) pairs in descending order,
  // right-aligned; missing places stay 0 and 0.0.
  std::pair<std::vector<uint32_t>, std::vector<float>> topKIndexValuePair(
      uint32_t k) const;

 private:
  Tensor() = default;
  Tensor(size_t batch_size, size_t dim, size_t nonzeros, bool with_grad,
         Tensor* reuse = nullptr);

  static void checkBatch(const TovelBatch& batch, size_t dim);

  size_t _dim = 0;
  std::optional<size_t> _nonzeros;
  std::vector<TovelVector> _vectors;
  std::vector<uint32_t> _active_neurons;
  std::vector<float> _activations;
  std::vector<float> _gradients;
};

}  // namespace velmora::tovel
