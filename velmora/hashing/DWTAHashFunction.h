#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/hashing/HashFunction.h>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace velmora::hashing {

namespace dwta {
struct RowKernel;
}

// Densified winner-take-all hash: every bin keeps the position of the largest
// value among the input features that fixed random permutations place in it;
// hashes_per_table bin positions make one table value.
class DWTAHashFunction final : public HashFunction {
 public:
  // range = 2^range_pow. permutations, when absent, is chosen so that every
  // bin position receives at least one feature.
  DWTAHashFunction(uint32_t input_dim, uint32_t hashes_per_table,
                   uint32_t num_tables, uint32_t range_pow, uint32_t binsize,
                   std::optional<uint32_t> permutations, uint32_t seed);

  void hashSingleSparse(const uint32_t* indices, const float* values,
                        uint32_t length, uint32_t* output) const final;
  // Two vectors of rows at a time (32 rows with AVX-512, 16 with AVX2, 8
  // otherwise), each winner-take-all bin decided for all of them with two
  // vector comparisons per bin slot.
  void hashDenseRows(const float* rows, uint32_t count, uint32_t dim,
                     uint32_t* output) const final;
  void hashDenseRowsByTable(const float* rows, uint32_t count, uint32_t dim,
                            uint32_t* output,
                            uint64_t table_stride) const final;
  void hashSingleDense(const float* values, uint32_t dim,
                       uint32_t* output) const final;

  // The row kernels the running machine can use (instruction-set names),
  // the one hashDenseRows uses first, and hashDenseRows through the named
  // one (std::invalid_argument for another name). All give the same values.
  static std::vector<std::string> rowKernels();
  void hashDenseRowsWith(const std::string& kernel, const float* rows,
                         uint32_t count, uint32_t dim, uint32_t* output) const;

  std::unique_ptr<HashFunction> copyWithNewSeeds() const final;

  ar::ConstArchivePtr toArchive() const final;
  static std::shared_ptr<DWTAHashFunction> fromArchive(
      const ar::Archive& archive);

  std::string getName() const final { return "DWTA"; }

  uint32_t getPermutations() const { return _permutations; }
  uint32_t getBinsize() const { return _binsize; }
  uint32_t getHashesPerTable() const { return _hashes_per_table; }
  uint32_t getInputDim() const { return _input_dim; }
  uint32_t getLogBinsize() const { return _log_binsize; }
  const std::vector<uint32_t>& binMap() const { return _bin_map; }
  const std::vector<uint32_t>& positions() const { return _positions; }
  uint32_t randDoubleHashSeed() const { return _rand_double_hash_seed; }

  void save(const std::string& path) const;
  static std::shared_ptr<DWTAHashFunction> load(const std::string& path);
  void saveStream(std::ostream& output) const;
  static std::shared_ptr<DWTAHashFunction> loadStream(std::istream& input);

  // The same fields in the binary and the portable binary archives.
  template <class Archive>
  ar::IfArchive<Archive> save(Archive& archive) const;
  template <class Archive>
  ar::IfArchive<Archive> load(Archive& archive);

 private:
  DWTAHashFunction() = default;

  // Refuses shapes whose hashing would read outside the maps.
  void checkShape() const;
  // What only the stream form stores: binsize, range and positions.
  void checkStoredSizes() const;

  void packTables(const uint32_t* bins, uint32_t* output) const;

  // Fills the slot lists below from the bin map and the positions.
  void buildSlots();

  // Whether the slot offsets of the rows hashed together fit in 32 bits;
  // wider inputs are hashed row by row.
  bool hashesRowsTogether() const;

  // Hashes the rows through kernel, a group of kernel.rows_at_once at a
  // time, and hands each group to sink(first row, rows in the group, group
  // size, values), values holding table t's values of the group at t x the
  // group size.
  template <typename Sink>
  void forEachRowGroup(const dwta::RowKernel& kernel, const float* rows,
                       uint32_t count, uint32_t dim, Sink sink) const;
  void hashDenseRowsThrough(const dwta::RowKernel& kernel, const float* rows,
                            uint32_t count, uint32_t dim,
                            uint32_t* output) const;

  template <bool DENSE>
  void hashInto(const uint32_t* indices, const float* values, uint32_t length,
                uint32_t* output) const;

  uint32_t _hashes_per_table = 0;
  uint32_t _num_hashes = 0;
  uint32_t _input_dim = 0;
  uint32_t _binsize = 0;
  uint32_t _log_binsize = 0;
  uint32_t _permutations = 0;
  std::vector<uint32_t> _bin_map;
  std::vector<uint32_t> _positions;
  uint32_t _rand_double_hash_seed = 0;
  // Derived from the two maps, never saved, built once as every batch of
  // rows hashed needs them: the row kernels' dwta::SlotTables.
  std::vector<uint32_t> _run_slots;
  std::vector<uint32_t> _run_bins;
  std::vector<uint64_t> _bin_place;
  std::vector<uint32_t> _slot_feature;
  std::vector<uint32_t> _slot_gain;
  uint32_t _empty_table_value = 0;

  friend class cereal::access;
};

}  // namespace velmora::hashing
