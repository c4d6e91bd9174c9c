#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace velmora::dataset::mach {

// Maps entity ids to a fixed number of values each (a MACH entity's buckets),
// all in one array: open addressing with linear probing, each slot holding
// the entity followed by its values, so one lookup touches one cache line
// instead of a node and a separate vector. Values must be below kFree, which
// marks a free slot. Reading may run concurrently; changes must not overlap
// any other call.
class EntityHashTable {
 public:
  static constexpr uint32_t kFree = std::numeric_limits<uint32_t>::max();

  explicit EntityHashTable(uint32_t width = 0);

  // The entity's width() values, or nullptr if absent. The pointer stays
  // valid until the table next changes.
  const uint32_t* find(uint32_t entity) const {
    if (_size == 0) {
      return nullptr;
    }
    for (uint64_t slot = home(entity);; slot = (slot + 1) & _mask) {
      const uint32_t* record = _slots.data() + slot * _stride;
      if (record[1] == kFree) {
        return nullptr;
      }
      if (record[0] == entity) {
        return record + 1;
      }
    }
  }

  // Starts loading the entity's home slot, for a find soon after.
  void prefetch(uint32_t entity) const {
    if (_size != 0) {
      __builtin_prefetch(_slots.data() + home(entity) * _stride);
    }
  }

  // The entity must be absent and every value below kFree.
  void insert(uint32_t entity, const uint32_t* values);
  // Whether the entity was present.
  bool erase(uint32_t entity);
  void clear();

  uint64_t size() const { return _size; }
  uint32_t width() const { return _width; }

  // f(entity, values) for every entity, in slot order.
  template <typename F>
  void forEach(F&& f) const {
    for (uint64_t slot = 0; slot < capacity(); slot++) {
      const uint32_t* record = _slots.data() + slot * _stride;
      if (record[1] != kFree) {
        f(record[0], record + 1);
      }
    }
  }

 private:
  uint64_t capacity() const { return _slots.size() / _stride; }
  uint64_t home(uint32_t entity) const {
    // Fibonacci hashing spreads consecutive ids over the whole table.
    return (uint64_t{entity} * 0x9E3779B97F4A7C15ULL) >> _shift;
  }
  void rehash(uint64_t capacity);
  void place(uint32_t entity, const uint32_t* values);

  uint32_t _width;
  // Entity plus values, and at least one word that tells a free slot.
  uint32_t _stride;
  std::vector<uint32_t> _slots;
  uint64_t _mask = 0;
  uint32_t _shift = 64;
  uint64_t _size = 0;
};

}  // namespace velmora::dataset::mach
