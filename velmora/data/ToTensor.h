#pragma once

#include <velmora/archive/Archive.h>
#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/core/LabeledDataset.h>
#include <velmora/core/Tensor.h>
#include <velmora/data/ColumnMap.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::data {

// How values are filled in for a tensor whose source has no value column.
enum class ValueFillType : uint32_t { Ones = 0, SumToOne = 1 };

// The source of one tensor: a token column of feature indices and either a
// decimal column of matching values or a rule that fills them in.
struct OutputColumns {
  explicit OutputColumns(std::string indices,
                         ValueFillType value_fill_type = ValueFillType::Ones)
      : indices(std::move(indices)), value_fill_type(value_fill_type) {}
  OutputColumns(std::string indices, std::string values)
      : indices(std::move(indices)), values(std::move(values)) {}

  static ar::ConstArchivePtr toArchive(
      const std::vector<OutputColumns>& columns);
  static std::vector<OutputColumns> fromArchive(const ar::Archive& archive);

  bool operator==(const OutputColumns& other) const {
    return indices == other.indices && values == other.values &&
           (values || value_fill_type == other.value_fill_type);
  }

  std::string indices;
  std::optional<std::string> values;
  ValueFillType value_fill_type = ValueFillType::Ones;
};

using OutputColumnsList = std::vector<OutputColumns>;

// One tensor per entry, in entry order.
using TensorList = tovel::TensorList;
using TensorBatches = std::vector<TensorList>;

// Batches of batch_size rows (the last may be shorter); none when batch_size
// is 0 or the map has no rows.
TensorBatches toTensorBatches(const ColumnMap& columns,
                              const OutputColumnsList& outputs,
                              size_t batch_size);

// All rows as one batch.
TensorList toTensors(const ColumnMap& columns,
                     const OutputColumnsList& outputs);

// The binary form of a list: a count, then per entry the indices column, the
// optional values column and the fill type as uint32.
void saveOutputColumns(ar::BinaryOutputArchive& archive,
                       const OutputColumnsList& columns);
OutputColumnsList loadOutputColumns(ar::BinaryInputArchive& archive);

std::pair<TensorBatches, TensorBatches> toInputLabelBatches(
    const ColumnMap& columns, const OutputColumnsList& inputs,
    const OutputColumnsList& labels, size_t batch_size);

}  // namespace velmora::data
