/*
 * Checks the conversion of datasets, batches and vectors into tensors. Results are indexed by
 * batch first and by dataset second, with one target dimension given per dataset. The copy flag
 * decides whether the source keeps its vectors or gives them up. Mismatched counts and batches
 * that mix dense and sparse vectors must raise exact messages, which expectMessages compares.
 */
#include "core/MessageCases.h"

#include <velmora/core/train/DatasetConversion.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace velmora::tovel {
namespace {

using testing::expectMessages;

// `batches` batches of two samples; sample j of batch i holds i * 10 + j at
// id j (sparse) or as a one-element dense vector.
TovelDatasetPtr dataset(uint32_t batches, bool dense = false) {
  std::vector<TovelBatch> all;
  for (uint32_t i = 0; i < batches; i++) {
    std::vector<TovelVector> vectors;
    for (uint32_t j = 0; j < 2; j++) {
      // Each value names its place: sample 1 of batch 5 holds 51, so a swapped batch or sample
      // shows up in the comparison.
      float value = static_cast<float>(i * 10 + j);
      vectors.push_back(dense
                            ? TovelVector::makeDenseVector({value})
                            : TovelVector::singleElementSparseVector(j, value));
    }
    all.emplace_back(std::move(vectors));
  }
  return std::make_shared<TovelDataset>(std::move(all));
}

TEST(DatasetConversion, BatchesOfEveryDatasetInOrder) {
  // Datasets are rebuilt in each pass because converting without copying empties them.
  for (bool copy : {true, false}) {
    auto sparse = dataset(6);
    auto dense = dataset(6, true);
    // The dimensions pair up with the datasets: 4 for the sparse one, whose ids are 0 and 1, and 1
    // for the dense one-element vectors.
    auto lists = convertDatasets({sparse, dense}, {4, 1}, copy);
    ASSERT_EQ(lists.size(), 6u);
    for (uint32_t i = 0; i < 6; i++) {
      ASSERT_EQ(lists[i].size(), 2u);
      EXPECT_EQ(lists[i][0]->dim(), 4u);
      EXPECT_EQ(lists[i][1]->dim(), 1u);
      for (uint32_t j = 0; j < 2; j++) {
        EXPECT_EQ(lists[i][0]->getVector(j).active_neurons[0], j);
        EXPECT_EQ(lists[i][0]->getVector(j).activations[0], i * 10.0f + j);
        EXPECT_EQ(lists[i][1]->getVector(j).activations[0], i * 10.0f + j);
      }
    }
    // Taking over leaves the datasets' batches empty; copying keeps them.
    EXPECT_EQ((*sparse)[5].batchSize(), copy ? 2u : 0u);
  }
  // A single dataset still gives one list per batch, each holding one tensor.
  auto one = convertDataset(dataset(3), 2, true);
  EXPECT_EQ(one.size(), 3u);
  EXPECT_EQ(one[2].size(), 1u);
}

TEST(DatasetConversion, EmptyInputsAndMismatches) {
  // With no datasets the result is empty, and the two unused dimensions do not count as a
  // mismatch.
  EXPECT_TRUE(convertDatasets({}, {3, 4}, true).empty());

  std::vector<TovelBatch> batches;
  batches.emplace_back(
      std::vector<TovelVector>{TovelVector::makeDenseVector({1.0f, 2.0f})});
  auto vectors =
      std::vector<TovelVector>{TovelVector::makeDenseVector({1.0f}),
                               TovelVector::singleElementSparseVector(2, 3.0f)};
  // Each vector becomes a tensor of its own with one row, so a dense and a sparse vector can be
  // converted together, unlike within one batch. Id 2 fits the second dimension of 5.
  auto tensors = convertVectors(vectors, {1, 5});
  ASSERT_EQ(tensors.size(), 2u);
  EXPECT_EQ(tensors[1]->batchSize(), 1u);
  EXPECT_EQ(tensors[1]->getVector(0).active_neurons[0], 2u);

  expectMessages<std::invalid_argument>({
      {[] {
         convertDatasets({dataset(5), dataset(4)}, {2, 2}, true);
       },
       "Expected all datasets to have the same number of batches for "
       "conversion."},
      {[] {
         convertDatasets({dataset(2), dataset(2)}, {2, 2, 2}, false);
       },
       "Expected number of dimensions to match the number of datasets, but "
       "found 3 dims and 2 datasets."},
      {[&] {
         // One batch against two dimensions. The batches are captured by reference and handed over
         // by move, so they should not be used after this case.
         convertBatch(std::move(batches), {2, 2});
       },
       "Expected number of dimensions to match the number of batches."},
      {[&] { convertVectors(vectors, {1}); },
       "Expected number of dimensions to match the number of vectors."},
  });
}

TEST(DatasetConversion, AFailingBatchIsRethrownAfterTheLoop) {
  // Batch 7 mixes a dense and a sparse vector, which no tensor can hold.
  std::vector<TovelBatch> all;
  // The bad batch sits in the middle of 16, so good batches surround it and the error must still
  // reach the caller with its type and message intact.
  for (uint32_t i = 0; i < 16; i++) {
    std::vector<TovelVector> vectors;
    vectors.push_back(TovelVector::makeDenseVector({1.0f, 2.0f}));
    // Both vectors would fit dimension 2; only the difference in sparsity makes this batch fail.
    vectors.push_back(i == 7 ? TovelVector::singleElementSparseVector(1, 1.0f)
                             : TovelVector::makeDenseVector({3.0f, 4.0f}));
    all.emplace_back(std::move(vectors));
  }
  auto mixed = std::make_shared<TovelDataset>(std::move(all));
  expectMessages<std::invalid_argument>(
      {{[&] { convertDataset(mixed, 2, true); },
        "All vectors in batch must have same sparsity to convert to "
        "tensor."}});
}

}  // namespace
}  // namespace velmora::tovel
