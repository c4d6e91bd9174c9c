#pragma once

#include <velmora/core/sampling/MachIndex.h>
#include <velmora/dataset/blocks/CategoricalBlock.h>

namespace velmora::dataset::mach {

// The label column of a MACH model: each entity id of the cell writes the
// buckets a shared index gives it, each with 1.0.
class MachBlock final : public CategoricalBlock {
 public:
  // The dimension is the index's number of buckets.
  MachBlock(ColumnIdentifier col, std::shared_ptr<MachIndex> index,
            std::optional<char> delimiter = std::nullopt);

  // Takes an index with the same number of buckets; never while rows are
  // being encoded.
  void setIndex(std::shared_ptr<MachIndex> index);
  const std::shared_ptr<MachIndex>& index() const { return _index; }

  // Always throws: buckets cannot be traced back to one entity.
  std::string getResponsibleCategory(uint32_t index,
                                     std::string_view cell) const final;
  void encodeCategory(const std::string& category, uint32_t count,
                      SegmentedFeatureVector& vector) final;

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  MachBlock() = default;

  std::shared_ptr<MachIndex> _index;
};

}  // namespace velmora::dataset::mach
