#pragma once

#include <velmora/dataset/DataSource.h>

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
  void restart() override { _source->restart(); }
  bool canRewind() const override { return _source->canRewind(); }

  // A message about this source's rows, with the file (or other resource)
  // they were read from after it.
  std::string namingSource(const std::string& message) const;

 private:
  DataSourcePtr _source;
  char _delimiter;
};

}  // namespace velmora::dataset
