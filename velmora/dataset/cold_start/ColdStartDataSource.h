#pragma once

#include <velmora/data/ColumnMap.h>
#include <velmora/dataset/DataSource.h>

#include <optional>
#include <string>

namespace velmora::dataset::cold_start {

// Serves a table's label and text columns as the lines of a two-column CSV
// source, header first, for the readers of the older road.
class ColdStartDataSource final : public DataSource {
 public:
  ColdStartDataSource(const data::ColumnMap& columns,
                      std::string text_column_name,
                      std::string label_column_name, char delimiter,
                      std::optional<char> label_delimiter,
                      std::string resource_name);

  std::optional<LineBatch> nextBatch(size_t target) override;
  std::optional<std::string> nextLine() override;
  std::string resourceName() const override { return _resourceName; }
  void restart() override;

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
};

}  // namespace velmora::dataset::cold_start
