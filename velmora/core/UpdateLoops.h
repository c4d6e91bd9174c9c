#pragma once

// The four element selections shared by every optimizer rule. Each is one
// statically scheduled parallel loop; `step(j)` updates element j and must
// not throw. Every element is written by exactly one thread.

#include <omp.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::tovel::update_loops {

inline void checkBits(const std::vector<bool>& bits, uint64_t needed,
                      const char* what) {
  if (bits.size() < needed) {
    throw std::invalid_argument(std::string("Expected at least ") +
                                std::to_string(needed) + " bits in " + what +
                                " but received " + std::to_string(bits.size()) +
                                ".");
  }
}

template <typename Step>
void dense(uint64_t n, Step&& step) {
#pragma omp parallel for schedule(static)
  for (uint64_t j = 0; j < n; j++) {
    step(j);
  }
}

// As dense, for rules that vectorise: `span(begin, end)` takes a fixed
// piece of the elements at once. The pieces depend only on n.
template <typename Span>
void denseSpans(uint64_t n, Span&& span) {
  constexpr uint64_t kPiece = uint64_t{1} << 14;
  const auto pieces = static_cast<int64_t>((n + kPiece - 1) / kPiece);
#pragma omp parallel for schedule(static) if (pieces > 1)
  for (int64_t p = 0; p < pieces; p++) {
    uint64_t begin = static_cast<uint64_t>(p) * kPiece;
    span(begin, begin + kPiece < n ? begin + kPiece : n);
  }
}

template <typename Step>
void rows(uint64_t rows, uint64_t cols, const std::vector<bool>& rows_used,
          Step&& step) {
  checkBits(rows_used, rows, "rows_used");
#pragma omp parallel for schedule(static)
  for (uint64_t r = 0; r < rows; r++) {
    if (!rows_used[r]) {
      continue;
    }
    uint64_t start = r * cols;
    for (uint64_t j = start; j < start + cols; j++) {
      step(j);
    }
  }
}

// As rows, for rules that vectorise: `span(begin, end)` takes the elements
// of a run of consecutive used rows at once. Each thread takes one static
// block of rows.
template <typename Span>
void rowSpans(uint64_t rows, uint64_t cols, const std::vector<bool>& rows_used,
              Span&& span) {
  checkBits(rows_used, rows, "rows_used");
#pragma omp parallel
  {
    uint64_t threads = static_cast<uint64_t>(omp_get_num_threads());
    uint64_t t = static_cast<uint64_t>(omp_get_thread_num());
    uint64_t end = rows * (t + 1) / threads;
    uint64_t r = rows * t / threads;
    while (r < end) {
      if (!rows_used[r]) {
        r++;
        continue;
      }
      uint64_t first = r;
      while (r < end && rows_used[r]) {
        r++;
      }
      span(first * cols, r * cols);
    }
  }
}

// The used columns, listed once per call so the inner loop tests no bits.
inline std::vector<uint64_t> usedColumns(uint64_t cols,
                                         const std::vector<bool>& cols_used) {
  checkBits(cols_used, cols, "cols_used");
  std::vector<uint64_t> used;
  for (uint64_t c = 0; c < cols; c++) {
    if (cols_used[c]) {
      used.push_back(c);
    }
  }
  return used;
}

template <typename Step>
void cols(uint64_t rows, uint64_t cols, const std::vector<bool>& cols_used,
          Step&& step) {
  std::vector<uint64_t> used = usedColumns(cols, cols_used);
  if (used.empty()) {
    return;
  }
#pragma omp parallel for schedule(static)
  for (uint64_t r = 0; r < rows; r++) {
    uint64_t start = r * cols;
    for (uint64_t c : used) {
      step(start + c);
    }
  }
}

template <typename Step>
void rowsAndCols(uint64_t rows, uint64_t cols,
                 const std::vector<bool>& rows_used,
                 const std::vector<bool>& cols_used, Step&& step) {
  checkBits(rows_used, rows, "rows_used");
  std::vector<uint64_t> used = usedColumns(cols, cols_used);
  if (used.empty()) {
    return;
  }
#pragma omp parallel for schedule(static)
  for (uint64_t r = 0; r < rows; r++) {
    if (!rows_used[r]) {
      continue;
    }
    uint64_t start = r * cols;
    for (uint64_t c : used) {
      step(start + c);
    }
  }
}

// The used columns as columnLists walks them: listed, and also as a mask of
// bytes over [begin, end) when they fill at least half of that range (else
// the mask is empty).
struct ColumnRuns {
  std::vector<uint64_t> list;
  uint64_t begin = 0;
  uint64_t end = 0;
  std::vector<uint8_t> mask;
};

inline ColumnRuns columnRuns(uint64_t cols, const std::vector<bool>& cols_used) {
  ColumnRuns runs;
  runs.list = usedColumns(cols, cols_used);
  if (runs.list.empty()) {
    return runs;
  }
  runs.begin = runs.list.front();
  runs.end = runs.list.back() + 1;
  if (runs.list.size() * 2 >= runs.end - runs.begin) {
    runs.mask.assign(cols, 0);
    for (uint64_t c : runs.list) {
      runs.mask[c] = 1;
    }
  }
  return runs;
}

// As cols (rows_used null) or rowsAndCols, for rules that vectorise:
// `list(start, used, count)` takes a row's used columns at once, elements
// start + used[k]. When the used columns fill at least half of the range
// they span, `masked(start, mask, begin, end)` takes the row's columns in
// [begin, end) whose mask byte is set instead: whole cache lines in order
// rather than a gather and a scatter per element.
template <typename List, typename Masked>
void columnLists(uint64_t rows, uint64_t cols,
                 const std::vector<bool>* rows_used,
                 const std::vector<bool>& cols_used, List&& list,
                 Masked&& masked) {
  if (rows_used != nullptr) {
    checkBits(*rows_used, rows, "rows_used");
  }
  ColumnRuns used = columnRuns(cols, cols_used);
  if (used.list.empty()) {
    return;
  }
#pragma omp parallel for schedule(static)
  for (uint64_t r = 0; r < rows; r++) {
    if (rows_used == nullptr || (*rows_used)[r]) {
      if (used.mask.empty()) {
        list(r * cols, used.list.data(),
             static_cast<uint64_t>(used.list.size()));
      } else {
        masked(r * cols, used.mask.data(), used.begin, used.end);
      }
    }
  }
}

// Clears the bits of the used rows. Neighbouring rows share a word of the
// bit set, so this runs after the parallel loop, on the calling thread; the
// unused bits are already clear, so clearing the whole range is the same.
inline void clearRows(std::vector<bool>& rows_used, uint64_t rows) {
  std::fill(rows_used.begin(), rows_used.begin() + rows, false);
}

}  // namespace velmora::tovel::update_loops
