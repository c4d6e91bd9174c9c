#pragma once

#include <velmora/archive/Archive.h>

#include <cstdint>
#include <optional>
#include <string>

// Checks shared by the transformations' constructors and archive readers.
namespace velmora::data {

// A 32-bit setting stored as an unsigned 64-bit archive value; a value that
// does not fit is refused rather than cut.
uint32_t archiveU32(const ar::Archive& archive, const std::string& key);
std::optional<uint32_t> archiveOptU32(const ar::Archive& archive,
                                      const std::string& key);

// A range that 32-bit ids are reduced into: neither 0 (modulo 0) nor 2^32 or
// more (its 32-bit divisor would be 0).
void checkDivisor32(uint64_t value, const std::string& name);

}  // namespace velmora::data
