#pragma once

namespace velmora {

// The library version: what saved models carry and their version check
// compares. It names no commit, so every build of a release writes the same
// bytes.
inline constexpr const char* kVersion = "0.7.39";

// The library version and, after a "+", the commit the library was built
// from where the build knew it ("0.7.39+718aa53"): the module's __version__,
// the logger's start-up line and a saved model's metadata file.
const char* buildVersion();

}  // namespace velmora
