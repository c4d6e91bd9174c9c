/*
 * Reads and checks integer settings that must fit in 32 bits, raising std::invalid_argument
 * instead of truncating. Both archive readers go through fit32, so they share one limit and one
 * message.
 */
#include <velmora/data/transformations/SettingChecks.h>

#include <velmora/utils/ParameterCheck.h>
#include <velmora/utils/QuotedText.h>

#include <limits>
#include <stdexcept>

namespace velmora::data {

namespace {

uint32_t fit32(uint64_t value, const std::string& key) {
  if (value > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("Archive value " + quotedText(key) + " of " +
                                std::to_string(value) +
                                " does not fit in 32 bits.");
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

uint32_t archiveU32(const ar::Archive& archive, const std::string& key) {
  return fit32(archive.getAs<uint64_t>(key), key);
}

std::optional<uint32_t> archiveOptU32(const ar::Archive& archive,
                                      const std::string& key) {
  // Absence is passed on as nullopt, leaving the default to the caller; a value that is present
  // but too large still fails.
  if (auto value = archive.getOpt<uint64_t>(key)) {
    return fit32(*value, key);
  }
  return std::nullopt;
}

void checkDivisor32(uint64_t value, const std::string& name) {
  checkPositive(value, name);
  // The largest accepted value is 2^32 - 1.
  if (value > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("Invalid parameter: " + name +
                                " must be below 2^32.");
  }
}

}  // namespace velmora::data
