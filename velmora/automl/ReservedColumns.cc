/*
 * Recognizes and builds the internal column names, which have the form "__...__". The builders
 * wrap a user's column name and a suffix in that form, and checkNoReservedColumnNames rejects a
 * table whose own columns already have it.
 */
#include <velmora/automl/ReservedColumns.h>

#include <stdexcept>

namespace velmora::automl {

// The length test keeps the prefix and suffix from sharing characters: "___" passes both
// comparisons but has only three characters, so it is not reserved, while "____" is.
bool isReservedColumnName(const std::string& name) {
  // "__.*__" over the whole name; the dot takes no line break.
  if (name.size() < 4 || name.compare(0, 2, "__") != 0 ||
      name.compare(name.size() - 2, 2, "__") != 0) {
    return false;
  }
  // Walks just the characters between the two pairs of underscores; for "____" there are none and
  // the name is reserved.
  for (size_t i = 2; i + 2 < name.size(); i++) {
    if (name[i] == '\n' || name[i] == '\r') return false;
  }
  return true;
}

void checkNoReservedColumnNames(const ColumnDataTypes& types) {
  for (const auto& [name, type] : types) {
    if (isReservedColumnName(name)) {
      throw std::invalid_argument(
          "Column name '" + name +
          "' is a reserved column name. Input columns cannot start and end "
          "with '__'");
    }
  }
}

// For example, column "price" with suffix "date" gives "__price_date__".
std::string internalColumnName(const std::string& column,
                               const std::string& suffix) {
  return "__" + column + "_" + suffix + "__";
}

std::string tokenizedColumnName(const std::string& column) {
  return internalColumnName(column, "tokenized");
}

std::string categoricalColumnName(const std::string& column) {
  return internalColumnName(column, "categorical");
}

std::string sequenceColumnName(const std::string& column) {
  return internalColumnName(column, "sequence");
}

std::string dateColumnName(const std::string& column) {
  return internalColumnName(column, "date");
}

std::string itemIdsColumnName(const std::string& column) {
  return internalColumnName(column, "item_ids");
}

// Named by number instead of by column, so counter 3 gives "__categorical_temporal_3__"; distinct
// counters give distinct names.
std::string categoricalTemporalColumnName(uint32_t counter) {
  return "__categorical_temporal_" + std::to_string(counter) + "__";
}

}  // namespace velmora::automl
