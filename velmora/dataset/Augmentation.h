#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/core/TovelVector.h>

#include <memory>
#include <vector>

namespace velmora::dataset {

class ColumnarInputSample;
class ColumnNumberMap;
class SegmentedFeatureVector;

using SegmentedFeatureVectorPtr = std::shared_ptr<SegmentedFeatureVector>;

// Turns a row's segmented vectors (one per block list) into the vectors each
// output receives for that row. Shared by parallel row loops: must not change.
class Augmentation {
 public:
  virtual std::vector<std::vector<TovelVector>> augment(
      std::vector<SegmentedFeatureVectorPtr>& vectors,
      ColumnarInputSample& row) = 0;
  virtual void updateColumnNumbers(const ColumnNumberMap& header) = 0;
  // Whether every output gets exactly its list's vector for each row, so a
  // featurizer may place the vectors without calling augment.
  virtual bool keepsRows() const { return false; }
  virtual ~Augmentation() = default;

  void save(ar::BinaryOutputArchive& archive) const { (void)archive; }
  void load(ar::BinaryInputArchive& archive) { (void)archive; }
};

using AugmentationPtr = std::shared_ptr<Augmentation>;

// Each output gets exactly its list's vector.
class NoOpAugmentation final : public Augmentation {
 public:
  std::vector<std::vector<TovelVector>> augment(
      std::vector<SegmentedFeatureVectorPtr>& vectors,
      ColumnarInputSample& row) override;
  void updateColumnNumbers(const ColumnNumberMap& header) override {
    (void)header;
  }
  bool keepsRows() const override { return true; }
};

}  // namespace velmora::dataset
