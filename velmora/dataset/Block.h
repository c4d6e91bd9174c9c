#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/dataset/ColumnIdentifier.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace velmora::dataset {

class ColumnarInputBatch;
class ColumnarInputSample;
class ColumnNumberMap;
class SegmentedFeatureVector;

// What a block works out ahead, for each row of one batch, before the rows
// meet its state in order. Belongs to one featurization call.
class RowsAhead {
 public:
  virtual ~RowsAhead() = default;
};

// Encodes some columns of a row into one segment of an output vector. Blocks
// are shared by the featurizers' parallel row loops, so building a segment
// and explaining a feature must not change the block.
class Block {
 public:
  // The size of the block's segment.
  virtual uint32_t featureDim() const = 0;
  // Writes dense values (every position) rather than sparse pairs.
  virtual bool isDense() const = 0;
  // Sees every batch before its rows are encoded; on the calling thread.
  virtual void prepareForBatch(ColumnarInputBatch& batch) { (void)batch; }
  // True while prepareForBatch would only read each row through
  // readRowForBatch and raise the first failing row's error: a featurizer
  // that reads every row first, in parallel, may do that instead of the
  // call. readRowForBatch must not change the block.
  virtual bool preparesByReadingRows() const { return false; }
  virtual void readRowForBatch(ColumnarInputSample& row) const { (void)row; }
  // Which column and value produced the feature at `index` of the segment.
  virtual Explanation explainIndex(uint32_t index,
                                   ColumnarInputSample& row) = 0;

  virtual ~Block() = default;

  // Writes the row's features into the vector's current segment.
  virtual void buildSegment(ColumnarInputSample& row,
                            SegmentedFeatureVector& vector) = 0;
  // Whether a row's segment reads or changes state that other rows change
  // (histories, growing vocabularies). A featurizer that keeps rows in order
  // encodes these blocks one row after another and the others in parallel.
  virtual bool dependsOnRowOrder() const { return true; }
  // Room for the work done ahead for `num_rows` rows; null when the block
  // does none.
  virtual std::unique_ptr<RowsAhead> makeRowsAhead(uint32_t num_rows) const {
    (void)num_rows;
    return nullptr;
  }
  // prepareForBatch for a featurizer that made the block's `ahead` for the
  // batch first; the block may put part of the work off to settleRowsAhead.
  virtual void prepareForBatchAhead(ColumnarInputBatch& batch,
                                    RowsAhead& ahead) {
    (void)ahead;
    prepareForBatch(batch);
  }
  // Work prepareForBatchAhead put off, shared among the featurizer's
  // threads once they run out of rows to take: part `part` of `parts`, in
  // parallel with the others, all of them before any finishRowsAhead. What
  // no part did, the block does when `ahead` goes.
  virtual void settleRowsAhead(RowsAhead& ahead, uint32_t part,
                               uint32_t parts) const noexcept {
    (void)ahead;
    (void)part;
    (void)parts;
  }
  // Work on the rows first .. last - 1 that depends on each row alone; runs
  // on one thread, in parallel with other ranges, and may overlap the rows'
  // work (fetch one row's data while hashing the next). Must not throw: a
  // row it cannot handle is left for buildSegmentInOrder.
  virtual void prepareRowsAhead(ColumnarInputBatch& batch, uint32_t first,
                                uint32_t last, RowsAhead& ahead) const noexcept {
    (void)batch;
    (void)first;
    (void)last;
    (void)ahead;
  }
  // Work left once every row of the batch met the block in order, shared
  // among the featurizer's threads: this call does part `part` of `parts`,
  // in parallel with the others, before the rows' vectors are made.
  virtual void finishRowsAhead(RowsAhead& ahead, uint32_t part,
                               uint32_t parts) const noexcept {
    (void)ahead;
    (void)part;
    (void)parts;
  }
  // buildSegment for the row at `index`, rows in order, with the work done
  // ahead (null without it).
  virtual void buildSegmentInOrder(ColumnarInputSample& row, uint32_t index,
                                   RowsAhead* ahead,
                                   SegmentedFeatureVector& vector) {
    (void)index;
    (void)ahead;
    buildSegment(row, vector);
  }

  // Whether buildSegmentInOrder, with the work done ahead, splits into
  // passRowInOrder, which meets the row with the block's state in order,
  // and writeSegmentAfterOrder, which writes the row's segment from what
  // the pass left in `ahead` and may run on any thread once it is done.
  virtual bool writesSegmentAfterOrder() const { return false; }
  virtual void passRowInOrder(ColumnarInputSample& row, uint32_t index,
                              RowsAhead& ahead) {
    (void)row;
    (void)index;
    (void)ahead;
  }
  virtual void writeSegmentAfterOrder(uint32_t index, const RowsAhead& ahead,
                                      SegmentedFeatureVector& vector) const {
    (void)index;
    (void)ahead;
    (void)vector;
  }

  // The block's own identifiers; the caller may update them in place.
  virtual std::vector<ColumnIdentifier*> columnIdentifiers() = 0;

  // columnIdentifiers(), checked to carry the same kinds throughout.
  std::vector<ColumnIdentifier*> consistentColumnIdentifiers();
  bool hasColumnNumbers();
  // One more than the largest column number read; 0 when unnumbered.
  uint32_t expectedNumColumns();
  void updateColumnNumbers(const ColumnNumberMap& header);

  void save(ar::BinaryOutputArchive& archive) const { (void)archive; }
  void load(ar::BinaryInputArchive& archive) { (void)archive; }
};

using BlockPtr = std::shared_ptr<Block>;

// Reserves a segment and names a column; writes nothing. Made by loading.
class PlaceholderBlock final : public Block {
 public:
  PlaceholderBlock() = default;
  PlaceholderBlock(std::string name, uint32_t dim, bool dense,
                   ColumnIdentifier column)
      : _name(std::move(name)),
        _dim(dim),
        _dense(dense),
        _column(std::move(column)) {}

  uint32_t featureDim() const override { return _dim; }
  bool isDense() const override { return _dense; }
  Explanation explainIndex(uint32_t index, ColumnarInputSample& row) override;
  void buildSegment(ColumnarInputSample& row,
                    SegmentedFeatureVector& vector) override;
  std::vector<ColumnIdentifier*> columnIdentifiers() override {
    return {&_column};
  }

  const std::string& name() const { return _name; }
  const ColumnIdentifier& column() const { return _column; }

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  std::string _name;
  uint32_t _dim = 0;
  bool _dense = false;
  ColumnIdentifier _column;
};

}  // namespace velmora::dataset
