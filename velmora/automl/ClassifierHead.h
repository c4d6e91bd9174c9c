#pragma once

// Scores every output neuron of an embedding followed by a sigmoid output
// layer for a whole batch: the hidden rows per sample in parallel, the
// output as one dense matrix product. Inference only; it reads the layers'
// live parameters.

#include <velmora/core/Tensor.h>
#include <velmora/core/ops/Embedding.h>
#include <velmora/core/ops/FullyConnected.h>

#include <memory>

namespace velmora::automl {

class ClassifierHead {
 public:
  ClassifierHead(std::shared_ptr<tovel::Embedding> embedding,
                 const std::shared_ptr<tovel::FullyConnected>& output);

  // A dense batch of sigmoid scores, one column per output neuron.
  tovel::TensorPtr predict(const tovel::TensorPtr& input) const;

 private:
  std::shared_ptr<tovel::Embedding> _embedding;
  std::shared_ptr<tovel::FullyConnected> _output;
};

}  // namespace velmora::automl
