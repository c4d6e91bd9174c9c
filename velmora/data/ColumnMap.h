#pragma once

#include <velmora/data/Column.h>
#include <velmora/dataset/DataSource.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora::data {

// A table of named columns that all hold the same number of rows. Columns are
// shared, never copied; operations that reorder or consume them act on every
// holder of the column.
class ColumnMap {
 public:
  using Columns = std::unordered_map<std::string, ColumnPtr>;

  ColumnMap() = default;
  explicit ColumnMap(Columns columns);

  static ColumnMap fromSample(
      const std::unordered_map<std::string, std::string>& sample);
  using Sample = std::unordered_map<std::string, std::string>;

  // One string column per name, one row per sample, in order. Every sample
  // must hold every name that any sample holds: std::invalid_argument names
  // the first row that lacks one, and the name.
  static ColumnMap fromSamples(const std::vector<Sample>& samples);
  // One row per sample, in order, for a reader of only some columns (a
  // model's input): a name that some samples lack gives no column, and
  // reading it names the first row without it, so a column nobody reads
  // may be missing anywhere.
  static ColumnMap fromPartialSamples(const std::vector<Sample>& samples);
  // One string column per name; a later name replaces an earlier equal one.
  static ColumnMap fromStringColumns(
      const std::vector<std::string>& names,
      std::vector<std::vector<std::string>>&& values);
  // A header line of names, then rows split with the CSV parser; with
  // row_lines, the line of the source each row was read on (0 where the
  // source does not count them).
  static ColumnMap fromDataSource(dataset::DataSource& source, char delimiter,
                                  std::vector<size_t>* row_lines = nullptr);

  size_t numRows() const { return _numRows; }

  ColumnPtr getColumn(const std::string& name) const;
  bool containsColumn(const std::string& name) const {
    return _columns.count(name) > 0;
  }
  std::vector<std::string> columns() const;

  template <typename T>
  ArrayColumnBasePtr<T> getArrayColumn(const std::string& name) const;
  template <typename T>
  ValueColumnBasePtr<T> getValueColumn(const std::string& name) const;

  void setColumn(const std::string& name, ColumnPtr column);
  void dropColumn(const std::string& name);
  ColumnMap selectColumns(const std::vector<std::string>& names) const;

  // Reorders every column (and the rows' origins) in place by one
  // permutation drawn from the seed.
  void shuffle(uint32_t seed);
  ColumnMap permute(const std::vector<size_t>& permutation) const;
  // permute for a step that makes its rows from rows (an augmentation): row r
  // of the result comes from row sources[r], and the result remembers which
  // row of the table first given to a pipeline each row came from, so that
  // the pipeline names that row when a later step refuses one.
  ColumnMap permuteRows(const std::vector<size_t>& sources) const;
  // For each row, the row of the table first given to a pipeline it came
  // from; null where the rows are those rows themselves.
  using RowOrigins = std::shared_ptr<const std::vector<size_t>>;
  const RowOrigins& rowOrigins() const { return _row_origins; }
  void setRowOrigins(RowOrigins origins) { _row_origins = std::move(origins); }
  // This map's rows followed by other's; both are left empty. Every column is
  // tested before any is joined, so a failure changes nothing.
  ColumnMap concat(ColumnMap& other);
  // Rows before offset and rows from offset on; this map is left empty.
  std::pair<ColumnMap, ColumnMap> split(size_t offset);

  Columns::const_iterator begin() const { return _columns.begin(); }
  Columns::const_iterator end() const { return _columns.end(); }

  // ['a', 'b'] in iteration order, for messages, without a pipeline's
  // internal columns ("__name__").
  std::string formatColumnNames() const;

 private:
  void clear();

  Columns _columns;
  size_t _numRows = 0;
  // Of a table made from partial samples: each name some samples lack, with
  // the first row that lacks it.
  std::unordered_map<std::string, size_t> _lacking;
  RowOrigins _row_origins;
};

// num_columns lists of num_rows empty strings, filled in by several threads:
// a large table's first touch of its memory is most of the cost of making it.
std::vector<std::vector<std::string>> emptyStringColumns(size_t num_columns,
                                                         size_t num_rows);

}  // namespace velmora::data
