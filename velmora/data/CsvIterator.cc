/*
 * Turns delimited text into string column tables, a chunk of rows at a time. Construction rewinds
 * the source and takes its first record as the column names, so later reads start at the data.
 * next gives the shared chunk reader a callback that parses one record and checks its field count
 * against those names. Since the names are kept, restart only has to pass over the header again.
 */
#include "CsvIterator.h"

#include <velmora/data/StringChunks.h>
#include <velmora/dataset/CsvDataSource.h>
#include <velmora/dataset/CsvParser.h>
#include <velmora/dataset/FileDataSource.h>
#include <velmora/utils/QuotedText.h>

#include <stdexcept>

namespace velmora::data {

CsvIterator::CsvIterator(const dataset::DataSourcePtr& data_source,
                         char delimiter, size_t rows_per_load)
    : _source(std::make_shared<dataset::CsvDataSource>(data_source, delimiter)),
      _delimiter(delimiter),
      _rowsPerLoad(rows_per_load) {
  dataset::csv::validateDelimiter(delimiter);
  // A source that was already partly read would otherwise give a data row as the header.
  _source->restart();
  auto header = _source->nextLine();
  if (!header) {
    throw std::invalid_argument("DataSource '" + _source->resourceName() +
                                "' was found to be empty.");
  }
  _header = dataset::csv::parseLine(*header, delimiter);
}

CsvIterator::CsvIterator(const std::string& filename, char delimiter,
                         size_t rows_per_load)
    : CsvIterator(std::make_shared<dataset::FileDataSource>(filename),
                  delimiter, rows_per_load) {}

ColumnMap CsvIterator::all(const dataset::DataSourcePtr& data_source,
                           char delimiter) {
  // With no practical limit on rows per load, the first chunk is the entire source; a source
  // holding only a header has no chunk and is refused by nextRequired.
  CsvIterator iterator(data_source, delimiter,
                       std::numeric_limits<size_t>::max());
  return iterator.nextRequired();
}

ColumnMap CsvIterator::nextRequired() {
  auto table = next();
  if (!table) {
    throw std::invalid_argument("Unable to load data from '" + resourceName() +
                                "'.");
  }
  return std::move(*table);
}

std::optional<ColumnMap> CsvIterator::next() {
  size_t num_columns = _header.size();
  return readStringChunk(
      *_source, _rowsPerLoad, _header,
      [&](const std::string& record, RowSink& sink) {
        auto fields = dataset::csv::parseLine(record, _delimiter);
        // With a header of three names only three fields pass, which also keeps j inside both the
        // fields and the sink's columns.
        if (fields.size() != num_columns) {
          // The chunk's reader names the file and the record's line.
          throw std::invalid_argument(
              "Expected " + std::to_string(num_columns) +
              " columns. But received row " + quotedText(record) + " with " +
              std::to_string(fields.size()) + " columns.");
        }
        for (size_t j = 0; j < num_columns; j++) {
          sink.set(j, std::move(fields[j]));
        }
      });
}

void CsvIterator::restart() {
  _source->restart();
  _source->nextLine();  // the header, read once at construction
}

}  // namespace velmora::data
