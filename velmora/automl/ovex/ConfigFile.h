#pragma once

#include <string>

namespace velmora::automl::ovex {

// Model configuration files hold their JSON text scrambled byte by byte with
// a fixed key, so a plain JSON file is not taken as a configuration.

// Byte i of the text XOR key byte (i mod 100); its own inverse.
std::string scrambleText(const std::string& text);

// The plain text of a configuration file; parsing is the caller's.
std::string loadJsonFile(const std::string& path);

// Writes a configuration file that loadJsonFile reads back as `text`.
void saveJsonFile(const std::string& text, const std::string& path);

}  // namespace velmora::automl::ovex
