#pragma once

#include <velmora/dataset/DataSource.h>

#include <string>
#include <vector>

namespace velmora::dataset {

// Lines read once from a source and held in memory under its name, as a
// source that rewinds. Like a file's source, nextBatch skips blank lines and
// nextLine returns them.
class HeldLines final : public DataSource {
 public:
  // line_numbers: the line of the resource each held line was read from (0
  // where not counted); none when the source counted none.
  HeldLines(std::vector<std::string> lines, std::string name,
            std::vector<size_t> line_numbers = {});

  std::optional<LineBatch> nextBatch(size_t target) override {
    return batchThroughInto(*this, target);
  }
  bool nextBatchInto(LineBatch& lines, size_t target) override;
  std::optional<std::string> nextLine() override;
  std::string resourceName() const override { return _name; }
  void restart() override {
    _next = 0;
    _batch_lines.clear();
  }
  size_t batchRowLine(size_t row) const override {
    return row < _batch_lines.size() ? _batch_lines[row] : 0;
  }
  size_t lastLineNumber() const override {
    return _next > 0 && _next <= _line_numbers.size() ? _line_numbers[_next - 1]
                                                      : 0;
  }

 private:
  std::vector<std::string> _lines;
  std::string _name;
  std::vector<size_t> _line_numbers;
  size_t _next = 0;
  std::vector<size_t> _batch_lines;
};

// The source itself where it can rewind; else its lines, read once and held
// in memory, for a call that reads its source more than once (for ids or
// samples before training) where the user asked for one pass. A source that
// cannot rewind given for validation too is refused: validation would read
// it a second time.
DataSourcePtr rereadable(const DataSourcePtr& source,
                         const DataSourcePtr& validation = nullptr);

}  // namespace velmora::dataset
