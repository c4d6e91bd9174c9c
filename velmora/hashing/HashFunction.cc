#include <velmora/hashing/HashFunction.h>

#include <velmora/archive/BinaryArchives.h>
#include <stdexcept>

namespace velmora::hashing {

ar::ConstArchivePtr HashFunction::toArchive() const {
  throw std::runtime_error("Cannot convert hash function to Archive.");
}

void HashFunction::save(ar::BinaryOutputArchive& archive) const {
  archive(_num_tables, _range);
}

void HashFunction::load(ar::BinaryInputArchive& archive) {
  archive(_num_tables, _range);
}

}  // namespace velmora::hashing
