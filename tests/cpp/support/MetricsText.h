#pragma once

// Reading sample values back out of the metrics text exposition.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace velmora::testing {

// The value of the first sample line that begins with `prefix`.
inline double sampleValue(const std::string& text, const std::string& prefix) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) {
      return std::stod(line.substr(line.rfind(' ') + 1));
    }
  }
  ADD_FAILURE() << "no sample " << prefix;
  return -1;
}

}  // namespace velmora::testing
