#pragma once

#include <atomic>
#include <cstdint>

namespace velmora::telemetry {

// A monotonically rising count, safe to increment from any thread.
class Counter {
 public:
  void increment(uint64_t amount = 1) {
    _value.fetch_add(amount, std::memory_order_relaxed);
  }
  uint64_t value() const { return _value.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> _value{0};
};

}  // namespace velmora::telemetry
