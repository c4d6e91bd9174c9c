#pragma once

#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::automl::ovex {

// The user's options: name to one value of a fixed set of types. Readers go
// through the typed getters so a missing or mistyped option always fails
// with the same two messages; values are never converted between types.
class OptionMap {
 public:
  using Value =
      std::variant<bool, uint32_t, float, std::string, std::vector<int32_t>>;

  OptionMap() = default;
  OptionMap(std::initializer_list<std::pair<const std::string, Value>> values)
      : _values(values) {}

  void set(const std::string& key, Value value) {
    _values[key] = std::move(value);
  }
  bool contains(const std::string& key) const;
  const std::unordered_map<std::string, Value>& values() const {
    return _values;
  }

  // `typeName` is the word the caller wants in the type error; the default
  // serves only for an absent key.
  template <typename T>
  T get(const std::string& key, const std::string& typeName,
        std::optional<T> defaultValue = std::nullopt) const;

  // Whether a getter or `contains` has asked for the key: an option nobody
  // asked for while the model was built is one the model ignores. Copies
  // share the record, so a reader holding a copy counts too.
  bool wasRead(const std::string& key) const;

 private:
  void markRead(const std::string& key) const;

  std::unordered_map<std::string, Value> _values;
  std::shared_ptr<std::unordered_set<std::string>> _read =
      std::make_shared<std::unordered_set<std::string>>();
};

extern template bool OptionMap::get<bool>(const std::string&,
                                          const std::string&,
                                          std::optional<bool>) const;
extern template uint32_t OptionMap::get<uint32_t>(
    const std::string&, const std::string&, std::optional<uint32_t>) const;
extern template float OptionMap::get<float>(const std::string&,
                                            const std::string&,
                                            std::optional<float>) const;
extern template std::string OptionMap::get<std::string>(
    const std::string&, const std::string&, std::optional<std::string>) const;
extern template std::vector<int32_t> OptionMap::get<std::vector<int32_t>>(
    const std::string&, const std::string&,
    std::optional<std::vector<int32_t>>) const;

}  // namespace velmora::automl::ovex
