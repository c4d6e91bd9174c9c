/*
 * Feeds in-memory lines to code that reads a DataSource. Single and batch reads share one cursor,
 * so they can be mixed, and restart rewinds it.
 */
#pragma once

#include <velmora/dataset/DataSource.h>

#include <string>
#include <vector>

namespace velmora::testing {

// Serves fixed lines (empty ones included); counts restarts.
class LineSource final : public dataset::DataSource {
 public:
  explicit LineSource(std::vector<std::string> lines,
                      std::string name = "lines")
      : _lines(std::move(lines)), _name(std::move(name)) {}

  std::optional<dataset::LineBatch> nextBatch(size_t target) override {
    return dataset::gatherLines(target, [this] { return nextLine(); });
  }
  std::optional<std::string> nextLine() override {
    // The end is nullopt, which keeps it distinct from an empty line, returned as an empty string.
    if (_pos >= _lines.size()) {
      return std::nullopt;
    }
    return _lines[_pos++];
  }
  std::string resourceName() const override { return _name; }
  void restart() override {
    _pos = 0;
    restarts++;
  }

  size_t linesRead() const { return _pos; }
  // Zero before the first read, then the 1-based number of the line last returned.
  size_t lastLineNumber() const override { return _pos; }

  uint32_t restarts = 0;

 private:
  std::vector<std::string> _lines;
  std::string _name;
  size_t _pos = 0;
};

}  // namespace velmora::testing
