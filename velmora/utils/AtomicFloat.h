#pragma once

#include <atomic>

namespace velmora {

// Floating-point sums have no atomic add; a compare-and-swap loop loses no
// update. The amount's type follows the target's.
template <typename T>
inline void atomicAdd(std::atomic<T>& target,
                      typename std::atomic<T>::value_type amount) {
  T current = target.load(std::memory_order_relaxed);
  while (!target.compare_exchange_weak(current, current + amount,
                                       std::memory_order_relaxed)) {
  }
}

}  // namespace velmora
