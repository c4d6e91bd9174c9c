#pragma once

#include <velmora/core/Tensor.h>

#include <utility>
#include <vector>

namespace velmora::tovel {

// The tensors of one batch, one per model input (or label), in model order.
using TensorList = std::vector<TensorPtr>;

// The inputs and the labels of every batch of an in-memory dataset, as two
// equally long lists.
using LabeledDataset =
    std::pair<std::vector<TensorList>, std::vector<TensorList>>;

}  // namespace velmora::tovel
