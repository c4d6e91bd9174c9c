#pragma once

#include <velmora/core/train/InMemoryDataset.h>
#include <velmora/dataset/DataSource.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

namespace velmora::dataset {

// (data, labels) of every SVM line of the source, in source order; the
// source is read to its end and not restarted.
std::pair<TovelDatasetPtr, TovelDatasetPtr> loadTovelSvmDataset(
    const DataSourcePtr& data_source, size_t batch_size,
    bool softmax_for_multiclass);

std::pair<TovelDatasetPtr, TovelDatasetPtr> loadTovelSvmDataset(
    const std::string& filename, uint32_t batch_size,
    bool softmax_for_multiclass);

// (dense numerical features, categorical features, labels) of every
// click-through line of the file, in file order.
std::tuple<TovelDatasetPtr, TovelDatasetPtr, TovelDatasetPtr>
loadClickThroughDataset(const std::string& filename, uint32_t batch_size,
                        uint32_t num_numerical, uint32_t num_categorical,
                        char delimiter);

}  // namespace velmora::dataset
