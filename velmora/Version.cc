#include <velmora/Version.h>

#include <string>

// Given by the build from the source checkout's HEAD; empty outside one.
#ifndef VELMORA_BUILD_COMMIT
#define VELMORA_BUILD_COMMIT ""
#endif

namespace velmora {

const char* buildVersion() {
  static const std::string version =
      std::string(kVersion) +
      (VELMORA_BUILD_COMMIT[0] == '\0' ? "" : "+" VELMORA_BUILD_COMMIT);
  return version.c_str();
}

}  // namespace velmora
