/*
 * Finds the largest magnitude among the gradients an update selects, and whether one is NaN, by
 * taking integer maxima over float bits. The scan functions return raw bits so that threads can
 * combine them with a plain maximum, and fromBits turns the final value into a GradientScan.
 * KeptGradientBound reaches a similar answer without reading the array, from the magnitudes noted
 * and the amounts added by its writers. scanGradients does not look at selection.kept_bound, so a
 * caller wanting that shortcut has to try it first.
 */
#include <velmora/core/UpdateCheck.h>

#include <velmora/core/UpdateLoops.h>
#include <velmora/utils/FmaClones.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace velmora::tovel {

namespace {

// Magnitudes compared as the bits of the float without its sign, which
// order like the magnitudes, infinity above every finite float and NaN
// above infinity: one integer maximum a lane, at full vector width.
constexpr uint32_t kMagnitude = 0x7fffffffu;
// With the sign cleared, every bit pattern above this one is a NaN.
constexpr uint32_t kInfinity = 0x7f800000u;

// Clearing the sign makes -1.0f (0xbf800000) compare as 1.0f (0x3f800000). memcpy reads the bits
// without breaking the aliasing rules.
inline uint32_t magnitudeBits(const float* value) {
  uint32_t bits;
  std::memcpy(&bits, value, sizeof(bits));
  return bits & kMagnitude;
}

VELMORA_VECTOR_CLONES
uint32_t scanSpan(const float* g, uint64_t begin, uint64_t end) {
  uint32_t best = 0;
#pragma omp simd reduction(max : best)
  for (uint64_t j = begin; j < end; j++) {
    uint32_t bits = magnitudeBits(g + j);
    best = bits > best ? bits : best;
  }
  return best;
}

// The entries of used are column offsets from start, not positions in the whole array.
VELMORA_VECTOR_CLONES
uint32_t scanList(const float* g, uint64_t start, const uint64_t* used,
                  uint64_t count) {
  uint32_t best = 0;
#pragma omp simd reduction(max : best)
  for (uint64_t k = 0; k < count; k++) {
    uint32_t bits = magnitudeBits(g + start + used[k]);
    best = bits > best ? bits : best;
  }
  return best;
}

VELMORA_VECTOR_CLONES
uint32_t scanMasked(const float* g, uint64_t start, const uint8_t* mask,
                    uint64_t begin, uint64_t end) {
  uint32_t best = 0;
#pragma omp simd reduction(max : best)
  for (uint64_t j = begin; j < end; j++) {
    // Unmasked columns of the range are read too, and weigh nothing.
    uint32_t keep = 0u - static_cast<uint32_t>(mask[j] != 0);
    // keep is all ones for a marked column and 0 for others, so even a NaN in an unmarked column
    // becomes 0 and cannot raise best.
    uint32_t bits = magnitudeBits(g + start + j) & keep;
    best = bits > best ? bits : best;
  }
  return best;
}

// A NaN is reported as infinite magnitude with the flag set, so code that looks only at largest
// still sees a value that is not finite.
GradientScan fromBits(uint32_t best) {
  GradientScan scan;
  scan.nan = best > kInfinity;
  uint32_t magnitude = scan.nan ? kInfinity : best;
  std::memcpy(&scan.largest, &magnitude, sizeof(magnitude));
  return scan;
}

}  // namespace

uint32_t largestMagnitudeBits(const float* values, uint64_t n) {
  return scanSpan(values, 0, n);
}

float magnitudeOfBits(uint32_t bits) { return fromBits(bits).largest; }

float largestMagnitude(const float* values, uint64_t n) {
  return magnitudeOfBits(largestMagnitudeBits(values, n));
}

// Summing in double keeps large finite floats from overflowing the total.
double sumOfMagnitudes(const float* values, uint64_t n) {
  double sum = 0.0;
  for (uint64_t j = 0; j < n; j++) {
    sum += std::fabs(static_cast<double>(values[j]));
  }
  return sum;
}

void KeptGradientBound::add(double most) {
  double seen = _added.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so each retry adds to the current sum and no thread's share is
  // lost.
  while (!_added.compare_exchange_weak(seen, seen + most,
                                       std::memory_order_relaxed)) {
  }
  _adds.fetch_add(1, std::memory_order_relaxed);
}

