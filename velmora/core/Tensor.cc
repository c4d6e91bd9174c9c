/*
 * Builds batches of rows whose ids, activations and gradients lie in flat arrays, with one
 * TovelVector per row pointing into them. The constructors of equal-length rows, the list and
 * batch conversions and the chunk views all end in this form, except fromBatch, which keeps the
 * separate storage of the vectors it takes over. Since rows hold raw pointers, an array must have
 * its final size before rows are made and must not grow afterwards. Input from outside is checked
 * for ids below the dimension, because ops index their parameters by them.
 */
#include <velmora/core/Tensor.h>

#include <velmora/utils/HugePages.h>
#include <velmora/utils/RowArithmetic.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace velmora::tovel {

namespace {

// Fresh arrays from this size on are faulted in as huge pages by the whole
// team: one 4 KiB fault per page costs more than a forward pass over a wide
// output layer on some machines.
constexpr size_t kHugePageBytes = size_t{1} << 22;

// Takes `from` over when it holds at least `total` values and at most 64
// times as many (an evaluation batch between training batches, not single
// predictions after training); else a zeroed array. A taken array keeps its length, so
// that a smaller batch in between leaves it whole for the next large one.
template <typename T>
void takeOrAssign(std::vector<T>& to, std::vector<T>* from, size_t total) {
  // The division keeps the test free of overflow. An array of 6400 values serves a total of 100,
  // since 6400 / 64 = 100, but not 99. A total of 0 never takes an array.
  if (from != nullptr && total > 0 && from->size() >= total &&
      from->size() / 64 <= total) {
    // The old contents come along uncleared, so a reused tensor starts with stale values where a
    // fresh one has zeros. The storage keeps its address, so rows of the old tensor would now
    // point into arrays it no longer owns.
    to = std::move(*from);
  } else if (total * sizeof(T) >= kHugePageBytes) {
    assignZerosOnHugePages(to, total);
  } else {
    to.assign(total, T{0});
  }
}

}  // namespace

Tensor::Tensor(size_t batch_size, size_t dim, size_t nonzeros, bool with_grad,
               Tensor* reuse)
    : _dim(dim), _nonzeros(nonzeros) {
  // This also refuses a dense tensor of dimension 0, whose nonzeros equal its dimension.
  if (nonzeros == 0) {
    throw std::invalid_argument("Cannot allocate tensor with 0 nonzeros.");
  }
  // Ids are stored only for sparse rows; in a dense row the position is the id, and the id pointer
  // is null.
  bool sparse = nonzeros < dim;
  size_t total = batch_size * nonzeros;
  if (sparse) {
    takeOrAssign(_active_neurons, reuse ? &reuse->_active_neurons : nullptr,
                 total);
  }
  takeOrAssign(_activations, reuse ? &reuse->_activations : nullptr, total);
  if (with_grad) {
    takeOrAssign(_gradients, reuse ? &reuse->_gradients : nullptr, total);
  }
  _vectors.reserve(batch_size);
  for (size_t i = 0; i < batch_size; i++) {
    size_t offset = i * nonzeros;
    // Row i starts at i * nonzeros, so with 3 nonzeros row 2 starts at 6. The row count comes from
    // batch_size, because a reused array may be longer than this batch needs.
    _vectors.emplace_back(sparse ? _active_neurons.data() + offset : nullptr,
                          _activations.data() + offset,
                          with_grad ? _gradients.data() + offset : nullptr,
                          static_cast<uint32_t>(nonzeros));
  }
}

TensorPtr Tensor::make(size_t batch_size, size_t dim, size_t nonzeros) {
  return TensorPtr(
      new Tensor(batch_size, dim, nonzeros, /* with_grad= */ true));
}

// Reuse needs the caller to move its pointer in: a copy kept outside makes the count at least 2,
// and fresh arrays are allocated instead. `previous` is released on return, after its arrays have
// been taken.
TensorPtr Tensor::makeReusing(TensorPtr previous, size_t batch_size, size_t dim,
                              size_t nonzeros) {
  // Held elsewhere, its vectors may still be read: they must stay valid.
  Tensor* reuse =
      previous && previous.use_count() == 1 ? previous.get() : nullptr;
  return TensorPtr(
      new Tensor(batch_size, dim, nonzeros, /* with_grad= */ true, reuse));
}

TensorPtr Tensor::dense(size_t batch_size, size_t dim) {
  return make(batch_size, dim, dim);
}

TensorPtr Tensor::denseWithoutGradients(size_t batch_size, size_t dim) {
  return TensorPtr(new Tensor(batch_size, dim, dim, /* with_grad= */ false));
}

