#pragma once

// Spin locks over the regions of a shared array (a region may be one row).
// Per-sample passes that add a run of values into a shared gradient array
// take the lock of each region the run covers and then add plainly: two
// atomic operations per run instead of one per element. Regions are always
// locked in ascending order, so two runs never wait on each other in a cycle.
// The project's one spin lock: write no other.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

namespace velmora {

class RegionLocks {
 public:
  RegionLocks() = default;
  explicit RegionLocks(size_t regions) { reset(regions); }

  // All regions unlocked; only while no thread holds a lock.
  void reset(size_t regions) {
    _flags = std::make_unique<std::atomic<uint8_t>[]>(regions);
    for (size_t i = 0; i < regions; i++) {
      _flags[i].store(0, std::memory_order_relaxed);
    }
    _size = regions;
  }

  size_t size() const { return _size; }

  // Spins briefly, then yields: when threads outnumber cores, the holder may
  // be descheduled and pure spinning would only burn its time slice.
  void lock(size_t region) {
    std::atomic<uint8_t>& flag = _flags[region];
    uint32_t spins = 0;
    while (flag.exchange(1, std::memory_order_acquire) != 0) {
      while (flag.load(std::memory_order_relaxed) != 0) {
        if (++spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        } else {
          std::this_thread::yield();
        }
      }
    }
  }

  void unlock(size_t region) {
    _flags[region].store(0, std::memory_order_release);
  }

  // Locks regions first..last (at most a few) for the life of the guard.
  class Guard {
   public:
    Guard(RegionLocks& locks, size_t first, size_t last)
        : _locks(locks), _first(first), _last(last) {
      for (size_t r = first; r <= last; r++) {
        _locks.lock(r);
      }
    }
    ~Guard() {
      for (size_t r = _first; r <= _last; r++) {
        _locks.unlock(r);
      }
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    RegionLocks& _locks;
    size_t _first;
    size_t _last;
  };

 private:
  std::unique_ptr<std::atomic<uint8_t>[]> _flags;
  size_t _size = 0;
};

}  // namespace velmora
