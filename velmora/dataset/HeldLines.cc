#include <velmora/dataset/HeldLines.h>

#include <velmora/utils/SourceRewind.h>

#include <utility>

namespace velmora::dataset {

HeldLines::HeldLines(std::vector<std::string> lines, std::string name,
                     std::vector<size_t> line_numbers)
    : _lines(std::move(lines)),
      _name(std::move(name)),
      _line_numbers(std::move(line_numbers)) {}

bool HeldLines::nextBatchInto(LineBatch& lines, size_t target) {
  _batch_lines.clear();
  return gatherLinesInto(lines, target, [this](std::string& line) {
    while (_next < _lines.size()) {
      size_t at = _next++;
      if (!isBlankLine(_lines[at])) {
        line = _lines[at];
        _batch_lines.push_back(at < _line_numbers.size() ? _line_numbers[at]
                                                         : 0);
        return true;
      }
    }
    return false;
  });
}

std::optional<std::string> HeldLines::nextLine() {
  if (_next >= _lines.size()) {
    return std::nullopt;
  }
  return _lines[_next++];
}

DataSourcePtr rereadable(const DataSourcePtr& source,
                         const DataSourcePtr& validation) {
  if (source->canRewind()) {
    return source;
  }
  if (validation == source) {
    throw CannotRewind(source->resourceName(), kValidationPass);
  }
  // From the start, which a source read no further than its first block
  // still has.
  source->restart();
  std::vector<std::string> lines;
  std::vector<size_t> line_numbers;
  std::string line;
  while (source->nextLineInto(line)) {
    lines.push_back(std::move(line));
    line_numbers.push_back(source->lastLineNumber());
  }
  if (line_numbers.empty() || line_numbers.back() == 0) {
    line_numbers.clear();
  }
  return std::make_shared<HeldLines>(std::move(lines), source->resourceName(),
                                     std::move(line_numbers));
}

}  // namespace velmora::dataset
