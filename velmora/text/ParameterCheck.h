#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// Refuses a size parameter of 0: "Invalid parameter: <name> must be greater
// than 0.".
void checkPositive(uint64_t value, const std::string& name);

}  // namespace velmora
