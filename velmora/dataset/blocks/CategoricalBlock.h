#pragma once

#include <velmora/dataset/Block.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::dataset {

// One categorical column: a cell holds one category or, with a delimiter,
// several; each becomes features of a segment of dim categories. Subclasses
// say how one category is written and which category a feature stands for.
class CategoricalBlock : public Block {
 public:
  uint32_t featureDim() const final { return _dim; }
  bool isDense() const final { return false; }
  Explanation explainIndex(uint32_t index, ColumnarInputSample& row) final;
  void buildSegment(ColumnarInputSample& row,
                    SegmentedFeatureVector& vector) final;
  std::vector<ColumnIdentifier*> columnIdentifiers() final { return {&_col}; }

  // The category behind the feature at index, given the row's whole cell.
  virtual std::string getResponsibleCategory(uint32_t index,
                                             std::string_view cell) const = 0;
  // Writes one category; count is how many categories the cell holds.
  virtual void encodeCategory(const std::string& category, uint32_t count,
                              SegmentedFeatureVector& vector) = 0;

  const ColumnIdentifier& column() const { return _col; }
  std::optional<char> delimiter() const { return _delimiter; }

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 protected:
  CategoricalBlock() = default;
  CategoricalBlock(ColumnIdentifier col, uint32_t dim,
                   std::optional<char> delimiter)
      : _dim(dim), _col(std::move(col)), _delimiter(delimiter) {}

  uint32_t _dim = 0;
  ColumnIdentifier _col;
  std::optional<char> _delimiter;
};

// Categories written as decimal class ids below dim; the id is the feature.
class NumericalCategoricalBlock final : public CategoricalBlock {
 public:
  NumericalCategoricalBlock(ColumnIdentifier col, uint32_t n_classes,
                            std::optional<char> delimiter = std::nullopt,
                            bool normalize_categories = false)
      : CategoricalBlock(std::move(col), n_classes, delimiter),
        _normalize_categories(normalize_categories) {}

  std::string getResponsibleCategory(uint32_t index,
                                     std::string_view cell) const final;
  void encodeCategory(const std::string& category, uint32_t count,
                      SegmentedFeatureVector& vector) final;

  bool normalizeCategories() const { return _normalize_categories; }

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  NumericalCategoricalBlock() = default;

  bool _normalize_categories = false;
};

// The id of a category cell of the column: a whole decimal below 2^32;
// anything else is refused.
uint32_t categoryId(const std::string& category,
                    const ColumnIdentifier& column);

}  // namespace velmora::dataset
