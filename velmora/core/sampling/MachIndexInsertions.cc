/*
 * Undoes a series of inserts, newest first, unless they were committed.
 */
#include <velmora/core/sampling/MachIndexInsertions.h>

namespace velmora::dataset::mach {

MachIndexInsertions::~MachIndexInsertions() {
  for (auto entity = _inserted.rbegin(); entity != _inserted.rend(); ++entity) {
    _index.erase(*entity);
  }
}

void MachIndexInsertions::insert(uint32_t entity,
                                 const std::vector<uint32_t>& hashes) {
  // Room is secured first so that push_back cannot throw after the index has changed, leaving an
  // entity the destructor would miss.
  _inserted.reserve(_inserted.size() + 1);
  _index.insert(entity, hashes);
  _inserted.push_back(entity);
}

}  // namespace velmora::dataset::mach
