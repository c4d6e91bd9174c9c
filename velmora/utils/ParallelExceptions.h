#pragma once

#include <velmora/utils/Exceptions.h>

#include <cstddef>
#include <exception>

namespace velmora {

// Carries exceptions out of an OpenMP parallel region, which they must never
// leave by themselves: each iteration runs through `run` with its index,
// which stores what it throws, and `rethrow` raises the kept exception after
// the loop. The failure kept is that of the lowest index, the one a serial
// loop would meet first, so a message names the same item at every thread
// count.
class ParallelExceptions {
 public:
  template <typename F>
  void run(size_t index, F&& body) noexcept {
    try {
      body();
    } catch (...) {
      keep(index, std::current_exception());
    }
  }

  // run, for the body that handles row `row` of a batch: a refusal
  // (std::invalid_argument) comes out as a RowRefusal of that row (an inner
  // loop's row index means nothing here).
  template <typename F>
  void runRow(size_t row, F&& body) noexcept {
    try {
      body();
    } catch (...) {
      keep(row, exceptions::currentAsRowRefusal(row));
    }
  }

  bool failed() const { return static_cast<bool>(_error); }
  // The index whose failure was kept.
  size_t failedRow() const { return _index; }

  void rethrow() const {
    if (_error) {
      std::rethrow_exception(_error);
    }
  }

 private:
  void keep(size_t index, std::exception_ptr error) noexcept {
#pragma omp critical(velmora_parallel_exceptions)
    {
      if (!_error || index < _index) {
        _error = std::move(error);
        _index = index;
      }
    }
  }

  std::exception_ptr _error;
  size_t _index = 0;
};

// Runs body(i) for every i < n in an OpenMP loop (static schedule) and
// rethrows the failure of the lowest i after it; with serial_small, fewer
// than two items run on the calling thread without a parallel region.
template <typename F>
void parallelForEach(size_t n, bool serial_small, F&& body) {
  if (serial_small && n < 2) {
    for (size_t i = 0; i < n; i++) {
      body(i);
    }
    return;
  }
  ParallelExceptions errors;
#pragma omp parallel for schedule(static)
  for (size_t i = 0; i < n; i++) {
    errors.run(i, [&] { body(i); });
  }
  errors.rethrow();
}

}  // namespace velmora
