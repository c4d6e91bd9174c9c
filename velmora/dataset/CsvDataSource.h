#pragma once

#include <velmora/dataset/DataSource.h>

#include <vector>

namespace velmora::dataset {

// Whole CSV rows from physical lines: a quoted field may span lines, which
// come back joined by newlines. Blank lines between rows are skipped.
class CsvDataSource final : public DataSource {
 public:
  CsvDataSource(DataSourcePtr source, char delimiter)
      : _source(std::move(source)), _delimiter(delimiter) {}

  std::optional<LineBatch> nextBatch(size_t target) override {
    return batchThroughInto(*this, target);
  }
  bool nextBatchInto(LineBatch& lines, size_t target) override;
  std::optional<std::string> nextLine() override;
  bool nextLineInto(std::string& row) override;
  std::string resourceName() const override { return _source->resourceName(); }
  void restart() override {
    _source->restart();
    _batch_lines.clear();
  }
  bool canRewind() const override { return _source->canRewind(); }
  // A record spanning lines is at its first.
  size_t batchRowLine(size_t row) const override {
    return row < _batch_lines.size() ? _batch_lines[row] : 0;
  }
  // The line the last record returned begins on (0 where not counted).
  size_t lastLineNumber() const override { return _last_line; }

 private:
  DataSourcePtr _source;
  char _delimiter;
  size_t _last_line = 0;
  std::vector<size_t> _batch_lines;
};

}  // namespace velmora::dataset
