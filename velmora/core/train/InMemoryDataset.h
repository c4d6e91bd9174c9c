#pragma once

#include <velmora/core/TovelVector.h>

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace velmora::dataset {

// A dataset of ready batches of one input, held in memory: at least one batch,
// every batch but the last of the same size, the last one no larger and not
// empty. Deliberately without virtual functions, so a dataset handed out
// through this type is always seen as this type.
class InMemoryDataset {
 public:
  // Takes the batches over and checks the shape described above.
  explicit InMemoryDataset(std::vector<TovelBatch>&& batches);

  // The batch at an index; std::out_of_range past the end.
  TovelBatch& get(uint64_t i);
  const TovelBatch& get(uint64_t i) const;

  // Unchecked access for loops that stay below numBatches().
  TovelBatch& operator[](uint64_t i) { return _batches[i]; }
  const TovelBatch& operator[](uint64_t i) const { return _batches[i]; }

  uint64_t numBatches() const { return _batches.size(); }
  // The total number of vectors over all batches.
  uint64_t len() const { return _len; }
  // The size of the first batch (every batch but the last has it).
  uint64_t batchSize() const { return _batch_size; }

  std::vector<TovelBatch>::iterator begin() { return _batches.begin(); }
  std::vector<TovelBatch>::iterator end() { return _batches.end(); }
  std::vector<TovelBatch>::const_iterator begin() const {
    return _batches.begin();
  }
  std::vector<TovelBatch>::const_iterator end() const { return _batches.end(); }

  // Refuses a dataset whose batches a tensor conversion took over: its file
  // would not load back.
  void save(const std::string& path) const;
  // Reads a saved dataset through the constructor's checks and refuses a
  // stored length or batch size that disagrees with the stored batches.
  static std::shared_ptr<InMemoryDataset> load(const std::string& path);

  // The same bytes as a file, on a stream (pickling).
  void saveStream(std::ostream& output) const;
  static std::shared_ptr<InMemoryDataset> loadStream(std::istream& input);

 private:
  // Refuses an index past the last batch, naming it and the count.
  void checkBatchIndex(uint64_t i) const;

  std::vector<TovelBatch> _batches;
  uint64_t _len = 0;
  uint64_t _batch_size = 0;
};

using InMemoryDatasetPtr = std::shared_ptr<InMemoryDataset>;

}  // namespace velmora::dataset

namespace velmora {

// The name the rest of the library and Python use for an in-memory dataset.
using TovelDataset = dataset::InMemoryDataset;
using TovelDatasetPtr = std::shared_ptr<TovelDataset>;
using TovelDatasetList = std::vector<TovelDatasetPtr>;

}  // namespace velmora
