#pragma once

#include <velmora/dataset/ThreadSafeVocabulary.h>
#include <velmora/dataset/blocks/CategoricalBlock.h>

namespace velmora::dataset {

// Class names as arbitrary strings, turned into uids by a shared vocabulary
// that learns new names as rows arrive; the uid is the feature.
class StringLookupCategoricalBlock final : public CategoricalBlock {
 public:
  // The dimension is the vocabulary's maximum, or 4294967295 without one.
  StringLookupCategoricalBlock(ColumnIdentifier col,
                               ThreadSafeVocabularyPtr vocabulary,
                               std::optional<char> delimiter = std::nullopt,
                               bool normalize = false);

  // Gives the batch's new names their uids in row order, so the uids do not
  // depend on how the parallel row loop is scheduled.
  void prepareForBatch(ColumnarInputBatch& batch) final;
  // A full vocabulary takes no names: the batch only needs its cells read,
  // unless they are split.
  bool preparesByReadingRows() const final;
  void readRowForBatch(ColumnarInputSample& row) const final;
  // Once the batch's names are in, a row's uid no longer depends on the
  // rows before it.
  bool dependsOnRowOrder() const final { return false; }

  std::string getResponsibleCategory(uint32_t index,
                                     std::string_view cell) const final;
  void encodeCategory(const std::string& category, uint32_t count,
                      SegmentedFeatureVector& vector) final;

  const ThreadSafeVocabularyPtr& vocabulary() const { return _vocabulary; }
  bool normalize() const { return _normalize; }

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  StringLookupCategoricalBlock() = default;

  ThreadSafeVocabularyPtr _vocabulary;
  bool _normalize = false;
};

}  // namespace velmora::dataset
