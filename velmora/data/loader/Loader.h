#pragma once

#include <velmora/core/train/TensorLoader.h>
#include <velmora/data/ColumnMapIterator.h>
#include <velmora/data/ToTensor.h>
#include <velmora/data/transformations/Transformation.h>
#include <velmora/utils/Random.h>

#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

namespace velmora::data {

// Inputs and labels of every batch handed out.
using InputLabelBatches = tovel::LabeledDataset;

// Reads chunks of rows, transforms them, keeps the columns the tensors need
// in a shuffled buffer and hands the first rows of it out as batches. The
// buffer holds shuffle_buffer_size rows beyond those handed out, so rows mix
// across chunks while memory stays bounded. The trainer reads it through
// TensorLoader.
class Loader final : public tovel::TensorLoader {
 public:
  static constexpr size_t kAll = std::numeric_limits<size_t>::max();

  Loader(ColumnMapIteratorPtr data_iterator, TransformationPtr transformation,
         StatePtr state, OutputColumnsList input_columns,
         OutputColumnsList output_columns, size_t batch_size,
         bool shuffle = true, bool verbose = true,
         size_t shuffle_buffer_size = 64000, uint32_t shuffle_seed = 0);

  // The next max_batches * batch_size rows, transformed; none when no row
  // remains.
  std::optional<ColumnMap> nextColumnMap(size_t max_batches = kAll);
  std::optional<InputLabelBatches> next(size_t max_batches = kAll) final;
  // Everything that remains; throws when nothing does.
  InputLabelBatches all() final;
  // Starts the source again; buffered rows are handed out first.
  void restart() final { _dataIterator->restart(); }

  size_t batchSize() const { return _batchSize; }
  bool verbose() const { return _verbose; }
  const StatePtr& state() const { return _state; }

 private:
  ColumnMapIteratorPtr _dataIterator;
  TransformationPtr _transformation;
  OutputColumnsList _inputColumns;
  OutputColumnsList _outputColumns;
  std::vector<std::string> _neededColumns;
  size_t _batchSize;
  bool _verbose;
  bool _shuffle;
  size_t _shuffleBufferSize;
  Mt19937 _generator;
  ColumnMap _buffer;
  StatePtr _state;
};

using LoaderPtr = std::shared_ptr<Loader>;

}  // namespace velmora::data
