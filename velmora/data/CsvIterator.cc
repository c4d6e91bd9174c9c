#include "CsvIterator.h"

#include <velmora/dataset/CsvDataSource.h>
#include <velmora/dataset/CsvParser.h>
#include <velmora/dataset/FileDataSource.h>
#include <velmora/utils/ParallelExceptions.h>

#include <stdexcept>

namespace velmora::data {

CsvIterator::CsvIterator(const dataset::DataSourcePtr& data_source,
                         char delimiter, size_t rows_per_load)
    : _source(std::make_shared<dataset::CsvDataSource>(data_source, delimiter)),
      _delimiter(delimiter),
      _rowsPerLoad(rows_per_load) {
  dataset::csv::validateDelimiter(delimiter);
  _source->restart();
  auto header = _source->nextLine();
  if (!header) {
    throw std::invalid_argument("DataSource was found to be empty.");
  }
  _header = dataset::csv::parseLine(*header, delimiter);
}

CsvIterator::CsvIterator(const std::string& filename, char delimiter,
                         size_t rows_per_load)
    : CsvIterator(std::make_shared<dataset::FileDataSource>(filename),
                  delimiter, rows_per_load) {}

ColumnMap CsvIterator::all(const dataset::DataSourcePtr& data_source,
                           char delimiter) {
  CsvIterator iterator(data_source, delimiter,
                       std::numeric_limits<size_t>::max());
  auto table = iterator.next();
  if (!table) {
    throw std::invalid_argument("Unable to load data from '" +
                                iterator.resourceName() + "'.");
  }
  return std::move(*table);
}

std::optional<ColumnMap> CsvIterator::next() {
  auto records = _source->nextBatch(_rowsPerLoad);
  if (!records) {
    return std::nullopt;
  }
  size_t num_records = records->size();
  size_t num_columns = _header.size();
  auto columns = emptyStringColumns(num_columns, num_records);

  ParallelExceptions errors(ParallelExceptions::Keep::Last);
#pragma omp parallel for schedule(static) if (num_records > 1)
  for (size_t i = 0; i < num_records; i++) {
    errors.run([&] {
      std::string& record = (*records)[i];
      auto fields = dataset::csv::parseLine(record, _delimiter);
      if (fields.size() != num_columns) {
        throw std::invalid_argument(
            "Expected " + std::to_string(num_columns) +
            " columns. But received row '" + record + "' with " +
            std::to_string(fields.size()) + " columns.");
      }
      for (size_t j = 0; j < num_columns; j++) {
        columns[j][i] = std::move(fields[j]);
      }
      // Freed here, by the parsing threads, rather than all on one thread
      // when the batch goes.
      std::string().swap(record);
    });
  }
  errors.rethrow();

  return ColumnMap::fromStringColumns(_header, std::move(columns));
}

void CsvIterator::restart() {
  _source->restart();
  _source->nextLine();  // the header, read once at construction
}

}  // namespace velmora::data
