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
// a seed. Without shuffling rows keep the chunks they came in, which move
// out whole when a pop takes all of one.
class VectorBuffer {
 public:
  VectorBuffer(bool shuffle, uint32_t seed, size_t num_datasets);

  void insert(std::vector<TovelVector>&& vectors);
  void insert(const std::vector<TovelVector>& vectors) {
    insert(std::vector<TovelVector>(vectors));
  }
  // insert for each row of the batches (one per dataset), in row order;
  // takes the batches' vectors.
  void insertRows(std::vector<TovelBatch>& batches);
  std::optional<std::vector<TovelVector>> pop();
  // Up to `rows` rows onto the end of each dataset's vectors.
  void popInto(size_t rows, std::vector<std::vector<TovelVector>>& vectors);
  size_t size() const { return _size; }

 private:
  void swapLastWithRandom();

  bool _shuffle;
  Mt19937 _generator;
  size_t _num_datasets;
  size_t _size = 0;
  // With shuffling: each dataset's rows.
  std::vector<std::deque<TovelVector>> _buffers;
  // Without: the chunks in order, each one vector per dataset, and the rows
  // already taken from the first.
  std::deque<std::vector<std::vector<TovelVector>>> _chunks;
  size_t _taken = 0;
};

}  // namespace velmora::dataset
