/*
 * Records, for a single input row, a phrase telling where each value came from, and looks the
 * phrases up again. Construction seeds the map from the row's columns; store and storeKey can add
 * or replace phrases after that. Numbered features and string features sit in two separate maps,
 * both keyed first by column name: explain reads one, explainKey the other. explanationsForColumn
 * joins the two.
 */
#include "ExplanationMap.h"

#include <sstream>
#include <stdexcept>

namespace velmora::data {

ExplanationMap::ExplanationMap(const ColumnMap& input) {
  if (input.numRows() != 1) {
    throw std::invalid_argument(
        "ExplanationMap can only be constructed from column maps with a "
        "single row.");
  }
  for (const auto& [name, column] : input) {
    std::string suffix = " from column '" + name + "'";
    if (auto tokens =
            std::dynamic_pointer_cast<ArrayColumnBase<uint32_t>>(column)) {
      // The token is its own index, so a repeated token keeps one entry, and an empty row leaves
      // the column without any.
      for (uint32_t token : tokens->row(0)) {
        store(name, token, "token " + std::to_string(token) + suffix);
      }
    } else if (auto decimals =
                   std::dynamic_pointer_cast<ArrayColumnBase<float>>(column)) {
      auto row = decimals->row(0);
      // Decimals are indexed by position: the row {0.5, 2} of column 'x' stores "decimal 2 from
      // column 'x'" at index 1.
      for (size_t i = 0; i < row.size(); i++) {
        // A default stream writes like %g: six significant digits.
        std::ostringstream text;
        text << "decimal " << row[i] << suffix;
        store(name, i, text.str());
      }
    } else if (auto strings =
                   std::dynamic_pointer_cast<ValueColumnBase<std::string>>(
                       column)) {
      // The string itself is the key, and the phrase names only the column.
      storeKey(name, strings->value(0), "column '" + name + "'");
    } else if (auto times = std::dynamic_pointer_cast<ValueColumnBase<int64_t>>(
                   column)) {
      store(name, 0, "timestamp " + std::to_string(times->value(0)) + suffix);
    } else {
      throw std::invalid_argument("Unsupported input column type for RCA.");
    }
  }
}

const std::string& ExplanationMap::explain(const std::string& column,
                                           uint64_t index) const {
  // A column seeded only with a string is in _byKey, so looking it up here fails as an unknown
  // column.
  auto found = _byIndex.find(column);
  if (found == _byIndex.end()) {
    throw std::runtime_error("No explanations found for column '" + column +
                             "'.");
  }
  auto entry = found->second.find(index);
  if (entry == found->second.end()) {
    throw std::runtime_error("No explanation found for feature " +
                             std::to_string(index) + " in column '" + column +
                             "'.");
  }
  return entry->second;
}

const std::string& ExplanationMap::explainKey(const std::string& column,
                                              const std::string& key) const {
  auto found = _byKey.find(column);
  if (found == _byKey.end()) {
    throw std::runtime_error("No explanations found for column '" + column +
                             "'.");
  }
  auto entry = found->second.find(key);
  if (entry == found->second.end()) {
    throw std::runtime_error("No explanation found for feature '" + key +
                             "' in column '" + column + "'.");
  }
  return entry->second;
}

// An unknown column gives an empty list rather than an error. Numbered features come first, but
// the order within each group is that of an unordered map.
std::vector<std::string> ExplanationMap::explanationsForColumn(
    const std::string& column) const {
  std::vector<std::string> all;
  if (auto found = _byIndex.find(column); found != _byIndex.end()) {
    for (const auto& [index, text] : found->second) {
      all.push_back(text);
    }
  }
  if (auto found = _byKey.find(column); found != _byKey.end()) {
    for (const auto& [key, text] : found->second) {
      all.push_back(text);
    }
  }
  return all;
}

}  // namespace velmora::data
