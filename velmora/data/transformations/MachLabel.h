#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/data/transformations/Transformation.h>

#include <string>

namespace velmora::data {

// Turns the entity ids of each row into the MACH buckets the state's index
// assigns them, the first id's buckets first. Reads the index only.
class MachLabel final : public Transformation {
 public:
  MachLabel(std::string input_column, std::string output_column);
  explicit MachLabel(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;
  void traceColumns(ColumnTrace& trace) const final;

  ar::ConstArchivePtr toArchive() const final;

  static constexpr const char* kType = "mach_label";

  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;
  MachLabel() = default;

  std::string _inputColumn;
  std::string _outputColumn;
};

}  // namespace velmora::data
