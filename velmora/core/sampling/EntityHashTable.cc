/*
 * Keeps each entity id and its values as one record in a flat array, and settles collisions by
 * walking on to the next slot, wrapping at the end. insert grows the array through rehash before
 * it gets crowded, and both write records with place, which relies on the entity being absent and
 * a free slot existing. erase closes the gap it leaves, so a lookup may stop at the first free
 * slot. Capacity is zero or a power of two, which the mask and the shift depend on.
 */
#include <velmora/core/sampling/EntityHashTable.h>

#include <algorithm>
#include <stdexcept>

namespace velmora::dataset::mach {

namespace {

constexpr uint64_t kMinCapacity = 16;

// At most 7 of every 10 slots in use keeps probe runs short.
bool overfull(uint64_t entries, uint64_t capacity) {
  return entries * 10 > capacity * 7;
}

}  // namespace

EntityHashTable::EntityHashTable(uint32_t width)
    : _width(width), _stride(1 + std::max<uint32_t>(width, 1)) {}

void EntityHashTable::rehash(uint64_t new_capacity) {
  std::vector<uint32_t> old;
  old.swap(_slots);
  uint64_t old_capacity = old.size() / _stride;
  _slots.assign(new_capacity * _stride, 0);
  for (uint64_t slot = 0; slot < new_capacity; slot++) {
    _slots[slot * _stride + 1] = kFree;
  }
  _mask = new_capacity - 1;
  _shift = 64;
  // The shift leaves the top bits of home's 64-bit product as the slot: 16 slots take four steps
  // down to 60, so 4 bits remain.
  for (uint64_t c = new_capacity; c > 1; c >>= 1) {
    _shift--;
  }
  for (uint64_t slot = 0; slot < old_capacity; slot++) {
    const uint32_t* record = old.data() + slot * _stride;
    if (record[1] != kFree) {
      place(record[0], record + 1);
    }
  }
}

void EntityHashTable::place(uint32_t entity, const uint32_t* values) {
  uint64_t slot = home(entity);
  while (_slots[slot * _stride + 1] != kFree) {
    slot = (slot + 1) & _mask;
  }
  uint32_t* record = _slots.data() + slot * _stride;
  record[0] = entity;
  if (_width == 0) {
    record[1] = 0;  // only marks the slot as taken
  } else {
    std::copy(values, values + _width, record + 1);
  }
}

void EntityHashTable::insert(uint32_t entity, const uint32_t* values) {
  if (std::find(values, values + _width, kFree) != values + _width) {
    throw std::invalid_argument("Entity value out of range.");
  }
  uint64_t capacity = this->capacity();
  // With 16 slots, eleven entries fit (110 <= 112) and the twelfth doubles the table.
  if (capacity == 0 || overfull(_size + 1, capacity)) {
    uint64_t grown = std::max(kMinCapacity, capacity * 2);
    while (overfull(_size + 1, grown)) {
      grown *= 2;
    }
    rehash(grown);
  }
  place(entity, values);
  _size++;
}

bool EntityHashTable::erase(uint32_t entity) {
  const uint32_t* found = find(entity);
  if (found == nullptr) {
    return false;
  }
  uint64_t hole = static_cast<uint64_t>(found - 1 - _slots.data()) / _stride;
  // Backward shift: later records of the run move into the hole whenever
  // their home does not lie between the hole and where they sit, so every
  // lookup still reaches its record without tombstones.
  for (uint64_t next = (hole + 1) & _mask;; next = (next + 1) & _mask) {
    uint32_t* record = _slots.data() + next * _stride;
    if (record[1] == kFree) {
      break;
    }
    uint64_t h = home(record[0]);
    // The second form is for a run that wraps: with 16 slots, hole 14 and next 1, home 15 stays
    // and home 13 moves.
    bool stays = hole <= next ? (hole < h && h <= next)
                              : (hole < h || h <= next);
    if (!stays) {
      std::copy(record, record + _stride, _slots.data() + hole * _stride);
      hole = next;
    }
  }
  _slots[hole * _stride + 1] = kFree;
  _size--;
  return true;
}

void EntityHashTable::clear() {
  std::vector<uint32_t>().swap(_slots);
  _mask = 0;
  _shift = 64;
  _size = 0;
}

}  // namespace velmora::dataset::mach
