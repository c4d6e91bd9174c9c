/*
 * Looks up typed user options and records each key asked for, found or not. The record sits behind
 * a shared pointer, which is why const methods can add to it.
 */
#include <velmora/automl/ovex/OptionMap.h>
#include <velmora/utils/QuotedText.h>

#include <stdexcept>

namespace velmora::automl::ovex {

bool OptionMap::contains(const std::string& key) const {
  markRead(key);
  return _values.count(key) != 0;
}

bool OptionMap::wasRead(const std::string& key) const {
  // Asking here leaves no mark, so checking for ignored options does not change the answer.
  return _read->count(key) != 0;
}

void OptionMap::markRead(const std::string& key) const { _read->insert(key); }

template <typename T>
T OptionMap::get(const std::string& key, const std::string& typeName,
                 std::optional<T> defaultValue) const {
  // Marked before the lookup, so a missing or mistyped option counts as read too.
  markRead(key);
  auto found = _values.find(key);
  if (found == _values.end()) {
    if (defaultValue) {
      return std::move(*defaultValue);
    }
    throw std::invalid_argument("No value specified for parameter " +
                                quotedText(key) + ".");
  }
  // The stored type must match exactly: a uint32_t 5 requested as float throws, even if a default
  // was given.
  if (const T* value = std::get_if<T>(&found->second)) {
    return *value;
  }
  throw std::invalid_argument("Expected parameter " + quotedText(key) +
                              " to have type " + typeName + ".");
}

// The template body is visible only in this file, so another value type needs an instantiation
// here and its extern declaration in the header.
template bool OptionMap::get<bool>(const std::string&, const std::string&,
                                   std::optional<bool>) const;
template uint32_t OptionMap::get<uint32_t>(const std::string&,
                                           const std::string&,
                                           std::optional<uint32_t>) const;
template float OptionMap::get<float>(const std::string&, const std::string&,
                                     std::optional<float>) const;
template std::string OptionMap::get<std::string>(
    const std::string&, const std::string&, std::optional<std::string>) const;
template std::vector<int32_t> OptionMap::get<std::vector<int32_t>>(
    const std::string&, const std::string&,
    std::optional<std::vector<int32_t>>) const;

}  // namespace velmora::automl::ovex