TensorPtr Tensor::fromArray(const uint32_t* indices, const float* values,
                            size_t batch_size, size_t dim, size_t nonzeros,
                            bool with_grad) {
  // Owned by a TensorPtr from the start, so the exceptions below free it.
  TensorPtr tensor(new Tensor(batch_size, dim, nonzeros, with_grad));
  // Must follow the constructor's rule, because _active_neurons is allocated only in the sparse
  // case and is written below.
  bool sparse = nonzeros < dim;
  if (indices == nullptr && sparse) {
    throw std::invalid_argument(
        "Must specify tensor indices if nonzeros is less than the last "
        "dimension.");
  }
  if (indices != nullptr && !sparse) {
    throw std::invalid_argument("Cannot specify indices for a dense tensor.");
  }
  size_t total = batch_size * nonzeros;
  if (sparse) {
    for (size_t i = 0; i < total; i++) {
      if (indices[i] >= dim) {
        throw std::invalid_argument(
            "Invalid index " + std::to_string(indices[i]) +
            " for tensor with dimension " + std::to_string(dim) + ".");
      }
      tensor->_active_neurons[i] = indices[i];
    }
  }
  // Copies exactly `total` values; the caller's arrays can be freed once this returns.
  std::copy(values, values + total, tensor->_activations.begin());
  return tensor;
}

TensorPtr Tensor::sparseFromRows(std::vector<uint32_t>&& indices,
                                 std::vector<float>&& values,
                                 const std::vector<size_t>& row_lengths,
                                 size_t dim) {
  // The rows become views into these lists, and ops index their parameters
  // by these ids, so both must fit before anything is taken over.
  size_t total = 0;
  for (size_t len : row_lengths) {
    total += len;
  }
  // Summing first makes sure that no row view can reach past the end of either list.
  if (total != indices.size() || total != values.size()) {
    throw std::invalid_argument(
        "Expected the row lengths to add up to the number of indices and "
        "values, but found " +
        std::to_string(total) + " for " + std::to_string(indices.size()) +
        " indices and " + std::to_string(values.size()) + " values.");
  }
  for (uint32_t id : indices) {
    if (id >= dim) {
      throw std::invalid_argument("Found sparse index " + std::to_string(id) +
                                  " that exceeded dimension " +
                                  std::to_string(dim) + ".");
    }
  }
  TensorPtr tensor(new Tensor());
  // _nonzeros is not set here, since the rows may differ in length.
  tensor->_dim = dim;
  tensor->_active_neurons = std::move(indices);
  tensor->_activations = std::move(values);
  tensor->_vectors.reserve(row_lengths.size());
  size_t offset = 0;
  for (size_t len : row_lengths) {
    // Pointers are taken from the tensor's own arrays after the moves. Lengths 2, 0 and 3 give
    // offsets 0, 2 and 2, so an empty row becomes a view of length 0.
    tensor->_vectors.emplace_back(tensor->_active_neurons.data() + offset,
                                  tensor->_activations.data() + offset, nullptr,
                                  static_cast<uint32_t>(len));
    offset += len;
  }
  return tensor;
}

void Tensor::checkBatch(const TovelBatch& batch, size_t dim) {
  if (batch.batchSize() == 0) {
    throw std::invalid_argument("Cannot convert empty batch to tensor.");
  }
  // The first vector sets the kind for the whole batch; reading it relies on the empty check
  // above.
  bool dense = batch[0].isDense();
  for (const auto& vec : batch) {
    if (vec.isDense() != dense) {
      throw std::invalid_argument(
          "All vectors in batch must have same sparsity to convert to tensor.");
    }
    if (vec.hasGradients()) {
      throw std::invalid_argument(
          "Cannot convert vector with gradients to tensor.");
    }
    if (dense) {
      // Sparse vectors may differ in length, but a dense one must cover the whole dimension
      // because its positions serve as ids.
      if (vec.len != dim) {
        throw std::invalid_argument(
            "All dense vectors must have the same length to convert to "
            "tensor.");
      }
    } else {
      for (uint32_t i = 0; i < vec.len; i++) {
        if (vec.active_neurons[i] >= dim) {
          throw std::invalid_argument(
              "Found sparse index " + std::to_string(vec.active_neurons[i]) +
              " that exceeded dimension " + std::to_string(dim) + ".");
        }
      }
    }
  }
}

