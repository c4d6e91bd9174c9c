/*
 * Holds batches in memory under a fixed shape rule and writes them to and reads them from a binary
 * stream. The stream carries the batch count, the batches, then the total length and batch size.
 * Loading rebuilds the dataset through the ordinary constructor, so stored data meets the same
 * rule as data built in memory. The path versions wrap the stream versions, so both use one
 * format.
 */
#include <velmora/core/train/InMemoryDataset.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/utils/FileHelpers.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace velmora::dataset {

namespace {

// Every stored batch takes at least its 8-byte count and every vector at
// least its length and two flag bytes, so no count may promise more than the
// stream still holds.
constexpr uint64_t kMinBatchBytes = 8;
constexpr uint64_t kMinVectorBytes = 6;

}  // namespace

InMemoryDataset::InMemoryDataset(std::vector<TovelBatch>&& batches)
    : _batches(std::move(batches)) {
  if (_batches.empty()) {
    throw std::invalid_argument(
        "Must pass in at least one batch to the dataset constructor but "
        "found 0.");
  }
  uint64_t first = _batches.front().batchSize();
  if (first == 0) {
    throw std::invalid_argument(
        "The first batch was found to have an invalid length of 0.");
  }
  // Compares only the batches between the first and the last. Writing the bound as i + 1 < size
  // avoids subtracting from an unsigned size, and with one or two batches the loop does not run.
  for (size_t i = 1; i + 1 < _batches.size(); i++) {
    if (_batches[i].batchSize() != first) {
      throw std::invalid_argument(
          "All batches but the last batch must have the same size.");
    }
  }
  // With a single batch, first and last are the same batch and the checks below hold trivially.
  uint64_t last = _batches.back().batchSize();
  if (last > first) {
    throw std::invalid_argument(
        "The last batch in the dataset is larger than the others, when it "
        "should be equal to or smaller than them in length.");
  }
  if (last == 0) {
    throw std::invalid_argument(
        "The last batch was found to have an invalid length of 0.");
  }
  _batch_size = first;
  // Only the last batch may be short, so batches of 4, 4 and 2 give 4 * 2 + 2 = 10 vectors.
  _len = first * (_batches.size() - 1) + last;
}

// Shared by both get overloads; operator[] skips it, so its callers must keep the index below
// numBatches() themselves.
void InMemoryDataset::checkBatchIndex(uint64_t i) const {
  if (i >= _batches.size()) {
    throw std::out_of_range("Invalid index " + std::to_string(i) +
                            " for a TovelDataset of " +
                            std::to_string(_batches.size()) + " batches.");
  }
}

TovelBatch& InMemoryDataset::get(uint64_t i) {
  checkBatchIndex(i);
  return _batches[i];
}

const TovelBatch& InMemoryDataset::get(uint64_t i) const {
  checkBatchIndex(i);
  return _batches[i];
}

void InMemoryDataset::saveStream(std::ostream& output) const {
  // A conversion without copying leaves batches empty. All batches are examined before the archive
  // is created, so a refusal writes nothing to the stream.
  for (const auto& batch : _batches) {
    if (batch.batchSize() == 0) {
      throw std::invalid_argument(
          "Cannot save a dataset whose batches were taken over by a tensor "
          "conversion.");
    }
  }
  ar::BinaryOutputArchive archive(output);
  archive(
      cereal::make_size_tag(static_cast<cereal::size_type>(_batches.size())));
  for (const auto& batch : _batches) {
    batch.save(archive);
  }
  // Written last, as a summary that loadStream compares with what it rebuilt; changing the order
  // here means changing it there too.
  archive(_len, _batch_size);
}

std::shared_ptr<InMemoryDataset> InMemoryDataset::loadStream(
    std::istream& input) {
  ar::BinaryInputArchive archive(input);
  const uint64_t numBatches = archive.readCount(kMinBatchBytes);

  std::vector<TovelBatch> batches;
  // The reservation only saves regrowth: if allocatableCount gives less than numBatches,
  // emplace_back still extends the vector.
  batches.reserve(archive.allocatableCount(numBatches, sizeof(TovelBatch)));
  for (uint64_t b = 0; b < numBatches; b++) {
    // Each batch starts with its own vector count, which is checked against the remaining bytes
    // like the batch count above.
    const uint64_t numVectors = archive.readCount(kMinVectorBytes);
    std::vector<TovelVector> vectors;
    ar::readElements(archive, vectors, numVectors,
                     [&](TovelVector& vector) { vector.load(archive); });
    batches.emplace_back(std::move(vectors));
  }
  uint64_t len;
  uint64_t batchSize;
  archive(len, batchSize);

  // The constructor derives length and batch size from the batches and throws on a bad shape,
  // including a stored count of 0 batches. The stored values serve only for comparison and are not
  // copied into the dataset.
  auto dataset = std::make_shared<InMemoryDataset>(std::move(batches));
  if (dataset->len() != len || dataset->batchSize() != batchSize) {
    throw std::invalid_argument(
        "The stored length " + std::to_string(len) + " and batch size " +
        std::to_string(batchSize) + " disagree with the stored batches (" +
        std::to_string(dataset->len()) + " vectors in batches of " +
        std::to_string(dataset->batchSize()) + ").");
  }
  return dataset;
}

void InMemoryDataset::save(const std::string& path) const {
  saveThroughStream(path, [this](std::ostream& out) { saveStream(out); });
}

std::shared_ptr<InMemoryDataset> InMemoryDataset::load(
    const std::string& path) {
  return loadThroughStream(path, "dataset", &InMemoryDataset::loadStream);
}

}  // namespace velmora::dataset
