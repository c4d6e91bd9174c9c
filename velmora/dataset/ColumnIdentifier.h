#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::dataset {

class ColumnNumberMap;

// One input column of a block: by position, by header name, or (once a
// header resolved the name) both.
class ColumnIdentifier {
 public:
  ColumnIdentifier() = default;
  ColumnIdentifier(uint32_t number) : _number(number) {}          // NOLINT
  ColumnIdentifier(std::string name) : _name(std::move(name)) {}  // NOLINT

  bool hasNumber() const { return _number.has_value(); }
  bool hasName() const { return _name.has_value(); }
  uint32_t number() const;
  const std::string& name() const;
  // What a message calls the column: its name, or else its number.
  std::string displayName() const;

  // Takes the number of a named column from the header; no-op without a name.
  void updateColumnNumber(const ColumnNumberMap& header);

  // Both carry the same kinds (number, name).
  bool consistentWith(const ColumnIdentifier& other) const {
    return hasNumber() == other.hasNumber() && hasName() == other.hasName();
  }

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  std::optional<uint32_t> _number;
  std::optional<std::string> _name;
};

// What a block says produced one of its features.
struct Explanation {
  Explanation(const ColumnIdentifier& column, std::string keyword);

  // column_name: "name" | keyword: "word" | percentage_significance: 0.5
  std::string toString() const;

  uint32_t column_number = 0;
  float percentage_significance = 0.0f;
  std::string keyword;
  std::string column_name;
};

}  // namespace velmora::dataset
