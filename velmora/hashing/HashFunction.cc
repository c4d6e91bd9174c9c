/*
 * Supplies what the hash functions share: row-by-row fallbacks for hashing many dense rows, input
 * checks and the archive form of the two base fields. Both fallbacks call the virtual
 * hashSingleDense for each row and differ only in how they lay out the results. The checks are for
 * members to call before they index their own maps.
 */
#include <velmora/hashing/HashFunction.h>

#include <velmora/archive/BinaryArchives.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::hashing {

void HashFunction::hashDenseRows(const float* rows, uint32_t count,
                                 uint32_t dim, uint32_t* output) const {
  for (uint32_t i = 0; i < count; i++) {
    // The offsets are formed in 64 bits, since count x dim can exceed 32 bits for large batches.
    hashSingleDense(rows + static_cast<uint64_t>(i) * dim, dim,
                    output + static_cast<uint64_t>(i) * _num_tables);
  }
}

void HashFunction::hashDenseRowsByTable(const float* rows, uint32_t count,
                                        uint32_t dim, uint32_t* output,
                                        uint64_t table_stride) const {
  std::vector<uint32_t> row(_num_tables);
  for (uint32_t i = 0; i < count; i++) {
    hashSingleDense(rows + static_cast<uint64_t>(i) * dim, dim, row.data());
    for (uint32_t t = 0; t < _num_tables; t++) {
      // One row's values are scattered over the tables: with a stride of 100, row 3's value for
      // table 2 lands at 203. The stride must be at least count, or the rows of neighbouring
      // tables would overwrite each other.
      output[t * table_stride + i] = row[t];
    }
  }
}

ar::ConstArchivePtr HashFunction::toArchive() const {
  throw std::runtime_error("Cannot convert hash function to Archive.");
}

void HashFunction::checkSparseIndices(const uint32_t* indices, uint32_t length,
                                      uint32_t input_dim) const {
  for (uint32_t k = 0; k < length; k++) {
    // Stops at the first index out of range; an empty input passes.
    if (indices[k] >= input_dim) {
      throw std::invalid_argument("Cannot hash index " +
                                  std::to_string(indices[k]) + " with a " +
                                  getName() + " hash function of input_dim " +
                                  std::to_string(input_dim) + ".");
    }
  }
}

void HashFunction::checkDenseDim(uint32_t dim, uint32_t input_dim) const {
  // A shorter vector is accepted, as its coordinates all stay inside the maps.
  if (dim > input_dim) {
    throw std::invalid_argument("Cannot hash a dense vector of dimension " +
                                std::to_string(dim) + " with a " + getName() +
                                " hash function of input_dim " +
                                std::to_string(input_dim) + ".");
  }
}

template <class Archive>
void HashFunction::save(Archive& archive) const {
  archive(_num_tables, _range);
}

template <class Archive>
void HashFunction::load(Archive& archive) {
  archive(_num_tables, _range);
}

}  // namespace velmora::hashing

VELMORA_INSTANTIATE_ARCHIVE_FORMS(velmora::hashing::HashFunction)
