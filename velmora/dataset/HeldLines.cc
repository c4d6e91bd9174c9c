#include <velmora/dataset/HeldLines.h>

#include <velmora/utils/SourceRewind.h>

#include <utility>

namespace velmora::dataset {

HeldLines::HeldLines(std::vector<std::string> lines, std::string name)
    : _lines(std::move(lines)), _name(std::move(name)) {}

bool HeldLines::nextBatchInto(LineBatch& lines, size_t target) {
  return gatherLinesInto(lines, target, [this](std::string& line) {
    while (_next < _lines.size()) {
      const std::string& held = _lines[_next++];
      if (!held.empty()) {
        line = held;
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
  std::string line;
  while (source->nextLineInto(line)) {
    lines.push_back(std::move(line));
  }
  return std::make_shared<HeldLines>(std::move(lines), source->resourceName());
}

}  // namespace velmora::dataset
