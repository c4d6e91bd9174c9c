#pragma once

#include <velmora/data/ColumnMap.h>
#include <velmora/dataset/DataSource.h>
#include <velmora/utils/FileHelpers.h>
#include <velmora/utils/ParallelExceptions.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::data {

// Where a parsed line puts its values: row `row` of every column.
struct RowSink {
  void set(size_t column, std::string&& value) {
    columns[column][row] = std::move(value);
  }

  std::vector<std::vector<std::string>>& columns;
  size_t row;
};

// The next at most `rows` lines of the source as one string column per name:
// parse_line(line, sink) sets the line's value of every column j with
// sink.set(j, value) and throws on a bad line. Lines are parsed in parallel;
// the failure of the first bad line is raised after the loop, naming the
// source. None when the source has no line left.
template <typename ParseLine>
std::optional<ColumnMap> readStringChunk(dataset::DataSource& source,
                                         size_t rows,
                                         const std::vector<std::string>& names,
                                         ParseLine parse_line) {
  auto lines = source.nextBatch(rows);
  if (!lines) {
    return std::nullopt;
  }
  size_t num_lines = lines->size();
  auto columns = emptyStringColumns(names.size(), num_lines);

  ParallelExceptions errors;
#pragma omp parallel for schedule(static) if (num_lines > 1)
  for (size_t i = 0; i < num_lines; i++) {
    errors.runRow(i, [&] {
      RowSink sink{columns, i};
      parse_line((*lines)[i], sink);
      // Freed here, by the parsing threads, rather than all on one thread
      // when the batch goes.
      std::string().swap((*lines)[i]);
    });
  }
  try {
    errors.rethrow();
  } catch (...) {
    // Every failure here is of a line, whatever its type.
    size_t line = source.batchRowLine(errors.failedRow());
    rethrowWithText([&](const std::exception& e) {
      return namingFile(e.what(), source.resourceName(), line);
    });
  }

  return ColumnMap::fromStringColumns(names, std::move(columns));
}

}  // namespace velmora::data
