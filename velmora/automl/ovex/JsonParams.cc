/*
 * Reads typed values out of a JSON configuration, with errors that name the offending key or file.
 * Each get...Param function accepts a literal of its type directly; anything else goes to
 * getUserParameter, which expects an object pointing at a user parameter. Such a reference takes
 * the user's value itself or uses it to pick from "param_options". Both routes keep JSON integers
 * within 32 bits, and requireKey is the common check that a key exists.
 */
#include <velmora/automl/ovex/JsonParams.h>

#include <velmora/automl/ovex/ConfigFile.h>
#include <velmora/utils/FileHelpers.h>
#include <velmora/utils/JsonText.h>
#include <velmora/utils/QuotedText.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <stdexcept>

namespace velmora::automl::ovex {

using nlohmann::json;

json parseJsonFile(const std::string& path) {
  std::string text = loadJsonFile(path);
  try {
    return json::parse(text, /* cb= */ nullptr,
                       /* allow_exceptions= */ true,
                       /* ignore_comments= */ false);
  } catch (const json::exception& e) {
    // A number past the float range is refused here too.
    throw std::runtime_error("File '" + path + "' is not valid JSON: " +
                             jsonRefusalText(e));
  }
}

void rethrowNamingConfigFile(const std::string& path) {
  try {
    // A bare throw needs an exception in flight; called outside a handler it would end the
    // program. JSON errors become std::invalid_argument, and others are passed on while still
    // being handled.
    throw;
  } catch (const json::exception& e) {
    throw std::invalid_argument(namingFile(jsonRefusalText(e), path));
  } catch (...) {
    rethrowNamingSource(path);
  }
}

namespace {

constexpr uint64_t kMaxUnsigned32 = std::numeric_limits<uint32_t>::max();

[[noreturn]] void throwOutOfRange(const std::string& key) {
  throw std::invalid_argument("Expected " + quotedText(key) +
                              " to be an integer from 0 to 4294967295.");
}

// A JSON integer as an unsigned 32-bit value, refusing what would wrap.
uint32_t integerInRange(const json& value, const std::string& key) {
  // The JSON library stores parsed non-negative integers as unsigned. Reading them as uint64_t
  // matters for the largest ones: 18446744073709551615 taken as int64_t would turn into -1.
  if (value.is_number_unsigned()) {
    auto number = value.get<uint64_t>();
    if (number > kMaxUnsigned32) throwOutOfRange(key);
    return static_cast<uint32_t>(number);
  }
  auto number = value.get<int64_t>();
  // The sign is tested before the cast, which would turn a negative number into a huge positive
  // one.
  if (number < 0 || static_cast<uint64_t>(number) > kMaxUnsigned32) {
    throwOutOfRange(key);
  }
  return static_cast<uint32_t>(number);
}

// How an entry of "param_options" becomes each type: the JSON library's
// conversion (and its type error), with integers kept in range.
template <typename T>
T convertOption(const json& value, const std::string& /* key */) {
  return value.get<T>();
}

template <>
uint32_t convertOption<uint32_t>(const json& value, const std::string& key) {
  // True for signed and unsigned integers alike, so -1 is refused by the range check instead of
  // wrapping to 4294967295.
  if (value.is_number_integer()) {
    return integerInRange(value, key);
  }
  if (value.is_number_float()) {
    // The library truncates a fraction; values it cannot represent are
    // refused instead (NaN fails both comparisons).
    double number = value.get<double>();
    // The upper bound is 4294967296, exclusive, so 4294967295.7 passes and truncates to
    // 4294967295, while -0.5 is refused although it would truncate to 0. Writing the test as a
    // negated condition is what catches NaN.
    if (!(number >= 0.0 && number < static_cast<double>(kMaxUnsigned32) + 1)) {
      throwOutOfRange(key);
    }
    return static_cast<uint32_t>(number);
  }
  // Neither integer nor float: the library turns a boolean into 0 or 1 and throws its type error
  // for a string.
  return value.get<uint32_t>();
}

template <typename T>
T getUserParameter(const json& object, const std::string& key,
                   const OptionMap& params, const std::string& typeName) {
  // Callers have already passed requireKey for this key, so at() finds it.
  const json& reference = object.at(key);
  if (!reference.is_object()) {
    throw std::invalid_argument(
        "Expected an object containing the user input parameter name if "
        "parameter " +
        quotedText(key) + " is not specified as a literal.");
  }
  std::string paramName = getString(reference, "param_name");
  // With param_name "size" and options {"small": 128, "large": 512}, a user value of "small"
  // yields 128. The user's value must then be a string, whatever T is, and a choice that is not
  // listed fails in requireKey under the choice's own name.
  if (reference.contains("param_options")) {
    auto choice = params.get<std::string>(paramName, "string");
    json options = getObject(reference, "param_options");
    return convertOption<T>(requireKey(options, choice), key);
  }
  return params.get<T>(paramName, typeName);
}

}  // namespace

const json& requireKey(const json& object, const std::string& key) {
  // A value that is no object gets the same message as a missing key. The result refers into
  // `object` and is valid only as long as that lives.
  if (!object.is_object() || !object.contains(key)) {
    throw std::invalid_argument("Expect object to contain key " +
                                quotedText(key) + ".");
  }
  return object.at(key);
}

std::string getString(const json& object, const std::string& key) {
  const json& value = requireKey(object, key);
  if (!value.is_string()) {
    throw std::invalid_argument("Expected " + quotedText(key) +
                                " to be a string.");
  }
  return value.get<std::string>();
}

json getObject(const json& object, const std::string& key) {
  const json& value = requireKey(object, key);
  if (!value.is_object()) {
    throw std::invalid_argument("Expected " + quotedText(key) +
                                " to be an object.");
  }
  // Returned as a copy, so unlike requireKey's result it may outlive `object`.
  return value;
}

json getArray(const json& object, const std::string& key) {
  const json& value = requireKey(object, key);
  if (!value.is_array()) {
    throw std::invalid_argument("Expected " + quotedText(key) +
                                " to be an array.");
  }
  return value;
}

bool getBoolParam(const json& object, const std::string& key,
                  const OptionMap& params) {
  const json& value = requireKey(object, key);
  if (value.is_boolean()) {
    return value.get<bool>();
  }
  return getUserParameter<bool>(object, key, params, "boolean");
}

uint32_t getIntegerParam(const json& object, const std::string& key,
                         const OptionMap& params) {
  const json& value = requireKey(object, key);
  // A literal 3.0 is not an integer here and is refused as a malformed reference, while the same
  // 3.0 inside "param_options" is converted to 3.
  if (value.is_number_integer()) {
    return integerInRange(value, key);
  }
  return getUserParameter<uint32_t>(object, key, params, "integer");
}

float getFloatParam(const json& object, const std::string& key,
                    const OptionMap& params) {
  const json& value = requireKey(object, key);
  // Only numbers written with a fraction or exponent match: 1.0 is a literal, whereas 1 is taken
  // for a reference and refused.
  if (value.is_number_float()) {
    return value.get<float>();
  }
  return getUserParameter<float>(object, key, params, "float");
}

std::string getStringParam(const json& object, const std::string& key,
                           const OptionMap& params) {
  const json& value = requireKey(object, key);
  // A plain string is always the value itself; naming a user parameter takes the object form.
  if (value.is_string()) {
    return value.get<std::string>();
  }
  return getUserParameter<std::string>(object, key, params, "string");
}

}  // namespace velmora::automl::ovex
