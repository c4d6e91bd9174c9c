#pragma once

#include <velmora/core/train/InMemoryDataset.h>

#include <cstddef>
#include <memory>
#include <optional>

namespace velmora::tovel {

// What the trainer asks of a loader that featurises data in chunks. The
// loaders themselves live above training, so the trainer sees only this.
class BatchLoader {
 public:
  virtual ~BatchLoader() = default;

  // Up to num_batches batches of batch_size vectors, one dataset per
  // featurizer output; none when the source is exhausted.
  virtual std::optional<TovelDatasetList> loadSome(size_t batch_size,
                                                   size_t num_batches,
                                                   bool verbose) = 0;
  // Starts the data again from its beginning.
  virtual void restart() = 0;
};

using BatchLoaderPtr = std::shared_ptr<BatchLoader>;

}  // namespace velmora::tovel
