#pragma once

#include <velmora/data/ColumnMapIterator.h>
#include <velmora/dataset/CsvDataSource.h>
#include <velmora/dataset/DataSource.h>

#include <limits>
#include <string>
#include <vector>

namespace velmora::data {

// Delimited text whose first record is a header of column names; every
// column comes out as strings.
class CsvIterator final : public ColumnMapIterator {
 public:
  CsvIterator(const dataset::DataSourcePtr& data_source, char delimiter,
              size_t rows_per_load = 1000000);
  CsvIterator(const std::string& filename, char delimiter,
              size_t rows_per_load = 1000000);

  // Every record of the source in one table.
  static ColumnMap all(const dataset::DataSourcePtr& data_source,
                       char delimiter);

  std::optional<ColumnMap> next() final;
  // next, for a reader that needs a record: "Unable to load data from
  // '<name>'." when none is left.
  ColumnMap nextRequired();
  // Rewinds the source and skips its header record again.
  void restart() final;
  bool canRewind() const final { return _source->canRewind(); }
  std::string resourceName() const final { return _source->resourceName(); }
  size_t rowLine(size_t row) const final { return _source->batchRowLine(row); }

 private:
  std::shared_ptr<dataset::CsvDataSource> _source;
  char _delimiter;
  size_t _rowsPerLoad;
  std::vector<std::string> _header;
};

}  // namespace velmora::data
