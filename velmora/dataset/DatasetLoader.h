#pragma once

#include <velmora/core/train/BatchLoader.h>
#include <velmora/core/train/InMemoryDataset.h>
#include <velmora/dataset/DataSource.h>
#include <velmora/dataset/Featurizer.h>
#include <velmora/dataset/VectorBuffer.h>
#include <velmora/utils/Random.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace velmora::dataset {

struct DatasetShuffleConfig {
  // Vectors kept in the buffer beyond those handed out, so later batches
  // still mix with earlier rows.
  size_t min_vecs_in_buffer = 64000;
  // A fresh draw of the process-wide generator unless given.
  uint32_t seed = randomEngineDraw();
};

// Reads lines in chunks, featurizes them, passes the vectors through a
// shuffle buffer and hands out one in-memory dataset per featurizer output.
class DatasetLoader final : public tovel::BatchLoader {
 public:
  static constexpr size_t kDefaultFeaturizationBatchSize = 2048;

  // Reads the header at once when the featurizer expects one.
  DatasetLoader(
      DataSourcePtr data_source, FeaturizerPtr featurizer, bool shuffle,
      DatasetShuffleConfig shuffle_config = {},
      size_t featurization_batch_size = kDefaultFeaturizationBatchSize);

  // Everything left; std::invalid_argument when nothing is.
  TovelDatasetList loadAll(size_t batch_size, bool verbose = true);
  // Up to num_batches batches; none when nothing was left.
  std::optional<TovelDatasetList> loadSome(size_t batch_size,
                                           size_t num_batches,
                                           bool verbose = true);
  // Restarts the source (skipping its header); the buffer keeps its vectors.
  void restart();
  // One map batch per chunk of batch_size lines; the buffer is not used.
  std::vector<MapInputBatch> loadAllMapInputs(size_t batch_size,
                                              const std::string& key_column,
                                              const std::string& value_column);
  void addToBuffer(std::vector<TovelVector>&& vectors) {
    _buffer.insert(std::move(vectors));
  }

  uint32_t getInputDim() const { return _featurizer->getDimensions().at(0); }
  uint32_t getLabelDim() const { return _featurizer->getDimensions().at(1); }

 private:
  void readHeader();

  DataSourcePtr _data_source;
  FeaturizerPtr _featurizer;
  std::optional<std::string> _header;
  bool _shuffle;
  size_t _min_vecs_in_buffer;
  VectorBuffer _buffer;
  size_t _featurization_batch_size;
  // The lines of the last chunk, whose storage the next chunk reuses.
  LineBatch _lines;
};

using DatasetLoaderPtr = std::shared_ptr<DatasetLoader>;

}  // namespace velmora::dataset
