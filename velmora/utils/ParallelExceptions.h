#pragma once

#include <velmora/utils/Exceptions.h>

#include <cstddef>
#include <exception>

namespace velmora {

// Carries exceptions out of an OpenMP parallel region, which they must never
// leave by themselves: each iteration runs through `run`, which stores what it
// throws, and `rethrow` raises the kept exception after the loop.
class ParallelExceptions {
 public:
  enum class Keep { First, Last };

  explicit ParallelExceptions(Keep keep = Keep::Last) : _keep(keep) {}

  template <typename F>
  void run(F&& body) noexcept {
    try {
      body();
    } catch (...) {
      auto error = std::current_exception();
#pragma omp critical(velmora_parallel_exceptions)
      {
        if (!_error || _keep == Keep::Last) {
          _error = error;
        }
      }
    }
  }

  // run, for the body that handles row `row` of a batch: a refusal
  // (std::invalid_argument) comes out as a RowRefusal of that row (an inner
  // loop's row index means nothing here), and the failure kept is that of
  // the first or last row, as a serial loop would keep it, whatever the
  // thread count.
  template <typename F>
  void runRow(size_t row, F&& body) noexcept {
    try {
      body();
    } catch (...) {
      auto error = exceptions::currentAsRowRefusal(row);
#pragma omp critical(velmora_parallel_exceptions)
      {
        if (!_error || (_keep == Keep::First ? row < _row : row > _row)) {
          _error = error;
          _row = row;
        }
      }
    }
  }

  bool failed() const { return static_cast<bool>(_error); }
  // The row whose failure runRow kept.
  size_t failedRow() const { return _row; }

  void rethrow() const {
    if (_error) {
      std::rethrow_exception(_error);
    }
  }

 private:
  Keep _keep;
  std::exception_ptr _error;
  size_t _row = 0;
};

// Runs body(i) for every i < n in an OpenMP loop (static schedule) and
// rethrows the last failure after it; with serial_small, fewer than two
// items run on the calling thread without a parallel region.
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
    errors.run([&] { body(i); });
  }
  errors.rethrow();
}

}  // namespace velmora
