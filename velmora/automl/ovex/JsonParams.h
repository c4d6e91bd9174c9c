#pragma once

#include <velmora/automl/ovex/OptionMap.h>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace velmora::automl::ovex {

// Typed reads of a configuration object. The *Param readers take either a
// literal of their type or a reference to a user parameter:
//   {"param_name": name}                       the parameter itself, or
//   {"param_name": name, "param_options": {…}} the entry of "param_options"
//                                              named by the string parameter.

// A configuration file (see ConfigFile.h) parsed strictly: no comments, and
// a parse error raises the JSON library's exception.
nlohmann::json parseJsonFile(const std::string& path);

// Rethrows the exception being handled while a model was built from the
// configuration file at path, its text naming the file: " In file
// '<path>'." after it. The JSON library's own errors (a value of the wrong
// type) become std::invalid_argument without their bracketed id.
[[noreturn]] void rethrowNamingConfigFile(const std::string& path);

// The value under `key`; `object` must be a JSON object holding it.
const nlohmann::json& requireKey(const nlohmann::json& object,
                                 const std::string& key);

// Literal-only reads.
std::string getString(const nlohmann::json& object, const std::string& key);
nlohmann::json getObject(const nlohmann::json& object, const std::string& key);
nlohmann::json getArray(const nlohmann::json& object, const std::string& key);

// Literal-or-reference reads. Integers are unsigned 32-bit: a JSON integer
// literal (no fraction or exponent) outside that range is refused, never
// wrapped; floats take a JSON number with a fraction or exponent only.
bool getBoolParam(const nlohmann::json& object, const std::string& key,
                  const OptionMap& params);
uint32_t getIntegerParam(const nlohmann::json& object, const std::string& key,
                         const OptionMap& params);
float getFloatParam(const nlohmann::json& object, const std::string& key,
                    const OptionMap& params);
std::string getStringParam(const nlohmann::json& object, const std::string& key,
                           const OptionMap& params);

}  // namespace velmora::automl::ovex
