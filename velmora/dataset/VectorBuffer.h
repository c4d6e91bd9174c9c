#pragma once

#include <velmora/core/TovelVector.h>
#include <velmora/utils/Random.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace velmora::dataset {

// Rows of vectors (one per dataset) waiting to be handed out; with shuffling
// every inserted row swaps with a random position, so the order repeats for
// a seed.
class VectorBuffer {
 public:
  VectorBuffer(bool shuffle, uint32_t seed, size_t num_datasets);

  void insert(std::vector<TovelVector>&& vectors);
  void insert(const std::vector<TovelVector>& vectors) {
    insert(std::vector<TovelVector>(vectors));
  }
  // insert for each row of the batches (one per dataset), in row order.
  void insertRows(std::vector<TovelBatch>& batches);
  std::optional<std::vector<TovelVector>> pop();
  // pop onto the end of each dataset's vectors; false when empty.
  bool popInto(std::vector<std::vector<TovelVector>>& vectors);
  size_t size() const { return _buffers.front().size(); }

 private:
  void swapLastWithRandom();

  bool _shuffle;
  Mt19937 _generator;
  std::vector<std::deque<TovelVector>> _buffers;
};

}  // namespace velmora::dataset
