#pragma once

#include <velmora/data/ColumnMapIterator.h>

#include <string>
#include <utility>
#include <vector>

namespace velmora::data {

// Chunks read once from an iterator and held in memory under its name, as an
// iterator that rewinds.
class HeldChunks final : public ColumnMapIterator {
 public:
  HeldChunks(std::vector<ColumnMap> chunks, std::string name)
      : _chunks(std::move(chunks)), _name(std::move(name)) {}

  // A copy of its own: readers shuffle and join chunks in place.
  std::optional<ColumnMap> next() final;
  void restart() final { _next = 0; }
  std::string resourceName() const final { return _name; }

 private:
  std::vector<ColumnMap> _chunks;
  std::string _name;
  size_t _next = 0;
};

}  // namespace velmora::data
