#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace velmora::exceptions {

// For features that are declared but not yet available.
class NotImplemented : public std::logic_error {
 public:
  explicit NotImplemented(const std::string& what)
      : std::logic_error("Function not yet implemented: " + what) {}
};

// A refusal of one row of a batch: the row's index in the batch travels
// with it, so that the layer that knows where the batch was read can name
// the row's line of the file. Caught as std::invalid_argument elsewhere.
class RowRefusal : public std::invalid_argument {
 public:
  RowRefusal(const std::string& what, size_t row)
      : std::invalid_argument(what), _row(row) {}
  size_t row() const { return _row; }

 private:
  size_t _row;
};

}  // namespace velmora::exceptions
