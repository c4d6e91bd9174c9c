#pragma once

#include <cstddef>
#include <exception>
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
// `read_row`: the row was already traced back through the steps that make
// rows from rows, to the batch as read.
class RowRefusal : public std::invalid_argument {
 public:
  RowRefusal(const std::string& what, size_t row, bool read_row = false)
      : std::invalid_argument(what), _row(row), _read_row(read_row) {}
  size_t row() const { return _row; }
  bool isReadRow() const { return _read_row; }

 private:
  size_t _row;
  bool _read_row;
};

// A row that could not be read at all (a line that is no JSON): its index
// in the batch travels with it, as a RowRefusal's does, so that its line is
// named, while it stays the runtime error it is.
class RowFailure : public std::runtime_error {
 public:
  RowFailure(const std::string& what, size_t row)
      : std::runtime_error(what), _row(row) {}
  size_t row() const { return _row; }

 private:
  size_t _row;
};

// The exception being handled, a refusal (std::invalid_argument) made a
// RowRefusal of `row` (a row index from an inner loop means nothing to the
// caller): what a loop over a batch keeps of a row's failure.
std::exception_ptr currentAsRowRefusal(size_t row);

}  // namespace velmora::exceptions
