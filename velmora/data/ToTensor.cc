/*
 * Converts column tables into batches of sparse tensors, and saves or loads the descriptions that
 * say which columns feed which tensor. toTensorBatches does the conversion: it takes the
 * descriptions one by one and builds that entry's tensors for the batches in parallel, while
 * toTensors and toInputLabelBatches are thin calls onto it. The descriptions have two stored
 * forms, a keyed archive and a binary stream, and the writer and reader of each must be kept in
 * step.
 */
#include "ToTensor.h"

#include <velmora/archive/BinaryArchives.h>
#include <velmora/utils/ParallelExceptions.h>
#include <velmora/utils/QuotedText.h>

#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>

#include <stdexcept>

namespace velmora::data {

namespace {

// The names are part of the archived form and must match fillTypeFromName. The throw is reached
// only by a value outside the enum.
std::string fillTypeName(ValueFillType type) {
  switch (type) {
    case ValueFillType::Ones:
      return "ones";
    case ValueFillType::SumToOne:
      return "sum_to_one";
  }
  throw std::runtime_error(
      "Unsupported ValueFillType encountered in toArchive.");
}

ValueFillType fillTypeFromName(const std::string& name) {
  if (name == "sum_to_one") {
    return ValueFillType::SumToOne;
  }
  if (name == "ones") {
    return ValueFillType::Ones;
  }
  throw std::runtime_error("Unsupported ValueFillType " + quotedText(name) +
                           " encountered in fromArchive.");
}

}  // namespace

ar::ConstArchivePtr OutputColumns::toArchive(
    const std::vector<OutputColumns>& columns) {
  auto list = ar::List::make();
  for (const auto& entry : columns) {
    auto map = ar::Map::make();
    map->set("indices", ar::Value<std::string>::make(entry.indices));
    // The fill type is not written when a values column exists, matching operator==, which ignores
    // it in that case.
    if (entry.values) {
      map->set("values", ar::Value<std::string>::make(*entry.values));
    } else {
      map->set("value_fill_type", ar::Value<std::string>::make(
                                      fillTypeName(entry.value_fill_type)));
    }
    list->append(map);
  }
  return list;
}

std::vector<OutputColumns> OutputColumns::fromArchive(
    const ar::Archive& archive) {
  std::vector<OutputColumns> columns;
  for (const auto& entry : archive.list()) {
    if (entry->contains("values")) {
      columns.emplace_back(entry->getAs<std::string>("indices"),
                           entry->getAs<std::string>("values"));
    } else {
      auto type =
          fillTypeFromName(entry->getAs<std::string>("value_fill_type"));
      columns.emplace_back(entry->getAs<std::string>("indices"), type);
    }
  }
  return columns;
}

TensorBatches toTensorBatches(const ColumnMap& columns,
                              const OutputColumnsList& outputs,
                              size_t batch_size) {
  size_t num_rows = columns.numRows();
  // Rounds up: 10 rows in batches of 4 give (10 + 3) / 4 = 3. The test avoids a division by zero.
  size_t num_batches =
      batch_size > 0 ? (num_rows + batch_size - 1) / batch_size : 0;
  TensorBatches batches(num_batches);

  for (const auto& output : outputs) {
    auto indices = columns.getArrayColumn<uint32_t>(output.indices);
    if (!indices->dim()) {
      throw std::invalid_argument(
          "No dimension found for column " + quotedText(output.indices) +
          ". Indices must have dimension to convert to tensor.");
    }
    size_t dim = *indices->dim();
    // Stays null without a values column, which selects the fill rule below.
    ArrayColumnBasePtr<float> values;
    if (output.values) {
      values = columns.getArrayColumn<float>(*output.values);
    }
    std::vector<tovel::TensorPtr> tensors(num_batches);

    // An exception may not leave an OpenMP region, so failures are collected per batch and raised
    // after the loop. Each iteration writes only its own slot of tensors.
    ParallelExceptions errors;
#pragma omp parallel for schedule(static) if (num_batches > 1)
    for (size_t b = 0; b < num_batches; b++) {
      errors.run(b, [&] {
        size_t start = b * batch_size;
        size_t end = std::min(num_rows, start + batch_size);
        size_t total = 0;
        for (size_t i = start; i < end; i++) {
          total += indices->row(i).size();
        }
        std::vector<uint32_t> batch_indices;
        std::vector<float> batch_values;
        std::vector<size_t> lengths;
        batch_indices.reserve(total);
        batch_values.reserve(total);
        lengths.reserve(end - start);
        for (size_t i = start; i < end; i++) {
          auto row = indices->row(i);
          if (values) {
            auto row_values = values->row(i);
            // One length per row describes both arrays, so a mismatch would pair the values of
            // later rows with the wrong indices.
            if (row_values.size() != row.size()) {
              throw std::invalid_argument(
                  "Indices size does not batch values size in row " +
                  std::to_string(i) + ".");
            }
            batch_values.insert(batch_values.end(), row_values.begin(),
                                row_values.end());
          } else {
            float fill = 1.0f;
            // A row of 4 indices gets 0.25 for each; an empty row has nothing to fill and skips
            // the division.
            if (output.value_fill_type == ValueFillType::SumToOne &&
                row.size() > 0) {
              fill = static_cast<float>(1.0 / static_cast<double>(row.size()));
            }
            batch_values.insert(batch_values.end(), row.size(), fill);
          }
          batch_indices.insert(batch_indices.end(), row.begin(), row.end());
          lengths.push_back(row.size());
        }
        tensors[b] = tovel::Tensor::sparseFromRows(
            std::move(batch_indices), std::move(batch_values), lengths, dim);
      });
    }
    // Must come before the tensors are handed on, as a failed batch leaves its slot unset.
    errors.rethrow();

    // Appending once per entry makes batches[b][k] the tensor of entry k.
    for (size_t b = 0; b < num_batches; b++) {
      batches[b].push_back(std::move(tensors[b]));
    }
  }
  return batches;
}

TensorList toTensors(const ColumnMap& columns,
                     const OutputColumnsList& outputs) {
  // Using the row count as the batch size gives one batch; without rows that size is 0, which
  // gives none.
  auto batches = toTensorBatches(columns, outputs, columns.numRows());
  if (batches.empty()) {
    throw std::out_of_range(
        "Cannot convert a ColumnMap without rows to "
        "tensors.");
  }
  return std::move(batches.front());
}

// Both calls use the same table and batch size, so batch b of the inputs and batch b of the labels
// cover the same rows.
std::pair<TensorBatches, TensorBatches> toInputLabelBatches(
    const ColumnMap& columns, const OutputColumnsList& inputs,
    const OutputColumnsList& labels, size_t batch_size) {
  auto input_batches = toTensorBatches(columns, inputs, batch_size);
  auto label_batches = toTensorBatches(columns, labels, batch_size);
  return {std::move(input_batches), std::move(label_batches)};
}

void saveOutputColumns(ar::BinaryOutputArchive& archive,
                       const OutputColumnsList& columns) {
  uint64_t count = columns.size();
  archive(cereal::make_size_tag(count));
  for (const auto& column : columns) {
    // Unlike the archive form, this writes the fill type even beside a values column.
    // loadOutputColumns reads the fields in this order.
    archive(column.indices, column.values,
            static_cast<uint32_t>(column.value_fill_type));
  }
}

OutputColumnsList loadOutputColumns(ar::BinaryInputArchive& archive) {
  // A column is at least a count, an absent-values flag and its fill type.
  const uint64_t count = archive.readCount(sizeof(uint64_t) + 1 + 4);
  OutputColumnsList columns;
  for (uint64_t i = 0; i < count; i++) {
    std::string indices;
    std::optional<std::string> values;
    uint32_t fill = 0;
    archive(indices, values, fill);
    // Tested before the cast; this relies on SumToOne being the enum's largest value.
    if (fill > static_cast<uint32_t>(ValueFillType::SumToOne)) {
      throw std::invalid_argument("Saved output columns hold an unknown value "
                                  "fill type.");
    }
    // This constructor keeps the fill type, and values is set afterwards; the two-string
    // constructor would leave the fill type at Ones.
    OutputColumns column(std::move(indices),
                               static_cast<ValueFillType>(fill));
    column.values = std::move(values);
    columns.push_back(std::move(column));
  }
  return columns;
}

}  // namespace velmora::data
