#pragma once

#include <cstdint>
#include <vector>

namespace velmora::hashing::dwta {

// What DWTAHashFunction derives from its maps for hashing rows together:
// the bins that slots name, in runs of bins with the same number of slots
// (run r: run_bins[r] bins of run_slots[r] slots each); the bins' slots in
// that order, each bin's in the order the row-by-row hash visits them (the
// feature of the slot, and what its position adds to the table value over an
// empty bin); for each bin, its table shifted left by 5 and the shift of its
// position in the table value. A table of empty bins has empty_value.
struct SlotTables {
  const uint32_t* run_slots;
  const uint32_t* run_bins;
  uint32_t num_runs;
  const uint32_t* feature;
  const uint32_t* gain;
  const uint64_t* place;
  uint32_t num_tables;
  uint32_t empty_value;
};

// The table values of a group of rows_at_once rows (of which `lanes` are
// given; the others keep stale values, whose results are dropped): table
// t's at values[t * rows_at_once]. next_lanes rows follow the given ones.
// transposed holds input_dim x rows_at_once floats, those of features past
// dim the lowest float.
using TableValues = void (*)(const float* rows, uint32_t lanes,
                             uint32_t next_lanes, uint32_t dim,
                             float* transposed, const SlotTables& slots,
                             uint32_t* values);

// One instruction set's kernel: rows_at_once is two of its vectors of
// floats, so each kernel groups rows its own way.
struct RowKernel {
  TableValues table_values;
  uint32_t rows_at_once;
  const char* name;
};

// The widest group any kernel takes.
constexpr uint32_t kMaxRowsAtOnce = 32;

// The running machine's kernel (see utils/InstructionSet.h).
const RowKernel& chosenRowKernel();

// Every kernel the running machine can use, the chosen one first; all give
// the same values.
std::vector<RowKernel> supportedRowKernels();

}  // namespace velmora::hashing::dwta
