/*
 * Regroups datasets, which are stored input by input, into one tensor list per batch, and converts
 * loose batches and vectors the same way. The shape checks run before any conversion, so a
 * mismatch in counts is reported while the batches are still untouched. The dataset form works in
 * parallel and either copies the batches or moves them into the tensors.
 */
#include <velmora/core/train/DatasetConversion.h>

#include <velmora/utils/ParallelExceptions.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace velmora::tovel {

std::vector<TensorList> convertDatasets(const TovelDatasetList& datasets,
                                        const std::vector<uint32_t>& dims,
                                        bool copy) {
  // An empty list returns before datasets.front() is called; dims is not looked at in this case.
  if (datasets.empty()) {
    return {};
  }
  if (dims.size() != datasets.size()) {
    throw std::invalid_argument(
        "Expected number of dimensions to match the number of datasets, but "
        "found " +
        std::to_string(dims.size()) + " dims and " +
        std::to_string(datasets.size()) + " datasets.");
  }
  // Null entries are refused first, as the batch counts below are read through these pointers.
  for (const auto& dataset : datasets) {
    if (!dataset) {
      throw std::invalid_argument("Expected a dataset but found None.");
    }
  }
  uint64_t num_batches = datasets.front()->numBatches();
  // The loop indexes every dataset with the unchecked operator[], so all of them must have the
  // same number of batches.
  for (const auto& dataset : datasets) {
    if (dataset->numBatches() != num_batches) {
      throw std::invalid_argument(
          "Expected all datasets to have the same number of batches for "
          "conversion.");
    }
  }

  // Sizing the result up front lets each thread append only to its own result[i], without a lock.
  // The inner loop is sequential, which keeps the tensors in dataset order.
  std::vector<TensorList> result(num_batches);
  ParallelExceptions errors;
#pragma omp parallel for schedule(static)
  for (uint64_t i = 0; i < num_batches; i++) {
    for (size_t j = 0; j < datasets.size(); j++) {
      // An exception must not escape an OpenMP loop body, so each conversion runs through the
      // collector. Its number is its place in sequential order: with 3 datasets, batch 2 of
      // dataset 1 is number 7.
      errors.run(i * datasets.size() + j, [&] {
        TovelBatch& batch = (*datasets[j])[i];
        result[i].push_back(copy
                                ? Tensor::copyBatch(batch, dims[j])
                                : Tensor::fromBatch(std::move(batch), dims[j]));
      });
    }
  }
  // This has to come before the return, since a failed conversion leaves its TensorList short.
  errors.rethrow();
  return result;
}

std::vector<TensorList> convertDataset(const TovelDatasetPtr& dataset,
                                       uint32_t dim, bool copy) {
  // With a single dataset, every returned TensorList holds exactly one tensor.
  return convertDatasets({dataset}, {dim}, copy);
}

TensorList convertBatch(std::vector<TovelBatch>&& batches,
                        const std::vector<uint32_t>& dims) {
  // Checked before the first move, so a refused call leaves the caller's batches intact.
  if (dims.size() != batches.size()) {
    throw std::invalid_argument(
        "Expected number of dimensions to match the number of batches.");
  }
  TensorList tensors;
  tensors.reserve(batches.size());
  for (size_t j = 0; j < batches.size(); j++) {
    tensors.push_back(Tensor::fromBatch(std::move(batches[j]), dims[j]));
  }
  return tensors;
}

TensorList convertVectors(const std::vector<TovelVector>& vectors,
                          const std::vector<uint32_t>& dims) {
  if (dims.size() != vectors.size()) {
    throw std::invalid_argument(
        "Expected number of dimensions to match the number of vectors.");
  }
  TensorList tensors;
  tensors.reserve(vectors.size());
  for (size_t j = 0; j < vectors.size(); j++) {
    tensors.push_back(Tensor::fromVector(vectors[j], dims[j]));
  }
  return tensors;
}

}  // namespace velmora::tovel