float KeptGradientBound::bound() const {
  uint32_t bits = _bits.load(std::memory_order_relaxed);
  if (bits == kUnknown) {
    return -1.0f;
  }
  // A NaN's bound is infinite; the sum gets the roundings of its adds.
  double adds = static_cast<double>(_adds.load(std::memory_order_relaxed));
  // The sum is widened by 2^-22 for each add plus one more. With 1.0 noted and three adds
  // totalling 0.5, the result is 1 + 0.5 * (1 + 4 * 2^-22), just above 1.5.
  double most = static_cast<double>(magnitudeOfBits(bits)) +
                _added.load(std::memory_order_relaxed) *
                    (1.0 + (adds + 1.0) * 0x1p-22);
  // Written as a negated comparison so that a NaN sum also ends as infinity.
  if (!(most <= static_cast<double>(std::numeric_limits<float>::max()))) {
    return std::numeric_limits<float>::infinity();
  }
  auto bound = static_cast<float>(most);
  // The conversion to float rounds to nearest and may land below the true bound, so it then moves
  // up one float.
  return static_cast<double>(bound) < most
             ? std::nextafter(bound, std::numeric_limits<float>::infinity())
             : bound;
}

// Pieces go to whichever thread is free: a read-only pass gains nothing from
// a fixed order, and a thread the system pauses holds up no other.
GradientScan scanGradients(const float* gradients, uint64_t rows,
                           uint64_t cols, const UpdateSelection& selection) {
  uint32_t best = 0;
  if (selection.cols == nullptr) {
    const uint64_t n = rows * cols;
    constexpr uint64_t kPiece = uint64_t{1} << 14;
    const bool all = selection.rows == nullptr;
    // The bits are checked up front because operator[] on them in the loop does not check its
    // index.
    if (!all) {
      update_loops::checkBits(*selection.rows, rows, "rows_used");
    }
    // Pieces of whole rows for a row selection, fixed pieces otherwise.
    const uint64_t per_piece = all ? kPiece : (cols >= kPiece ? 1 : kPiece / cols);
    const uint64_t units = all ? n : rows;
    // Rounds up so the remainder gets a piece. With 1000 rows of 100 columns under a row
    // selection, a piece is 163 rows, which makes 7 pieces, the last with 22 rows.
    const auto pieces = static_cast<int64_t>((units + per_piece - 1) / per_piece);
#pragma omp parallel for schedule(dynamic) reduction(max : best) \
    if (pieces > 1)
    for (int64_t p = 0; p < pieces; p++) {
      uint64_t begin = static_cast<uint64_t>(p) * per_piece;
      uint64_t end = begin + per_piece < units ? begin + per_piece : units;
      if (all) {
        best = std::max(best, scanSpan(gradients, begin, end));
        continue;
      }
      uint64_t r = begin;
      while (r < end) {
        if (!(*selection.rows)[r]) {
          r++;
          continue;
        }
        // Adjacent marked rows are contiguous in memory and go to one scan: with 4 columns, rows 2
        // and 3 become elements 8 to 15.
        uint64_t first = r;
        while (r < end && (*selection.rows)[r]) {
          r++;
        }
        best = std::max(best, scanSpan(gradients, first * cols, r * cols));
      }
    }
    return fromBits(best);
  }

  if (selection.rows != nullptr) {
    update_loops::checkBits(*selection.rows, rows, "rows_used");
  }
  update_loops::ColumnRuns used =
      update_loops::columnRuns(cols, *selection.cols);
  // No column is selected, so the result is a largest magnitude of 0 and no NaN, which counts as
  // finite.
  if (used.list.empty()) {
    return {};
  }
#pragma omp parallel for schedule(dynamic, 64) reduction(max : best)
  for (uint64_t r = 0; r < rows; r++) {
    if (selection.rows == nullptr || (*selection.rows)[r]) {
      // Without a mask only the listed columns are read; with one, the whole range from used.begin
      // to used.end is read and unmarked columns are dropped.
      if (used.mask.empty()) {
        best = std::max(best, scanList(gradients, r * cols, used.list.data(),
                                       static_cast<uint64_t>(used.list.size())));
      } else {
        best = std::max(best, scanMasked(gradients, r * cols, used.mask.data(),
                                         used.begin, used.end));
      }
    }
  }
  return fromBits(best);
}

}  // namespace velmora::tovel
