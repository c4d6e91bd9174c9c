#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::automl::ovex {

// A validation pass as Python describes it. Training takes its validation
// data and cadence through its own arguments; this record is only built and
// read back.
struct ValidationOptions {
  std::string filename;
  std::vector<std::string> metrics;
  // Unset: validate after every epoch.
  std::optional<uint32_t> steps_per_validation;
  bool sparse_validation = false;
};

}  // namespace velmora::automl::ovex
