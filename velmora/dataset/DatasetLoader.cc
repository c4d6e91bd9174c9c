/*
 * Turns source lines into in-memory datasets by way of a buffer that outlives each call. loadSome
 * first fills the buffer chunk by chunk, then pops batches from it and builds one dataset per
 * featurizer output; loadAll is the same with no limit on batches. A header is read on
 * construction and again after a restart, so that it is never featurized as data. loadAllMapInputs
 * reads the same source but goes around the buffer.
 */
#include <velmora/dataset/DatasetLoader.h>

#include <velmora/utils/FileHelpers.h>
#include <velmora/utils/OutputSink.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <stdexcept>

namespace velmora::dataset {

namespace {

// min + b * n, or the largest size when it would overflow.
size_t fillTarget(size_t min, size_t b, size_t n) {
  // With min 64000, b 256 and n 10 the target is 66560. loadAll passes the largest n, so the
  // overflow checks are reached in normal use, not just by odd input.
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  size_t product = 0;
  if (n != 0) {
    if (b > kMax / n) {
      return kMax;
    }
    product = b * n;
  }
  if (product > kMax - min) {
    return kMax;
  }
  return min + product;
}

}  // namespace

// The buffer asks the member _featurizer for its output count, as the parameter has been moved
// from by then. This relies on _featurizer being declared before _buffer.
DatasetLoader::DatasetLoader(DataSourcePtr data_source,
                             FeaturizerPtr featurizer, bool shuffle,
                             DatasetShuffleConfig shuffle_config,
                             size_t featurization_batch_size)
    : _data_source(std::move(data_source)),
      _featurizer(std::move(featurizer)),
      _shuffle(shuffle),
      _min_vecs_in_buffer(shuffle_config.min_vecs_in_buffer),
      _buffer(shuffle, shuffle_config.seed, _featurizer->getNumDatasets()),
      _featurization_batch_size(featurization_batch_size) {
  if (_featurizer->expectsHeader()) {
    readHeader();
  }
}

void DatasetLoader::readHeader() {
  auto header = _data_source->nextLine();
  if (!header) {
    throw std::invalid_argument("Cannot read empty file.");
  }
  // The first header is kept for good; after a restart the line is read only to move past it.
  if (!_header) {
    _header = std::move(header);
  }
}

TovelDatasetList DatasetLoader::loadAll(size_t batch_size, bool verbose) {
  auto datasets =
      loadSome(batch_size, std::numeric_limits<size_t>::max(), verbose);
  if (!datasets) {
    throw std::invalid_argument(
        "Did not find any data to load from the data source '" +
        _data_source->resourceName() + "'.");
  }
  return std::move(*datasets);
}

std::optional<TovelDatasetList> DatasetLoader::loadSome(size_t batch_size,
                                                        size_t num_batches,
                                                        bool verbose) {
  // Runs on every call, so processHeader has to accept the same header repeatedly.
  if (_header) {
    _featurizer->processHeader(*_header);
  }
  auto start = std::chrono::steady_clock::now();

  size_t target = fillTarget(_min_vecs_in_buffer, batch_size, num_batches);
  // Stops once the buffer holds more than target or the source runs dry. At the largest size_t the
  // condition is always true, so only the end of the source stops it.
  while (_buffer.size() <= target) {
    if (!_data_source->nextBatchInto(_lines, _featurization_batch_size)) {
      break;
    }
    std::vector<TovelBatch> batches;
    try {
      batches = _featurizer->featurize(_lines);
    } catch (...) {
      // The refused row is an index into _lines, which batchRowLine maps to a line of the
      // resource. That works only while this chunk is the last batch read from the source.
      rethrowNamingSource(_data_source->resourceName(), [this](size_t row) {
        return _data_source->batchRowLine(row);
      });
    }
    size_t rows = batches.empty() ? 0 : batches.front().batchSize();
    for (const auto& batch : batches) {
      // Rows are taken by position from every output.
      if (batch.batchSize() != rows) {
        throw std::invalid_argument(
            "The featurizer returned outputs of different lengths.");
      }
    }
    // A chunk that yields no rows is skipped and reading goes on; it does not mean the end of the
    // data.
    if (rows > 0) {
      _buffer.insertRows(batches);
    }
  }

  const size_t num_datasets = _featurizer->getNumDatasets();
  std::vector<std::vector<TovelBatch>> batches(num_datasets);
  for (size_t b = 0; b < num_batches; b++) {
    std::vector<std::vector<TovelVector>> vectors(num_datasets);
    _buffer.popInto(batch_size, vectors);
    // An empty pop means the buffer is drained, which is how loadAll leaves this loop. The
    // featurizer must report at least one output, since front() is read here and below.
    if (vectors.front().empty()) {
      break;
    }
    for (size_t d = 0; d < num_datasets; d++) {
      batches[d].emplace_back(std::move(vectors[d]));
    }
  }

  auto end = std::chrono::steady_clock::now();
  if (batches.front().empty()) {
    return std::nullopt;
  }

  TovelDatasetList datasets;
  datasets.reserve(num_datasets);
  for (auto& dataset_batches : batches) {
    datasets.push_back(
        std::make_shared<InMemoryDataset>(std::move(dataset_batches)));
  }

  if (verbose) {
    // Cut to whole milliseconds before printing: 1234567890 ns becomes 1234 and shows as 1.234s.
    int64_t millis =
        std::chrono::duration_cast<std::chrono::nanoseconds>(end - start)
            .count() /
        1000000;
    std::ostringstream line;
    line << "loaded data | source '" << _data_source->resourceName()
         << "' | vectors " << datasets.front()->len() << " | batches "
         << datasets.front()->numBatches() << " | time "
         << static_cast<double>(millis) * 0.001 << "s | complete\n\n";
    writeOut(line.str());
  }
  return datasets;
}

void DatasetLoader::restart() {
  _data_source->restart();
  if (_featurizer->expectsHeader()) {
    readHeader();
  }
}

std::vector<MapInputBatch> DatasetLoader::loadAllMapInputs(
    size_t batch_size, const std::string& key_column,
    const std::string& value_column) {
  if (_header) {
    _featurizer->processHeader(*_header);
  }
  std::vector<MapInputBatch> result;
  // Reading starts where the source stands, so lines already taken by loadSome are absent unless
  // restart came first.
  while (auto lines = _data_source->nextBatch(batch_size)) {
    result.push_back(_featurizer->convertToMapInputBatch(
        *lines, key_column, value_column, _header.value_or("")));
  }
  return result;
}

}  // namespace velmora::dataset
