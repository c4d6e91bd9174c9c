#pragma once

#include <velmora/core/sampling/MachIndex.h>
#include <cstdint>
#include <vector>

namespace velmora::dataset::mach {

// Inserts into an index on behalf of one call that inserts many entities:
// unless the call commits, the entities inserted through it are erased again
// when it goes out of scope, so a call refused part-way leaves the index as
// it found it. Erasing an entity removes it from the back of its buckets,
// where its insert put it, so the other entities keep their order.
class MachIndexInsertions {
 public:
  explicit MachIndexInsertions(MachIndex& index) : _index(index) {}
  ~MachIndexInsertions();

  MachIndexInsertions(const MachIndexInsertions&) = delete;
  MachIndexInsertions& operator=(const MachIndexInsertions&) = delete;

  void insert(uint32_t entity, const std::vector<uint32_t>& hashes);
  // The entities inserted so far stay.
  void commit() { _inserted.clear(); }

 private:
  MachIndex& _index;
  std::vector<uint32_t> _inserted;
};

}  // namespace velmora::dataset::mach
