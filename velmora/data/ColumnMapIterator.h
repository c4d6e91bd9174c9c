#pragma once

#include <velmora/data/ColumnMap.h>

#include <memory>
#include <optional>
#include <string>

namespace velmora::data {

// Yields a source's rows as column tables, one chunk at a time.
class ColumnMapIterator {
 public:
  // The next chunk; none when the source has no row left.
  virtual std::optional<ColumnMap> next() = 0;
  virtual void restart() = 0;
  // Whether restart can start again after any amount has been read; a pipe
  // cannot.
  virtual bool canRewind() const { return true; }
  virtual std::string resourceName() const = 0;
  // The line of the resource (from 1) on which row `row` of the last chunk
  // begins; 0 where not known.
  virtual size_t rowLine(size_t /*row*/) const { return 0; }

  virtual ~ColumnMapIterator() = default;
};

using ColumnMapIteratorPtr = std::shared_ptr<ColumnMapIterator>;

}  // namespace velmora::data
