#include <velmora/dataset/CsvDataSource.h>

#include <velmora/dataset/CsvParser.h>
#include <velmora/text/StringManipulation.h>
#include <velmora/utils/FileHelpers.h>

#include <stdexcept>

namespace velmora::dataset {

bool CsvDataSource::nextBatchInto(LineBatch& lines, size_t target) {
  _batch_lines.clear();
  return gatherLinesInto(lines, target, [this](std::string& row) {
    if (!nextLineInto(row)) {
      return false;
    }
    _batch_lines.push_back(_last_line);
    return true;
  });
}

std::optional<std::string> CsvDataSource::nextLine() {
  std::string row;
  if (!nextLineInto(row)) {
    return std::nullopt;
  }
  return row;
}

bool CsvDataSource::nextLineInto(std::string& row) {
  // Refuses a delimiter it cannot read on every call, data or not.
  csv::StateMachine machine(_delimiter);
  do {
    if (!_source->nextLineInto(row)) {
      return false;
    }
  } while (isBlankLine(row));
  _last_line = _source->lastLineNumber();
  // A line without a double quote can neither open nor continue a quoted
  // field, so the byte machine is only needed once a quote appears.
  if (row.find('"') == std::string::npos) {
    return true;
  }
  for (char c : row) {
    machine.transition(c);
  }
  std::vector<std::string> pieces{row};
  std::string line;
  while (csv::isInsideQuotes(machine.state()) && _source->nextLineInto(line)) {
    for (char c : line) {
      machine.transition(c);
    }
    pieces.push_back(line);
  }
  if (csv::isInsideQuotes(machine.state())) {
    throw std::invalid_argument(
        namingFile("Reached EOF without closing quoted column.",
                   resourceName(), _last_line));
  }
  if (pieces.size() > 1) {
    row = text::join(pieces, "\n");
  }
  return true;
}

}  // namespace velmora::dataset
