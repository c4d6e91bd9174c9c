#pragma once

#include <velmora/data/ColumnMap.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::data {

// For each feature of a transformed sample, which part of the user's input
// produced it, in words. Seeded from a one-row table of the sample.
class ExplanationMap {
 public:
  explicit ExplanationMap(const ColumnMap& input);

  void store(const std::string& column, uint64_t index,
             std::string explanation) {
    _byIndex[column][index] = std::move(explanation);
  }
  void storeKey(const std::string& column, const std::string& key,
                std::string explanation) {
    _byKey[column][key] = std::move(explanation);
  }

  const std::string& explain(const std::string& column, uint64_t index) const;
  const std::string& explainKey(const std::string& column,
                                const std::string& key) const;
  std::vector<std::string> explanationsForColumn(
      const std::string& column) const;

 private:
  std::unordered_map<std::string, std::unordered_map<uint64_t, std::string>>
      _byIndex;
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>>
      _byKey;
};

}  // namespace velmora::data
