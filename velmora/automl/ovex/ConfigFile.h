#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::automl::ovex {

// Model configuration files hold their JSON text scrambled byte by byte with
// a fixed key, so a plain JSON file is not taken as a configuration.

// Byte i of the text XOR key byte (i mod key length); its own inverse.
std::string scrambleText(const std::string& text);

// The key comes from this environment variable, as hex digits, when it is
// set; otherwise it is the library's default 100-byte key, which every
// configuration file written without the setting uses.
inline constexpr const char* kScrambleKeySetting = "VELMORA_CONFIG_SCRAMBLE_KEY";
std::vector<uint8_t> configScrambleKey();

// The plain text of a configuration file; parsing is the caller's.
std::string loadJsonFile(const std::string& path);

// Writes a configuration file that loadJsonFile reads back as `text`.
void saveJsonFile(const std::string& text, const std::string& path);

}  // namespace velmora::automl::ovex
