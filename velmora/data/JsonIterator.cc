#include "JsonIterator.h"

#include <velmora/utils/ParallelExceptions.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace velmora::data {

std::optional<ColumnMap> JsonIterator::next() {
  auto lines = _source->nextBatch(_rowsPerLoad);
  if (!lines) {
    return std::nullopt;
  }
  size_t num_lines = lines->size();
  size_t num_keys = _columns.size();
  auto columns = emptyStringColumns(num_keys, num_lines);

  ParallelExceptions errors(ParallelExceptions::Keep::Last);
#pragma omp parallel for schedule(static) if (num_lines > 1)
  for (size_t i = 0; i < num_lines; i++) {
    errors.run([&] {
      const std::string& line = (*lines)[i];
      // Strict: nothing may follow the value and comments are refused.
      auto row = nlohmann::json::parse(line, nullptr, /* allow_exceptions= */
                                       true, /* ignore_comments= */ false);
      if (!row.is_object()) {
        throw std::invalid_argument(
            "Expected row to be json object but received '" + line + "'.");
      }
      for (size_t k = 0; k < num_keys; k++) {
        auto member = row.find(_columns[k]);
        if (member == row.end()) {
          throw std::invalid_argument("Expected row to contain key '" +
                                      _columns[k] + "'.");
        }
        if (!member->is_string()) {
          throw std::invalid_argument(
              "Expected values of fields in row to be string.");
        }
        columns[k][i] = std::move(member->get_ref<std::string&>());
      }
    });
  }
  errors.rethrow();

  return ColumnMap::fromStringColumns(_columns, std::move(columns));
}

}  // namespace velmora::data
