/*
 * Compares datasets by activation values, either position by position or as a multiset of first
 * values. The two positional checks walk the batches of their first argument and leave each vector
 * to prefixEquals, skipping vectors of length 0. The permutation check counts first values on both
 * sides instead.
 */
#include <velmora/dataset/DatasetComparisons.h>

#include <cstdint>
#include <stdexcept>
#include <unordered_map>

namespace velmora::dataset {

namespace {

// The first len values of the vector equal the first len of `values`.
bool prefixEquals(const TovelVector& vector, const float* values,
                  uint64_t available) {
  // Has to come before the loop, which would otherwise read past the end of values.
  if (available < vector.len) {
    return false;
  }
  for (uint32_t k = 0; k < vector.len; k++) {
    // A NaN equals nothing, itself included, so a vector holding one never matches.
    if (!(vector.activations[k] == values[k])) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool denseTovelDatasetMatchesDenseMatrix(const InMemoryDataset& dataset,
                                         const DenseMatrix& matrix) {
  uint64_t stride = dataset.get(0).batchSize();
  for (uint64_t i = 0; i < dataset.numBatches(); i++) {
    const auto& batch = dataset[i];
    for (uint64_t j = 0; j < batch.batchSize(); j++) {
      const auto& vector = batch[j];
      if (vector.len == 0) {
        continue;
      }
      // With a first batch of 4 vectors, vector 1 of batch 2 maps to row 2 * 4 + 1 = 9. This
      // numbers the rows without gaps only if all batches before the last have the first one's
      // size.
      uint64_t row = i * stride + j;
      if (row >= matrix.size() ||
          !prefixEquals(vector, matrix[row].data(), matrix[row].size())) {
        return false;
      }
    }
  }
  return true;
}

bool denseTovelDatasetIsPermutationOfDenseMatrix(const InMemoryDataset& dataset,
                                                 const DenseMatrix& matrix) {
  if (matrix.size() != dataset.len()) {
    return false;
  }
  std::unordered_map<float, uint32_t> matrix_counts;
  for (const auto& row : matrix) {
    if (row.empty()) {
      throw std::invalid_argument("matrix rows must not be empty.");
    }
    matrix_counts[row.front()]++;
  }
  std::unordered_map<float, uint32_t> dataset_counts;
  for (const auto& batch : dataset) {
    for (const auto& vector : batch) {
      if (vector.len == 0) {
        return false;
      }
      dataset_counts[vector.activations[0]]++;
    }
  }
  // One direction is enough because the totals were found equal above. First values 1, 1, 2
  // against 1, 2, 2 fail since the counts of 1 differ.
  for (const auto& [value, count] : dataset_counts) {
    auto found = matrix_counts.find(value);
    if (found == matrix_counts.end() || found->second != count) {
      return false;
    }
  }
  return true;
}

bool denseTovelDatasetsAreEqual(const InMemoryDataset& dataset1,
                                const InMemoryDataset& dataset2) {
  for (uint64_t i = 0; i < dataset1.numBatches(); i++) {
    const auto& batch = dataset1[i];
    for (uint64_t j = 0; j < batch.batchSize(); j++) {
      const auto& vector = batch[j];
      if (vector.len == 0) {
        continue;
      }
      if (i >= dataset2.numBatches() || j >= dataset2[i].batchSize()) {
        return false;
      }
      const auto& other = dataset2[i][j];
      // The length test makes the order of arguments matter: a vector of 2 values matches one of 3
      // that begins with them, but not the reverse.
      if (!prefixEquals(vector, other.activations, other.len)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace velmora::dataset
