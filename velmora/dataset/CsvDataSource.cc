#include <velmora/dataset/CsvDataSource.h>

#include <velmora/dataset/CsvParser.h>
#include <velmora/text/StringManipulation.h>

#include <stdexcept>

namespace velmora::dataset {

std::optional<LineBatch> CsvDataSource::nextBatch(size_t target) {
  return gatherLines(target, [this] { return nextLine(); });
}

std::optional<std::string> CsvDataSource::nextLine() {
  csv::StateMachine machine(_delimiter);
  std::vector<std::string> pieces;
  while (auto line = _source->nextLine()) {
    // A line without a double quote can neither open nor continue a quoted
    // field, so the byte machine is only needed once a quote appears.
    if (pieces.empty() && line->find('"') == std::string::npos) {
      if (line->empty()) {
        continue;
      }
      return line;
    }
    for (char c : *line) {
      machine.transition(c);
    }
    pieces.push_back(std::move(*line));
    if (csv::isInsideQuotes(machine.state())) {
      continue;
    }
    if (pieces.size() == 1 && pieces.front().empty()) {
      pieces.clear();
      continue;
    }
    break;
  }
  if (csv::isInsideQuotes(machine.state())) {
    throw std::invalid_argument("Reached EOF without closing quoted column.");
  }
  if (pieces.empty()) {
    return std::nullopt;
  }
  if (pieces.size() == 1) {
    return std::move(pieces.front());
  }
  return text::join(pieces, "\n");
}

}  // namespace velmora::dataset
