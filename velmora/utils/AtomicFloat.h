#pragma once

#include <atomic>

namespace velmora {

// Float sums have no atomic add; a compare-and-swap loop loses no update.
inline void atomicAdd(std::atomic<float>& target, float amount) {
  float current = target.load(std::memory_order_relaxed);
  while (!target.compare_exchange_weak(current, current + amount,
                                       std::memory_order_relaxed)) {
  }
}

}  // namespace velmora
