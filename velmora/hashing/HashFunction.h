#pragma once

#include <velmora/archive/Archive.h>
#include <cstdint>
#include <memory>
#include <string>

namespace cereal {
class access;
}  // namespace cereal

namespace velmora::hashing {

// A locality-sensitive hash function: maps one input vector to one value per
// hash table, so that similar inputs tend to share buckets. Hashing only reads
// the function, so one function serves concurrent callers.
class HashFunction {
 public:
  HashFunction(uint32_t num_tables, uint32_t range)
      : _num_tables(num_tables), _range(range) {}
  virtual ~HashFunction() = default;

  // output receives getNumTables() values.
  virtual void hashSingleSparse(const uint32_t* indices, const float* values,
                                uint32_t length, uint32_t* output) const = 0;
  virtual void hashSingleDense(const float* values, uint32_t dim,
                               uint32_t* output) const = 0;

  // count dense rows of dim values, back to back; output receives
  // getNumTables() values per row, row after row. The same values as
  // hashSingleDense row by row; members may compute several rows at once.
  // Single-threaded: callers split large sets of rows between threads.
  virtual void hashDenseRows(const float* rows, uint32_t count, uint32_t dim,
                             uint32_t* output) const;
  // hashDenseRows with the values table by table: row i's value for table t
  // at output[t * table_stride + i], as the tables take them.
  virtual void hashDenseRowsByTable(const float* rows, uint32_t count,
                                    uint32_t dim, uint32_t* output,
                                    uint64_t table_stride) const;

  virtual std::unique_ptr<HashFunction> copyWithNewSeeds() const = 0;

  // Throws for members without an archive form.
  virtual ar::ConstArchivePtr toArchive() const;

  virtual std::string getName() const = 0;

  uint32_t getNumTables() const { return _num_tables; }
  uint32_t getRange() const { return _range; }

  // The same fields in the binary and the portable binary archives.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 protected:
  HashFunction() = default;

  // Refuse inputs that would index past the function's slot maps.
  void checkSparseIndices(const uint32_t* indices, uint32_t length,
                          uint32_t input_dim) const;
  void checkDenseDim(uint32_t dim, uint32_t input_dim) const;

  uint32_t _num_tables = 0;
  uint32_t _range = 0;

  friend class cereal::access;
};

}  // namespace velmora::hashing
