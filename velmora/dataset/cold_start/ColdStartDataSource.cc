#include "ColdStartDataSource.h"

#include <limits>

namespace velmora::dataset::cold_start {

ColdStartDataSource::ColdStartDataSource(const data::ColumnMap& columns,
                                         std::string text_column_name,
                                         std::string label_column_name,
                                         char delimiter,
                                         std::optional<char> label_delimiter,
                                         std::string resource_name,
                                         std::vector<size_t> row_lines)
    : _textColumn(columns.getValueColumn<std::string>(text_column_name)),
      _labelColumn(columns.getValueColumn<std::string>(label_column_name)),
      _textColumnName(std::move(text_column_name)),
      _labelColumnName(std::move(label_column_name)),
      _delimiter(delimiter),
      _labelDelimiter(label_delimiter),
      _resourceName(std::move(resource_name)),
      _rowLines(std::move(row_lines)) {
  restart();
}

namespace {

// A field holding the delimiter or a line break would be cut apart by the
// reader; inside quotes it stays whole. Every other field, quotes included,
// reads back as it stands, so it is written so. The reader does not unescape:
// the quotes of a field that needs quoting are doubled to keep it whole, and
// come back doubled.
std::string csvField(const std::string& value, char delimiter) {
  if (value.find_first_of(std::string{delimiter, '\r', '\n'}) ==
      std::string::npos) {
    return value;
  }
  std::string quoted = "\"";
  for (char c : value) {
    quoted += c;
    if (c == '"') {
      quoted += '"';
    }
  }
  return quoted + "\"";
}

}  // namespace

std::string ColdStartDataSource::line(const std::string& label,
                                      const std::string& text) const {
  return csvField(label, _delimiter) + _delimiter + csvField(text, _delimiter);
}

std::optional<LineBatch> ColdStartDataSource::nextBatch(size_t target) {
  // A target of 0 is never met: everything that remains is returned.
  size_t limit = target == 0 ? std::numeric_limits<size_t>::max() : target;
  _batch_lines.clear();
  return gatherLines(limit, [this] {
    auto next = nextLine();
    if (next) {
      _batch_lines.push_back(_last_line);
    }
    return next;
  });
}

std::optional<std::string> ColdStartDataSource::nextLine() {
  if (_header) {
    auto header = std::move(_header);
    _header.reset();
    _last_line = 0;
    return header;
  }
  if (_row >= _textColumn->numRows()) {
    return std::nullopt;
  }
  _last_line = _row < _rowLines.size() ? _rowLines[_row] : 0;
  auto result = line(_labelColumn->value(_row), _textColumn->value(_row));
  _row++;
  return result;
}

void ColdStartDataSource::restart() {
  _header = line(_labelColumnName, _textColumnName);
  _row = 0;
  _last_line = 0;
  _batch_lines.clear();
}

}  // namespace velmora::dataset::cold_start
