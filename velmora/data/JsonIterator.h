/*
 * Adapts a line source to the chunk iterator interface: it holds the source, the chunk size and
 * the wanted names, and leaves rewinding, naming and line numbers to the source.
 */
#pragma once

#include <velmora/data/ColumnMapIterator.h>
#include <velmora/dataset/DataSource.h>

#include <string>
#include <vector>

namespace velmora::data {

// One JSON object per line; the named string members become string columns.
class JsonIterator final : public ColumnMapIterator {
 public:
  JsonIterator(dataset::DataSourcePtr data_source,
               std::vector<std::string> columns, size_t rows_per_load = 1000000)
      : _source(std::move(data_source)),
        _rowsPerLoad(rows_per_load),
        _columns(std::move(columns)) {}

  std::optional<ColumnMap> next() final;
  void restart() final { _source->restart(); }
  bool canRewind() const final { return _source->canRewind(); }
  std::string resourceName() const final { return _source->resourceName(); }
  size_t rowLine(size_t row) const final { return _source->batchRowLine(row); }

 private:
  dataset::DataSourcePtr _source;
  size_t _rowsPerLoad;
  // Serves both as the keys looked up in a line's object and as the names of the output columns.
  std::vector<std::string> _columns;
};

}  // namespace velmora::data
