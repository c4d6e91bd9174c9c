/*
 * Reads, resolves and archives a column reference that may hold a number, a name or both, and
 * turns it into explanation text. number() and name() throw when their part is absent, so callers
 * either ask hasNumber() or hasName() first or rely on that error.
 */
#include <velmora/dataset/ColumnIdentifier.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/dataset/ColumnarInput.h>

#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>

#include <sstream>
#include <stdexcept>

namespace velmora::dataset {

uint32_t ColumnIdentifier::number() const {
  if (!_number) {
    throw std::runtime_error(
        "Tried to get missing column number from ColumnIdentifier.");
  }
  return *_number;
}

const std::string& ColumnIdentifier::name() const {
  if (!_name) {
    throw std::runtime_error(
        "Tried to get missing column name from ColumnIdentifier.");
  }
  return *_name;
}

std::string ColumnIdentifier::displayName() const {
  if (_name) {
    return *_name;
  }
  return _number ? std::to_string(*_number) : std::string();
}

void ColumnIdentifier::updateColumnNumber(const ColumnNumberMap& header) {
  if (_name) {
    // The name stays, so another header can renumber the column: "text" gets 1 from the header
    // "id,text" and 0 from "text,id". If the name is not found, at() throws before the assignment
    // and the earlier number remains.
    _number = header.at(*_name);
  }
}

void ColumnIdentifier::save(ar::BinaryOutputArchive& archive) const {
  archive(_number, _name);
}

void ColumnIdentifier::load(ar::BinaryInputArchive& archive) {
  archive(_number, _name);
}

Explanation::Explanation(const ColumnIdentifier& column, std::string keyword)
    : keyword(std::move(keyword)) {
  // A column known only by number leaves column_name empty, and toString then prints empty quotes.
  if (column.hasName()) {
    column_name = column.name();
  }
  if (column.hasNumber()) {
    column_number = column.number();
  }
}

std::string Explanation::toString() const {
  std::ostringstream out;
  out << "column_name: \"" << column_name << "\" | keyword: \"" << keyword
      << "\" | percentage_significance: " << percentage_significance;
  return out.str();
}

}  // namespace velmora::dataset