// Packs the batch into contiguous arrays and leaves the source untouched. Filling and pointing are
// separate passes, so no row pointer is taken while an array can still grow.
TensorPtr Tensor::copyBatch(const TovelBatch& batch, size_t dim) {
  checkBatch(batch, dim);
  TensorPtr tensor(new Tensor());
  tensor->_dim = dim;
  bool dense = batch[0].isDense();
  size_t total = 0;
  for (const auto& vec : batch) {
    total += vec.len;
  }
  if (!dense) {
    tensor->_active_neurons.reserve(total);
  }
  tensor->_activations.reserve(total);
  for (const auto& vec : batch) {
    if (!dense) {
      tensor->_active_neurons.insert(tensor->_active_neurons.end(),
                                     vec.active_neurons,
                                     vec.active_neurons + vec.len);
    }
    tensor->_activations.insert(tensor->_activations.end(), vec.activations,
                                vec.activations + vec.len);
  }
  tensor->_vectors.reserve(batch.batchSize());
  size_t offset = 0;
  for (const auto& vec : batch) {
    tensor->_vectors.emplace_back(
        dense ? nullptr : tensor->_active_neurons.data() + offset,
        tensor->_activations.data() + offset, nullptr, vec.len);
    offset += vec.len;
  }
  return tensor;
}

TensorPtr Tensor::fromBatch(TovelBatch&& batch, size_t dim) {
  // Runs before anything is moved, so a refused batch stays as the caller passed it.
  checkBatch(batch, dim);
  TensorPtr tensor(new Tensor());
  tensor->_dim = dim;
  tensor->_vectors = std::move(batch.vectors());
  // A moved-from vector has no promised contents; clearing it leaves the batch definitely empty.
  batch.vectors().clear();
  for (auto& vec : tensor->_vectors) {
    // The tensor must not depend on storage someone else may free.
    if (!vec.owns_data) {
      vec = vec.copy();
    }
  }
  return tensor;
}

TensorPtr Tensor::fromVector(const TovelVector& vector, size_t dim) {
  std::vector<TovelVector> vectors;
  // Works on a copy, so the caller's vector is not consumed by fromBatch.
  vectors.push_back(vector.copy());
  return fromBatch(TovelBatch(std::move(vectors)), dim);
}

// Splits every row into `count` equal parts, in row order: 2 rows of 12 with count 3 give 6 rows
// of 4, the first three from row 0. Nothing stored here keeps `whole` alive, so the caller must do
// so while the chunks are in use. An uneven split returns null instead of throwing, so the result
// must be tested.
TensorPtr Tensor::chunkViews(Tensor& whole, size_t count) {
  if (count == 0 || whole._dim % count != 0) {
    return nullptr;
  }
  // Row lengths are checked apart from the dimension, since a sparse row can be shorter than it.
  for (const TovelVector& vec : whole._vectors) {
    if (vec.len % count != 0) {
      return nullptr;
    }
  }
  TensorPtr tensor(new Tensor());
  tensor->_dim = whole._dim / count;
  if (whole._nonzeros) {
    tensor->_nonzeros = *whole._nonzeros / count;
  }
  tensor->_vectors.reserve(whole._vectors.size() * count);
  for (const TovelVector& vec : whole._vectors) {
    const size_t chunk = vec.len / count;
    for (size_t i = 0; i < count; i++) {
      tensor->_vectors.push_back(vec.viewChunk(i, chunk));
    }
  }
  return tensor;
}

// Looks at the activations only; gradients are not examined.
bool Tensor::rowFinite(size_t i) const {
  const TovelVector& row = _vectors[i];
  return allFinite(row.activations, row.len);
}

bool Tensor::finite() const {
  for (size_t i = 0; i < _vectors.size(); i++) {
    if (!rowFinite(i)) {
      return false;
    }
  }
  // A tensor without rows also counts as finite.
  return true;
}

// Returns two flat arrays with k slots per row, so row i occupies slots i * k up to (i + 1) * k -
// 1.
std::pair<std::vector<uint32_t>, std::vector<float>> Tensor::topKIndexValuePair(
    uint32_t k) const {
  size_t total = batchSize() * k;
  std::vector<uint32_t> ids(total, 0);
  std::vector<float> values(total, 0.0f);
  for (size_t i = 0; i < batchSize(); i++) {
    auto queue = _vectors[i].topKNeurons(k);
    // Each row is filled from its last slot backwards, so the queue's first pop lands last. For k
    // = 3, row 1 starts at 6 and writes slots 5, 4 and 3. With only two entries, slot 3 keeps id 0
    // and value 0. More than k entries would run into the row before, so the queue must not hold
    // more.
    size_t pos = (i + 1) * k;
    while (!queue.empty()) {
      pos--;
      ids[pos] = queue.top().second;
      values[pos] = queue.top().first;
      queue.pop();
    }
  }
  return {std::move(ids), std::move(values)};
}

}  // namespace velmora::tovel
