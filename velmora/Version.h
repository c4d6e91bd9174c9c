#pragma once

namespace velmora {

// The library version string carried by saved models, the module's
// __version__ and the logger's start-up line.
inline constexpr const char* kVersion = "0.7.39+9da477f";

}  // namespace velmora
