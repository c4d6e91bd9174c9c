#include <velmora/dataset/ColumnarInput.h>

#include <velmora/dataset/CsvParser.h>

#include <stdexcept>

namespace velmora::dataset {

namespace {

std::string quotedFields(const std::vector<std::string>& fields) {
  std::string text;
  for (const auto& field : fields) {
    text += " \"" + field + "\"";
  }
  return text;
}

std::string fieldAt(const std::vector<std::string>& fields,
                    const ColumnIdentifier& identifier) {
  uint32_t number = identifier.number();
  if (number >= fields.size()) {
    throw std::invalid_argument("Tried to access " + std::to_string(number) +
                                "-th column but this row only has " +
                                std::to_string(fields.size()) + " columns:\n" +
                                quotedFields(fields));
  }
  return fields[number];
}

}  // namespace

void ColumnarInputBatch::checkIndex(uint32_t index) const {
  if (index >= size()) {
    throw std::invalid_argument("Attempted to access " + std::to_string(index) +
                                "-th sample but this batch only contains " +
                                std::to_string(size()) + " samples.");
  }
}

std::string RowSampleRef::column(const ColumnIdentifier& identifier) const {
  return fieldAt(_row, identifier);
}

CsvSampleRef::CsvSampleRef(std::string_view line, char delimiter,
                           std::optional<uint32_t> expected_num_columns)
    : _fields(csv::parseLine(line, delimiter)) {
  if (expected_num_columns && _fields.size() != *expected_num_columns) {
    throw std::invalid_argument(
        "Expected " + std::to_string(*expected_num_columns) +
        " columns in each row of the dataset. Found row with " +
        std::to_string(_fields.size()) + " columns:" + quotedFields(_fields));
  }
}

std::string CsvSampleRef::column(const ColumnIdentifier& identifier) const {
  return fieldAt(_fields, identifier);
}

CsvBatchRef::CsvBatchRef(const std::vector<std::string>& lines, char delimiter,
                         std::optional<uint32_t> expected_num_columns)
    : _lines(lines),
      _delimiter(delimiter),
      _expected_num_columns(expected_num_columns),
      _rows(lines.size()) {}

ColumnarInputSample& CsvBatchRef::at(uint32_t index) {
  checkIndex(index);
  if (!_rows[index]) {
    _rows[index] = std::make_unique<CsvSampleRef>(_lines[index], _delimiter,
                                                  _expected_num_columns);
  }
  return *_rows[index];
}

std::string MapSampleRef::column(const ColumnIdentifier& identifier) const {
  auto it = _row.find(identifier.name());
  if (it == _row.end()) {
    return "";
  }
  return it->second;
}

MapBatchRef::MapBatchRef(const MapInputBatch& rows) {
  _rows.reserve(rows.size());
  for (const auto& row : rows) {
    _rows.emplace_back(row);
  }
}

ColumnarInputSample& MapBatchRef::at(uint32_t index) {
  checkIndex(index);
  return _rows[index];
}

ColumnNumberMap::ColumnNumberMap(std::string_view header, char delimiter) {
  auto fields = csv::parseLine(header, delimiter);
  for (uint32_t i = 0; i < fields.size(); i++) {
    _positions[fields[i]] = i;
  }
  _num_cols = static_cast<uint32_t>(fields.size());
}

uint32_t ColumnNumberMap::at(const std::string& name) const {
  auto it = _positions.find(name);
  if (it == _positions.end()) {
    throw std::runtime_error("Expected a column named '" + name +
                             "' in header but could not find it.");
  }
  return it->second;
}

}  // namespace velmora::dataset
