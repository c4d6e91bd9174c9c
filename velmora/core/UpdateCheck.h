#pragma once

#include <velmora/core/UpdateLoops.h>

#include <omp.h>

#include <atomic>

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
  // An upper bound on the selected gradients' magnitudes that the backward
  // pass kept as it wrote them (KeptGradientBound); below 0 when none was
  // kept. A check proves the update safe from it without reading the
  // gradients, and reads them only when it cannot.
  float kept_bound = -1.0f;
};

// A bound on every magnitude one gradient array holds, kept by the kernels
// that write the array while what they wrote is still in cache, so the
// check before an update need not read the array again. A kernel notes the
// largest magnitude it wrote, read back, or adds a bound on what it added to
// any element; the array then holds at most the largest noted plus the sum
// added. Whatever writes the array otherwise must forget the bound. Safe
// from many threads at once.
class KeptGradientBound {
 public:
  // The array was zeroed.
  void reset() {
    _bits.store(0, std::memory_order_relaxed);
    _added.store(0.0, std::memory_order_relaxed);
    _adds.store(0, std::memory_order_relaxed);
  }
  // The array was handed out for writing: no bound until the next reset.
  void forget() { _bits.store(kUnknown, std::memory_order_relaxed); }
  // Magnitude bits of values written, from largestMagnitudeBits.
  void note(uint32_t bits) {
    uint32_t seen = _bits.load(std::memory_order_relaxed);
    while (bits > seen &&
           !_bits.compare_exchange_weak(seen, bits, std::memory_order_relaxed)) {
    }
  }
  // One write that added at most `most` to the magnitude of any element.
  void add(double most);
  // For UpdateSelection::kept_bound, rounded up: infinite when a NaN was
  // written, below 0 when forgotten.
  float bound() const;

 private:
  // Above the bits of every float magnitude, NaN's included, so notes
  // leave it.
  static constexpr uint32_t kUnknown = 0xffffffffu;
  std::atomic<uint32_t> _bits{0};
  std::atomic<double> _added{0.0};
  // Each add rounds every element it reaches once more.
  std::atomic<uint64_t> _adds{0};
};

// The largest of the values' magnitudes as bits of a float without its
// sign, which order like the magnitudes, infinity above every finite float
// and NaN above infinity; 0 for no values.
uint32_t largestMagnitudeBits(const float* values, uint64_t n);
// The magnitude those bits stand for, NaN's taken as infinity.
float magnitudeOfBits(uint32_t bits);
// The largest of the values' magnitudes, a NaN's taken as infinity.
float largestMagnitude(const float* values, uint64_t n);
// The sum of the values' magnitudes, NaN and infinity carried through: with
// the largest magnitude of a row, it bounds what adding each value times the
// row, into rows that may repeat, adds to any one element.
double sumOfMagnitudes(const float* values, uint64_t n);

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
