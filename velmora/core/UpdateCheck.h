#pragma once

#include <velmora/core/UpdateLoops.h>

#include <omp.h>

#include <cstdint>
#include <vector>

namespace velmora::tovel {

// The elements one optimizer update reaches: every element (no bits), the
// rows whose bit is set, the columns whose bit is set, or elements whose row
// and column bits are both set.
struct UpdateSelection {
  std::vector<bool>* rows = nullptr;
  const std::vector<bool>* cols = nullptr;
  // A rows-only update then clears the row bits.
  bool reset_rows = false;
};

// Whether an update would write only finite values into the parameters and
// the optimizer state, and if not, why.
struct UpdateCheck {
  enum class Cause : uint8_t {
    None,
    GradientsNotFinite,
    // Finite gradients whose square leaves the float range.
    GradientsTooLarge,
    // The optimizer's own state already holds a value that is not finite.
    StateNotFinite,
    // Finite gradients, finite state: the step times the rate overflows.
    Rate,
  };
  Cause cause = Cause::None;
  // The largest gradient magnitude the refused update saw.
  float largest_gradient = 0.0f;

  bool refused() const { return cause != Cause::None; }
  // The first refusal of a model's updates names the cause.
  void merge(const UpdateCheck& other) {
    if (!refused()) {
      *this = other;
    }
  }
};

// Over the selected gradients: the largest magnitude (infinite when one is),
// and whether one is NaN.
struct GradientScan {
  float largest = 0.0f;
  bool nan = false;

  bool finite() const { return !nan && largest <= 3.40282347e38f; }
};

GradientScan scanGradients(const float* gradients, uint64_t rows,
                           uint64_t cols, const UpdateSelection& selection);

// Whether finite(j) holds for every selected element j: one parallel loop
// over the selection an update walks, reading only; finite must not throw.
template <typename Finite>
bool allSelectedFinite(uint64_t rows, uint64_t cols,
                       const UpdateSelection& selection, Finite&& finite) {
  std::vector<uint64_t> used;
  if (selection.cols != nullptr) {
    used = update_loops::usedColumns(cols, *selection.cols);
  }
  bool bad = false;
#pragma omp parallel for schedule(static) reduction(|| : bad)
  for (uint64_t r = 0; r < rows; r++) {
    if (selection.rows != nullptr && !(*selection.rows)[r]) {
      continue;
    }
    uint64_t start = r * cols;
    if (selection.cols == nullptr) {
      for (uint64_t j = start; j < start + cols; j++) {
        bad = bad || !finite(j);
      }
    } else {
      for (uint64_t c : used) {
        bad = bad || !finite(start + c);
      }
    }
  }
  return !bad;
}

}  // namespace velmora::tovel
