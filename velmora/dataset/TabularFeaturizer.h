#pragma once

#include <velmora/dataset/Augmentation.h>
#include <velmora/dataset/BlockList.h>
#include <velmora/dataset/Featurizer.h>

#include <optional>

namespace velmora::dataset {

// CSV rows (optionally after a header) encoded through one block list per
// output, rows in parallel.
class TabularFeaturizer final : public Featurizer {
 public:
  TabularFeaturizer(std::vector<BlockList> block_lists, bool has_header = false,
                    char delimiter = ',', bool parallel = true);

  std::vector<TovelBatch> featurize(const LineBatch& lines) override;
  std::vector<TovelBatch> featurize(ColumnarInputBatch& batch);

  // One vector per block list; the augmentation is not used (inference).
  std::vector<TovelVector> featurizeSample(ColumnarInputSample& row);
  // For each output, the row's vectors.
  std::vector<std::vector<TovelVector>> featurizeWithAugmentation(
      ColumnarInputSample& row);

  MapInputBatch convertToMapInputBatch(const LineBatch& lines,
                                       const std::string& key_column,
                                       const std::string& value_column,
                                       const std::string& header) override;
  bool expectsHeader() const override { return _has_header; }
  void processHeader(const std::string& header) override;
  uint32_t getNumDatasets() override {
    return static_cast<uint32_t>(_block_lists.size());
  }
  std::vector<uint32_t> getDimensions() override;

  void setAugmentation(AugmentationPtr augmentation) {
    _augmentation = std::move(augmentation);
  }
  const std::vector<BlockList>& blockLists() const { return _block_lists; }

  // Nothing is recomputed on loading: dimensions, dense flags, column counts
  // and resolved column numbers are the saved ones.
  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  TabularFeaturizer() = default;

  uint32_t expectedRowWidth() const {
    return _num_cols_in_header.value_or(_expected_num_cols);
  }
  void updateExpectedNumCols();
  // Rows of a featurizer that keeps them in order, when some blocks depend
  // on row order: those run row after row, the rest in parallel, with the
  // results and the error raised that the serial loop gives. Prepares the
  // blocks for the batch itself.
  std::vector<TovelBatch> featurizeInOrder(ColumnarInputBatch& batch);
  // Each row's vectors for every output, laid out output by output; frees
  // the rows.
  std::vector<TovelBatch> gatherRows(
      std::vector<std::vector<std::vector<TovelVector>>>& rows) const;
  bool hasBlocksOutOfOrder() const;
  // The augmentation's vectors, one entry per block list.
  std::vector<std::vector<TovelVector>> augment(
      std::vector<SegmentedFeatureVectorPtr>& vectors,
      ColumnarInputSample& row);

  bool _has_header = false;
  char _delimiter = ',';
  bool _parallel = true;
  std::optional<uint32_t> _num_cols_in_header;
  std::vector<BlockList> _block_lists;
  AugmentationPtr _augmentation;
  uint32_t _expected_num_cols = 0;
};

}  // namespace velmora::dataset
