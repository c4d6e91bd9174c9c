/*
 * Builds a table of equally long named columns from samples, string vectors or delimited text, and
 * reorders, joins or cuts it by applying the same step to every column. Columns are held by shared
 * pointer, so maps may share them, and an in-place shuffle shows in each map that does. concat and
 * split consume their inputs and leave those maps cleared. Two records accompany the columns: the
 * names that some row lacks, which getColumn uses for its error, and each row's origin, which
 * permuteRows sets and shuffle keeps in step.
 */
#include "ColumnMap.h"

#include <velmora/utils/HugePages.h>

#include <velmora/dataset/CsvParser.h>
#include <velmora/utils/QuotedText.h>
#include <velmora/utils/Random.h>

#include <cstdint>
#include <numeric>
#include <tuple>
#include <type_traits>
#include <stdexcept>

namespace velmora::data {

ColumnMap::ColumnMap(Columns columns) : _columns(std::move(columns)) {
  if (_columns.empty()) {
    return;
  }
  // The first column sets the row count that all the others must match.
  _numRows = _columns.begin()->second->numRows();
  for (const auto& [name, column] : _columns) {
    if (column->numRows() != _numRows) {
      throw std::invalid_argument(
          "All columns must have the same number of rows.");
    }
  }
}

ColumnMap ColumnMap::fromSample(
    const std::unordered_map<std::string, std::string>& sample) {
  Columns columns;
  for (const auto& [name, value] : sample) {
    columns[name] = StringColumn::make({value});
  }
  return ColumnMap(std::move(columns));
}

namespace {

std::invalid_argument lackingColumn(size_t row, const std::string& name) {
  return std::invalid_argument("The row at index " + std::to_string(row) +
                               " has no column '" + name + "'.");
}

}  // namespace

// Turns row-wise samples into string columns. A name that some row lacks gets no column; it is
// recorded with the first such row, and the error waits until getColumn is asked for that name.
ColumnMap ColumnMap::fromPartialSamples(const std::vector<Sample>& samples) {
  // Each name's values, and the rows that hold it; a row without the name
  // leaves a gap, so a name met late starts with one per earlier row.
  struct Values {
    std::vector<std::string> list;
    // SIZE_MAX means that no gap has been found so far.
    size_t first_lacking = SIZE_MAX;
  };
  std::unordered_map<std::string, Values> values;
  for (size_t row = 0; row < samples.size(); row++) {
    for (const auto& [name, value] : samples[row]) {
      auto& entry = values[name];
      if (entry.list.empty()) {
        entry.list.reserve(samples.size());
      }
      // A list shorter than row means that rows list.size() to row - 1 lacked the name. Only the
      // first gap is kept. For a name in rows 0 and 3, the list has length 1 at row 3, so
      // first_lacking becomes 1.
      if (entry.list.size() < row && entry.first_lacking == SIZE_MAX) {
        entry.first_lacking = entry.list.size();
      }
      // Fills the gap with empty strings so that this value lands at index row.
      entry.list.resize(row);
      entry.list.push_back(value);
    }
  }
  ColumnMap map;
  // Set by hand, because there may be no complete column to take the count from.
  map._numRows = samples.size();
  for (auto& [name, entry] : values) {
    // Catches a gap at the end, which the loop above can't see: a name found only in rows 0 and 1
    // of 4 has a list of length 2, so row 2 is the first without it.
    if (entry.first_lacking == SIZE_MAX && entry.list.size() < samples.size()) {
      entry.first_lacking = entry.list.size();
    }
    if (entry.first_lacking != SIZE_MAX) {
      map._lacking.emplace(name, entry.first_lacking);
    } else {
      map._columns[name] = StringColumn::make(std::move(entry.list));
    }
  }
  return map;
}

// The strict form: any gap throws at once instead of when the column is asked for.
ColumnMap ColumnMap::fromSamples(const std::vector<Sample>& samples) {
  ColumnMap map = fromPartialSamples(samples);
  if (map._lacking.empty()) {
    return map;
  }
  // The earliest row, and of its missing names the first in byte order, so
  // the message does not hang on the order of a hash map.
  auto first = map._lacking.begin();
  for (auto it = map._lacking.begin(); it != map._lacking.end(); ++it) {
    // The tie compares rows first and names second. Among b at row 1, a at row 1 and c at row 0, c
    // wins; without c, a does.
    if (std::tie(it->second, it->first) < std::tie(first->second, first->first)) {
      first = it;
    }
  }
  throw lackingColumn(first->second, first->first);
}

// The first line gives the column names and each later line one row. A source without any line
// throws, while a header alone gives columns with no rows.
ColumnMap ColumnMap::fromDataSource(dataset::DataSource& source,
                                    char delimiter,
                                    std::vector<size_t>* row_lines) {
  auto header = source.nextLine();
  if (!header) {
    throw std::invalid_argument("Source was found to be empty.");
  }
  auto names = dataset::csv::parseLine(*header, delimiter);
  std::vector<std::vector<std::string>> values(names.size());
  while (auto line = source.nextLine()) {
    auto fields = dataset::csv::parseLine(*line, delimiter);
    // Tested before any field is stored, so all the value lists stay equally long.
    if (fields.size() != names.size()) {
      std::string joined;
      for (size_t i = 0; i < fields.size(); i++) {
        joined += (i > 0 ? std::string(1, delimiter) : "") + fields[i];
      }
      throw std::invalid_argument(
          "Received a row with a different number of entries than in the "
          "header. Expected " +
          std::to_string(names.size()) + " entries but received " +
          std::to_string(fields.size()) + " entries. Line: " + joined);
    }
    for (size_t i = 0; i < fields.size(); i++) {
      // Turns rows into columns: field i goes to the end of list i.
      values[i].push_back(std::move(fields[i]));
    }
    if (row_lines) {
      // Appended right after the row is stored, so in a vector that starts empty, entry i belongs
      // to row i. Entries already there are kept.
      row_lines->push_back(source.lastLineNumber());
    }
  }
  return fromStringColumns(names, std::move(values));
}

// values[i] belongs to names[i], so there must be at least as many lists as names. The constructor
// then tests that the lists are equally long.
ColumnMap ColumnMap::fromStringColumns(
    const std::vector<std::string>& names,
    std::vector<std::vector<std::string>>&& values) {
  Columns columns;
  for (size_t i = 0; i < names.size(); i++) {
    columns[names[i]] = StringColumn::make(std::move(values[i]));
  }
  return ColumnMap(std::move(columns));
}

std::string ColumnMap::formatColumnNames() const {
  std::string text = "[";
  for (const auto& [name, column] : _columns) {
    // A pipeline's own columns ("__name__", a form no user column may take)
    // mean nothing to the reader.
    bool internal = name.size() >= 4 && name.compare(0, 2, "__") == 0 &&
                    name.compare(name.size() - 2, 2, "__") == 0;
    if (!internal) {
      text += "'" + name + "', ";
    }
  }
  // Each name leaves a trailing comma and space, which are cut here: "['a', " becomes "['a'"
  // before the bracket closes it. With no name the text is just "[" and stays as it is.
  if (text.size() > 2) {
    text.resize(text.size() - 2);
  }
  return text + "]";
}

ColumnPtr ColumnMap::getColumn(const std::string& name) const {
  auto it = _columns.find(name);
  if (it == _columns.end()) {
    // A name that only some rows hold gets an error naming the first row without it, rather than
    // being reported as unknown.
    if (auto lacking = _lacking.find(name); lacking != _lacking.end()) {
      throw lackingColumn(lacking->second, name);
    }
    throw std::invalid_argument("Unable to find column with name '" + name +
                                "'. The columns found are " +
                                formatColumnNames() + ".");
  }
  return it->second;
}

std::vector<std::string> ColumnMap::columns() const {
  std::vector<std::string> names;
  names.reserve(_columns.size());
  for (const auto& [name, column] : _columns) {
    names.push_back(name);
  }
  return names;
}

namespace {

// What a caller wanted of a column that holds something else, in the
// user's words; a column read from text holds strings until a
// transformation casts it.
template <typename T>
std::string wrongKind(const std::string& name, bool one_per_row) {
  const char* one = "string";
  const char* many = "strings";
  // Stays null for strings, which need no cast, so their message ends without the hint.
  const char* casts = nullptr;
  if constexpr (std::is_same_v<T, uint32_t>) {
    one = "whole number";
    many = "whole numbers";
    // A lookup for one value per row names only the cast that yields one; an array lookup accepts
    // either kind of column and names both.
    casts = one_per_row ? "ToTokens" : "ToTokens or ToTokenArrays";
  } else if constexpr (std::is_same_v<T, float>) {
    one = "decimal";
    many = "decimals";
    casts = one_per_row ? "ToDecimals" : "ToDecimals or ToDecimalArrays";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    one = "timestamp";
    many = "timestamps";
    casts = "ToTimestamps";
  }
  std::string text = "Column " + quotedText(name) + " does not hold " +
                     (one_per_row ? std::string("one ") + one + " per row"
                                  : std::string(many)) +
                     ", as it must here.";
  if (casts) {
    text += std::string(" A column read from text holds strings: ") + casts +
            " turns them into " + many + ".";
  }
  return text;
}

}  // namespace

// Value columns pass as well, because ValueColumnBase derives from ArrayColumnBase; their rows
// then have length one.
template <typename T>
ArrayColumnBasePtr<T> ColumnMap::getArrayColumn(const std::string& name) const {
  auto column = std::dynamic_pointer_cast<ArrayColumnBase<T>>(getColumn(name));
  if (!column) {
    throw std::invalid_argument(wrongKind<T>(name, /* one_per_row= */ false));
  }
  return column;
}

// Array columns fail here even if each of their rows has one element, since the test is on the
// type.
template <typename T>
ValueColumnBasePtr<T> ColumnMap::getValueColumn(const std::string& name) const {
  auto column = std::dynamic_pointer_cast<ValueColumnBase<T>>(getColumn(name));
  if (!column) {
    throw std::invalid_argument(wrongKind<T>(name, /* one_per_row= */ true));
  }
  return column;
}

// The two getters are defined in this file, so callers elsewhere can use only the element types
// listed here.
template ArrayColumnBasePtr<uint32_t> ColumnMap::getArrayColumn(
    const std::string&) const;
template ArrayColumnBasePtr<float> ColumnMap::getArrayColumn(
    const std::string&) const;
template ArrayColumnBasePtr<std::string> ColumnMap::getArrayColumn(
    const std::string&) const;
template ValueColumnBasePtr<uint32_t> ColumnMap::getValueColumn(
    const std::string&) const;
template ValueColumnBasePtr<float> ColumnMap::getValueColumn(
    const std::string&) const;
template ValueColumnBasePtr<std::string> ColumnMap::getValueColumn(
    const std::string&) const;
template ValueColumnBasePtr<int64_t> ColumnMap::getValueColumn(
    const std::string&) const;

// Adds or replaces a column. The row count must match even when the map has no columns yet.
void ColumnMap::setColumn(const std::string& name, ColumnPtr column) {
  if (column->numRows() != _numRows) {
    throw std::invalid_argument(
        "Cannot insert a Column with a different number of rows into a "
        "ColumnMap.");
  }
  _columns[name] = std::move(column);
  // The name now has a value in every row, so its record of a gap must go.
  _lacking.erase(name);
}

// The row count stays, even when the last column goes. A name known only as lacking is not a
// column, so dropping it throws.
void ColumnMap::dropColumn(const std::string& name) {
  if (!_columns.erase(name)) {
    throw std::runtime_error("Cannot drop column '" + name +
                             "' from column map with columns " +
                             formatColumnNames() + ".");
  }
}

// The result shares the column objects instead of copying them, so shuffling either map reorders
// the selected columns in both. Row origins are not carried over.
ColumnMap ColumnMap::selectColumns(
    const std::vector<std::string>& names) const {
  Columns selected;
  for (const auto& name : names) {
    selected[name] = getColumn(name);
  }
  return ColumnMap(std::move(selected));
}

// One permutation serves every column, which keeps the values of a row together. It depends only
// on the seed and the row count.
void ColumnMap::shuffle(uint32_t seed) {
  std::vector<size_t> permutation(_numRows);
  std::iota(permutation.begin(), permutation.end(), 0);
  Mt19937 gen(seed);
  standardShuffle(permutation, gen);
  for (auto& [name, column] : _columns) {
    column->shuffle(permutation);
  }
  if (_row_origins) {
    // Built in a new vector, because writing in place would overwrite origins still to be read.
    // Origins {5, 7, 9} under permutation {2, 0, 1} become {9, 5, 7}.
    auto origins = std::make_shared<std::vector<size_t>>(_numRows);
    for (size_t i = 0; i < _numRows; i++) {
      (*origins)[i] = (*_row_origins)[permutation[i]];
    }
    _row_origins = std::move(origins);
  }
}

ColumnMap ColumnMap::permute(const std::vector<size_t>& permutation) const {
  Columns result;
  for (const auto& [name, column] : _columns) {
    result[name] = column->permute(permutation);
  }
  return ColumnMap(std::move(result));
}

// Like permute, but also records where each row came from. Origins chain back to the first source:
// taking rows {4, 2} and then {1, 1, 0} of that result gives {2, 2, 4}.
ColumnMap ColumnMap::permuteRows(const std::vector<size_t>& sources) const {
  ColumnMap result = permute(sources);
  auto origins = std::make_shared<std::vector<size_t>>(sources);
  if (_row_origins) {
    for (size_t& origin : *origins) {
      origin = (*_row_origins)[origin];
    }
  }
  result._row_origins = std::move(origins);
  return result;
}

ColumnMap ColumnMap::concat(ColumnMap& other) {
  if (&other == this) {
    throw std::invalid_argument("Cannot concatenate a ColumnMap with itself.");
  }
  // Equal counts, with every name found in the other map, mean that the two sets of names are the
  // same.
  bool same_names = _columns.size() == other._columns.size();
  for (const auto& [name, column] : _columns) {
    same_names = same_names && other._columns.count(name);
  }
  if (!same_names) {
    throw std::invalid_argument(
        "Cannot call concat on ColumnMaps with different columns. One "
        "ColumnMap has columns " +
        formatColumnNames() + " and the other has columns " +
        other.formatColumnNames() + ".");
  }
  // Every pair is tested before any column is joined; otherwise a mismatch in a later column would
  // leave both maps half consumed.
  for (const auto& [name, column] : _columns) {
    const auto& theirs = other._columns.at(name);
    // checkConcat tests the dimension too, but a column doesn't know its name; testing here lets
    // the message give it.
    if (column->dim() != theirs->dim()) {
      throw std::invalid_argument("Cannot concatenate column '" + name +
                                  "'. The dimensions don't match between "
                                  "column maps.");
    }
    column->checkConcat(theirs);
  }
  Columns result;
  for (auto& [name, column] : _columns) {
    result[name] = column->concat(other._columns.at(name));
  }
  // The joined columns have given up their rows, so neither map may keep them.
  clear();
  other.clear();
  return ColumnMap(std::move(result));
}

std::pair<ColumnMap, ColumnMap> ColumnMap::split(size_t offset) {
  // With 5 rows, offsets 0 to 4 pass; 0 gives an empty front. A map without rows can't be split.
  if (offset >= _numRows) {
    throw std::invalid_argument(
        "invalid split offset " + std::to_string(offset) +
        " for ColumnMap with " + std::to_string(_numRows) + " rows.");
  }
  Columns front;
  Columns back;
  for (auto& [name, column] : _columns) {
    auto [a, b] = column->split(offset);
    front[name] = std::move(a);
    back[name] = std::move(b);
  }
  clear();
  return {ColumnMap(std::move(front)), ColumnMap(std::move(back))};
}

// Makes num_columns lists of num_rows empty strings each, ready to be filled by index. A single
// column, or 1000 rows or fewer, is handled without extra threads.
std::vector<std::vector<std::string>> emptyStringColumns(size_t num_columns,
                                                         size_t num_rows) {
  std::vector<std::vector<std::string>> columns(num_columns);
#pragma omp parallel for schedule(static) if (num_columns > 1 && \
                                              num_rows > 1000)
  for (size_t j = 0; j < num_columns; j++) {
    // The order matters: reserve gets the memory, the advice covers it while its pages are still
    // untouched, and resize then writes the strings into it.
    columns[j].reserve(num_rows);
    adviseHugePages(columns[j].data(), num_rows * sizeof(std::string));
    columns[j].resize(num_rows);
  }
  return columns;
}

// Resets the row count and both side records along with the columns, so that nothing describes
// rows that are gone.
void ColumnMap::clear() {
  _columns.clear();
  _numRows = 0;
  _lacking.clear();
  _row_origins.reset();
}

}  // namespace velmora::data
