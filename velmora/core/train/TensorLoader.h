#pragma once

#include <velmora/core/LabeledDataset.h>

#include <cstddef>
#include <memory>
#include <optional>

namespace velmora::tovel {

// What the trainer asks of a loader that hands out tensor batches of its own
// batch size. The loaders live above training, so the trainer sees only this.
class TensorLoader {
 public:
  virtual ~TensorLoader() = default;

  // Up to max_batches batches; none when the data is exhausted.
  virtual std::optional<LabeledDataset> next(size_t max_batches) = 0;
  // Everything that remains; throws when nothing does.
  virtual LabeledDataset all() = 0;
  // Starts the data again from its beginning.
  virtual void restart() = 0;
};

using TensorLoaderPtr = std::shared_ptr<TensorLoader>;

}  // namespace velmora::tovel
