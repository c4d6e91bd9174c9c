#pragma once

// Sets OpenMP's thread count for a scope and restores it after.

#include <omp.h>

namespace velmora::testing {

class ThreadCount {
 public:
  explicit ThreadCount(int threads) { omp_set_num_threads(threads); }
  ~ThreadCount() { omp_set_num_threads(_before); }
  ThreadCount(const ThreadCount&) = delete;
  ThreadCount& operator=(const ThreadCount&) = delete;

 private:
  int _before = omp_get_max_threads();
};

}  // namespace velmora::testing
