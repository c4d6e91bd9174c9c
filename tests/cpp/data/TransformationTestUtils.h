/*
 * Copies columns out of a ColumnMap into plain vectors, and joins a whole map into one text. The
 * readers ask for a column by name and element type; snapshot finds the type first by casting,
 * then calls the matching reader with the name.
 */
#pragma once

// Readable snapshots of column tables, so outputs of two transformations (or
// of one before and after saving) compare as wholes.

#include <velmora/data/ColumnMap.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::data::testing {

inline std::vector<std::vector<uint32_t>> tokenRows(const ColumnMap& columns,
                                                    const std::string& name) {
  auto column = columns.getArrayColumn<uint32_t>(name);
  std::vector<std::vector<uint32_t>> rows;
  for (size_t i = 0; i < column->numRows(); i++) {
    auto row = column->row(i);
    rows.emplace_back(row.begin(), row.end());
  }
  return rows;
}

inline std::vector<std::vector<float>> decimalRows(const ColumnMap& columns,
                                                   const std::string& name) {
  auto column = columns.getArrayColumn<float>(name);
  std::vector<std::vector<float>> rows;
  for (size_t i = 0; i < column->numRows(); i++) {
    auto row = column->row(i);
    rows.emplace_back(row.begin(), row.end());
  }
  return rows;
}

inline std::vector<std::string> strings(const ColumnMap& columns,
                                        const std::string& name) {
  auto column = columns.getValueColumn<std::string>(name);
  std::vector<std::string> values;
  for (size_t i = 0; i < column->numRows(); i++) {
    values.push_back(column->value(i));
  }
  return values;
}

// Every column by name, with its dimension and rows.
inline std::string snapshot(const ColumnMap& columns) {
  auto names = columns.columns();
  // Sorting makes the text independent of the order in which the map lists its columns.
  std::sort(names.begin(), names.end());
  std::ostringstream out;
  for (const auto& name : names) {
    auto column = columns.getColumn(name);
    // A column t of dimension 10 with the rows {1,2} and {} prints as "t dim=10: [1,2,] []", so
    // empty rows still show.
    out << name << " dim=" << (column->dim() ? std::to_string(*column->dim())
                                             : std::string("none"))
        << ":";
    if (auto tokens =
            std::dynamic_pointer_cast<ArrayColumnBase<uint32_t>>(column)) {
      for (const auto& row : tokenRows(columns, name)) {
        out << " [";
        for (auto t : row) out << t << ",";
        out << "]";
      }
    } else if (std::dynamic_pointer_cast<ArrayColumnBase<float>>(column)) {
      for (const auto& row : decimalRows(columns, name)) {
        out << " [";
        // Floats print with the stream's default six significant digits, so values that differ
        // only beyond those give equal text.
        for (auto v : row) out << v << ",";
        out << "]";
      }
    } else if (std::dynamic_pointer_cast<ValueColumnBase<std::string>>(
                   column)) {
      for (const auto& s : strings(columns, name)) out << " '" << s << "'";
    }
    // A column of another element type gets just its name and dimension: differences in its rows
    // don't show in the text.
    out << "\n";
  }
  return out.str();
}

}  // namespace velmora::data::testing
