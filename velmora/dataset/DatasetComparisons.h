#pragma once

// Checks of a dataset's activations against a dense matrix or another
// dataset, for tests. Active neuron ids are never read; values compare with
// float equality. Nothing is read past the matrix or the second dataset: a
// shortfall there counts as a difference.

#include <velmora/core/train/InMemoryDataset.h>

#include <vector>

namespace velmora::dataset {

using DenseMatrix = std::vector<std::vector<float>>;

// Vector j of batch i against matrix row i * (first batch size) + j, over the
// vector's length; extra rows and extra row elements are not looked at.
bool denseTovelDatasetMatchesDenseMatrix(const InMemoryDataset& dataset,
                                         const DenseMatrix& matrix);

// Whether the vectors' first activations and the rows' first elements form
// the same multiset. A vector of length 0 makes the answer false.
bool denseTovelDatasetIsPermutationOfDenseMatrix(const InMemoryDataset& dataset,
                                                 const DenseMatrix& matrix);

// Whether dataset2 holds dataset1's values at dataset1's positions; what
// dataset2 holds beyond them is not looked at.
bool denseTovelDatasetsAreEqual(const InMemoryDataset& dataset1,
                                const InMemoryDataset& dataset2);

}  // namespace velmora::dataset
