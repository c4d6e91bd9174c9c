#pragma once

// Scores every output neuron of an embedding followed by a sigmoid output
// layer for a whole batch: the hidden rows per sample in parallel, the
// output as tiled matrix products with the sigmoid applied in cache.
// Inference only; it reads the layers' live parameters. Not for concurrent
// calls on one head.

#include <velmora/core/Tensor.h>
#include <velmora/core/ops/Embedding.h>
#include <velmora/core/ops/FullyConnected.h>

#include <memory>

namespace velmora::automl {

class ClassifierHead {
 public:
  ClassifierHead(std::shared_ptr<tovel::Embedding> embedding,
                 const std::shared_ptr<tovel::FullyConnected>& output);

  // A dense batch of sigmoid scores, one column per output neuron. The
  // previous result's memory is reused once no caller holds it.
  tovel::TensorPtr predict(const tovel::TensorPtr& input);

 private:
  std::shared_ptr<tovel::Embedding> _embedding;
  std::shared_ptr<tovel::FullyConnected> _output;
  // Fresh memory for a wide batch of scores costs more in page faults than
  // the product itself.
  tovel::TensorPtr _scores;
};

}  // namespace velmora::automl
