/*
 * Gives blocks one way to read a row's columns from string lists, CSV lines or name-to-value maps.
 * Lists and CSV rows are read by number, so a named column must first be resolved through a
 * ColumnNumberMap; maps are read by name. CSV lines are split on first access, and row storage
 * passes from one batch to the next through a thread-local list, with batch numbers telling
 * freshly parsed rows from leftovers.
 */
#include <velmora/dataset/ColumnarInput.h>

#include <velmora/dataset/CsvParser.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace velmora::dataset {

namespace {

template <typename Field>
std::string quotedFields(const Field* fields, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; i++) {
    text.append(" \"").append(fields[i]).append("\"");
  }
  return text;
}

template <typename Field>
std::string fieldAt(const Field* fields, size_t count,
                    const ColumnIdentifier& identifier) {
  uint32_t number = identifier.number();
  // Positions count from 0, so number 3 is already out of range in a row of 3 fields. An
  // identifier without a number has thrown just above.
  if (number >= count) {
    throw std::invalid_argument("Tried to access " + std::to_string(number) +
                                "-th column but this row only has " +
                                std::to_string(count) + " columns:\n" +
                                quotedFields(fields, count));
  }
  return std::string(fields[number]);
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
  return fieldAt(_row.data(), _row.size(), identifier);
}

void CsvSampleRef::parse(std::string_view line, char delimiter,
                         std::optional<uint32_t> expected_num_columns) {
  // Each thread splits its rows into one list of its own, kept for the
  // next row.
  static thread_local std::vector<std::string_view> split;
  csv::parseLineInto(line, delimiter, split);
  if (expected_num_columns && split.size() != *expected_num_columns) {
    throw std::invalid_argument(
        "Expected " + std::to_string(*expected_num_columns) +
        " columns in each row of the dataset. Found row with " +
        std::to_string(split.size()) +
        " columns:" + quotedFields(split.data(), split.size()));
  }
  _num_fields = static_cast<uint32_t>(split.size());
  // Eight fields still fit in place, nine go to _more. fields() chooses by the same comparison, so
  // the two must change together.
  if (_num_fields <= kInPlace) {
    std::copy(split.begin(), split.end(), _in_place);
  } else {
    _more.assign(split.begin(), split.end());
  }
}

std::string CsvSampleRef::column(const ColumnIdentifier& identifier) const {
  return fieldAt(fields(), _num_fields, identifier);
}

namespace {

// Rows of the constructing thread's last batch: every row is parsed before
// it is read, so they are reused as they are rather than built again.
std::vector<CsvSampleRef>& spareRows() {
  static thread_local std::vector<CsvSampleRef> spare;
  return spare;
}

}  // namespace

CsvBatchRef::CsvBatchRef(const std::vector<std::string>& lines, char delimiter,
                         std::optional<uint32_t> expected_num_columns)
    : _lines(lines),
      _delimiter(delimiter),
      _expected_num_columns(expected_num_columns) {
  static std::atomic<uint64_t> batches{0};
  // Numbers start at 1 because a new row holds 0 and must not pass for parsed. Relaxed order is
  // enough: only the uniqueness of the number matters, and it orders no other memory.
  _number = batches.fetch_add(1, std::memory_order_relaxed) + 1;
  _rows.swap(spareRows());
  // Rows are only added: 100 lines after a batch of 256 keep 256 rows, and checkIndex, which goes
  // by the line count, keeps the surplus out of reach.
  if (_rows.size() < lines.size()) {
    _rows.resize(lines.size());
  }
}

CsvBatchRef::~CsvBatchRef() {
  auto& spare = spareRows();
  // The larger storage is kept, so a small batch does not displace the rows of a big one when both
  // were alive together.
  if (spare.capacity() < _rows.capacity()) {
    spare.swap(_rows);
  }
}

ColumnarInputSample& CsvBatchRef::at(uint32_t index) {
  checkIndex(index);
  CsvSampleRef& row = _rows[index];
  // Leftover rows hold an older number, so their views into earlier lines are replaced before
  // being read. Threads asking for different indexes touch different rows, hence no lock; two
  // threads must not make the first request for the same row together.
  if (row._parsed_in != _number) {
    row.parse(_lines[index], _delimiter, _expected_num_columns);
    // Marked only after parse returns, so a line that fails raises its error again on the next
    // access.
    row._parsed_in = _number;
  }
  return row;
}

std::string MapSampleRef::column(const ColumnIdentifier& identifier) const {
  // Only the name is used here; an identifier that has just a number makes name() throw.
  auto it = _row.find(identifier.name());
  if (it == _row.end()) {
    return "";
  }
  return it->second;
}

MapBatchRef::MapBatchRef(const MapInputBatch& rows) {
  _rows.reserve(rows.size());
  for (const auto& row : rows) {
    // The sample refers to the caller's map, so the rows must outlive this batch.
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
    // Assignment lets a later duplicate win: "a,b,a" puts a at 2 and b at 1, while the column
    // count is still 3.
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
