#include <velmora/core/UpdateCheck.h>

#include <velmora/core/UpdateLoops.h>
#include <velmora/utils/FmaClones.h>

#include <cmath>

namespace velmora::tovel {

namespace {

// One vector-wide pass: the largest magnitude and whether any value is NaN
// (which no comparison lets win).
VELMORA_VECTOR_CLONES
void scanSpan(const float* g, uint64_t begin, uint64_t end, float& largest,
              int& nan) {
  float best = largest;
  int seen = 0;
#pragma omp simd reduction(max : best) reduction(| : seen)
  for (uint64_t j = begin; j < end; j++) {
    float a = std::fabs(g[j]);
    seen |= static_cast<int>(a != a);
    best = a > best ? a : best;
  }
  largest = best;
  nan |= seen;
}

VELMORA_VECTOR_CLONES
void scanList(const float* g, uint64_t start, const uint64_t* used,
              uint64_t count, float& largest, int& nan) {
  float best = largest;
  int seen = 0;
#pragma omp simd reduction(max : best) reduction(| : seen)
  for (uint64_t k = 0; k < count; k++) {
    float a = std::fabs(g[start + used[k]]);
    seen |= static_cast<int>(a != a);
    best = a > best ? a : best;
  }
  largest = best;
  nan |= seen;
}

VELMORA_VECTOR_CLONES
void scanMasked(const float* g, uint64_t start, const uint8_t* mask,
                uint64_t begin, uint64_t end, float& largest, int& nan) {
  float best = largest;
  int seen = 0;
#pragma omp simd reduction(max : best) reduction(| : seen)
  for (uint64_t j = begin; j < end; j++) {
    float a = mask[j] != 0 ? std::fabs(g[start + j]) : 0.0f;
    seen |= static_cast<int>(a != a);
    best = a > best ? a : best;
  }
  largest = best;
  nan |= seen;
}

}  // namespace

GradientScan scanGradients(const float* gradients, uint64_t rows,
                           uint64_t cols, const UpdateSelection& selection) {
  float largest = 0.0f;
  int nan = 0;
  if (selection.cols == nullptr) {
    const uint64_t n = rows * cols;
    constexpr uint64_t kPiece = uint64_t{1} << 14;
    const bool all = selection.rows == nullptr;
    if (!all) {
      update_loops::checkBits(*selection.rows, rows, "rows_used");
    }
    // Pieces of whole rows for a row selection, fixed pieces otherwise.
    const uint64_t per_piece = all ? kPiece : (cols >= kPiece ? 1 : kPiece / cols);
    const uint64_t units = all ? n : rows;
    const auto pieces = static_cast<int64_t>((units + per_piece - 1) / per_piece);
#pragma omp parallel for schedule(static) reduction(max : largest) \
    reduction(| : nan) if (pieces > 1)
    for (int64_t p = 0; p < pieces; p++) {
      uint64_t begin = static_cast<uint64_t>(p) * per_piece;
      uint64_t end = begin + per_piece < units ? begin + per_piece : units;
      if (all) {
        scanSpan(gradients, begin, end, largest, nan);
        continue;
      }
      uint64_t r = begin;
      while (r < end) {
        if (!(*selection.rows)[r]) {
          r++;
          continue;
        }
        uint64_t first = r;
        while (r < end && (*selection.rows)[r]) {
          r++;
        }
        scanSpan(gradients, first * cols, r * cols, largest, nan);
      }
    }
    return {largest, nan != 0};
  }

  if (selection.rows != nullptr) {
    update_loops::checkBits(*selection.rows, rows, "rows_used");
  }
  update_loops::ColumnRuns used =
      update_loops::columnRuns(cols, *selection.cols);
  if (used.list.empty()) {
    return {};
  }
#pragma omp parallel for schedule(static) reduction(max : largest) \
    reduction(| : nan)
  for (uint64_t r = 0; r < rows; r++) {
    if (selection.rows == nullptr || (*selection.rows)[r]) {
      if (used.mask.empty()) {
        scanList(gradients, r * cols, used.list.data(),
                 static_cast<uint64_t>(used.list.size()), largest, nan);
      } else {
        scanMasked(gradients, r * cols, used.mask.data(), used.begin,
                   used.end, largest, nan);
      }
    }
  }
  return {largest, nan != 0};
}

}  // namespace velmora::tovel
