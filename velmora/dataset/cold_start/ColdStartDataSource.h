#pragma once

#include <velmora/data/ColumnMap.h>
#include <velmora/dataset/DataSource.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::dataset::cold_start {

// Serves a table's label and text columns as the lines of a two-column CSV
// source, header first, for the readers of the older road. With row_lines,
// row r of the table was read on line row_lines[r] of the resource, which a
// refusal of its line names.
class ColdStartDataSource final : public DataSource {
 public:
  ColdStartDataSource(const data::ColumnMap& columns,
                      std::string text_column_name,
                      std::string label_column_name, char delimiter,
                      std::optional<char> label_delimiter,
                      std::string resource_name,
                      std::vector<size_t> row_lines = {});

  std::optional<LineBatch> nextBatch(size_t target) override;
  std::optional<std::string> nextLine() override;
  std::string resourceName() const override { return _resourceName; }
  void restart() override;
  size_t batchRowLine(size_t row) const override {
    return row < _batch_lines.size() ? _batch_lines[row] : 0;
  }
  size_t lastLineNumber() const override { return _last_line; }

  std::optional<char> labelDelimiter() const { return _labelDelimiter; }

 private:
  std::string line(const std::string& label, const std::string& text) const;

  data::ValueColumnBasePtr<std::string> _textColumn;
  data::ValueColumnBasePtr<std::string> _labelColumn;
  size_t _row = 0;
  std::string _textColumnName;
  std::string _labelColumnName;
  char _delimiter;
  std::optional<char> _labelDelimiter;
  std::optional<std::string> _header;
  std::string _resourceName;
  std::vector<size_t> _rowLines;
  size_t _last_line = 0;
  std::vector<size_t> _batch_lines;
};

}  // namespace velmora::dataset::cold_start
