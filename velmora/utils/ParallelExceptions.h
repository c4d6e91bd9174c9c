#pragma once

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

  bool failed() const { return static_cast<bool>(_error); }

  void rethrow() const {
    if (_error) {
      std::rethrow_exception(_error);
    }
  }

 private:
  Keep _keep;
  std::exception_ptr _error;
};

}  // namespace velmora
