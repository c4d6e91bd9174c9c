#pragma once

#include <stdexcept>
#include <string>

namespace velmora::exceptions {

// For features that are declared but not yet available.
class NotImplemented : public std::logic_error {
 public:
  explicit NotImplemented(const std::string& what)
      : std::logic_error("Function not yet implemented: " + what) {}
};

}  // namespace velmora::exceptions
