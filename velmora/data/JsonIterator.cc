/*
 * Reads one JSON object per line into string columns. next passes the shared chunk reader a
 * callback that parses a line, checks it and moves the wanted members into that line's row. Lines
 * are handled in parallel, so the callback must write to no other shared data. A bad line's
 * exception is raised by that reader after its loop.
 */
#include "JsonIterator.h"

#include <velmora/data/StringChunks.h>
#include <velmora/utils/JsonText.h>
#include <velmora/utils/QuotedText.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace velmora::data {

std::optional<ColumnMap> JsonIterator::next() {
  return readStringChunk(
      *_source, _rowsPerLoad, _columns,
      [&](const std::string& line, RowSink& sink) {
        // Strict: nothing may follow the value and comments are refused.
        nlohmann::json row;
        try {
          row = nlohmann::json::parse(line, nullptr,
                                      /* allow_exceptions= */ true,
                                      /* ignore_comments= */ false);
        } catch (const nlohmann::json::exception& e) {
          // A number past the float range is refused here too.
          throw std::runtime_error("Expected row to be json but received " +
                                   quotedText(line) + ": " +
                                   jsonRefusalText(e));
        }
        if (!row.is_object()) {
          throw std::invalid_argument(
              "Expected row to be json object but received " +
              quotedText(line) + ".");
        }
        for (size_t k = 0; k < _columns.size(); k++) {
          // Members not named in _columns are ignored, while a missing name refuses the line.
          auto member = row.find(_columns[k]);
          if (member == row.end()) {
            throw std::invalid_argument("Expected row to contain key '" +
                                        _columns[k] + "'.");
          }
          // No conversion is made: for column a, {"a": 1} is refused where {"a": "1"} passes.
          if (!member->is_string()) {
            throw std::invalid_argument(
                "Expected values of fields in row to be string.");
          }
          sink.set(k, std::move(member->get_ref<std::string&>()));
        }
      });
}

}  // namespace velmora::data
