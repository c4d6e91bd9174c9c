#pragma once

#include <velmora/core/LabeledDataset.h>
#include <velmora/core/TovelVector.h>
#include <velmora/core/train/InMemoryDataset.h>

#include <cstdint>
#include <vector>

namespace velmora::tovel {

// Turns the batches of the older featurisation road into the tensors a model
// reads. Dimension j belongs to dataset (batch, vector) j.

// TensorList i holds batch i of every dataset, in dataset order. With copy
// set the batches are copied; otherwise the tensors take their vectors over
// and leave the datasets' batches empty. Batches convert in parallel; a
// failure is rethrown after the loop (the first one when several fail).
std::vector<TensorList> convertDatasets(const TovelDatasetList& datasets,
                                        const std::vector<uint32_t>& dims,
                                        bool copy);

std::vector<TensorList> convertDataset(const TovelDatasetPtr& dataset,
                                       uint32_t dim, bool copy);

// Takes the batches' vectors over.
TensorList convertBatch(std::vector<TovelBatch>&& batches,
                        const std::vector<uint32_t>& dims);

// One-sample tensors, copying the vectors.
TensorList convertVectors(const std::vector<TovelVector>& vectors,
                          const std::vector<uint32_t>& dims);

}  // namespace velmora::tovel
