#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace velmora::tovel {

// The set of candidate neurons of one query, reused across queries of one
// thread so that a query allocates nothing once warm. Membership is a stamp
// per neuron id below `dim`; ids at or past it (never produced by a sound
// index) go to a small list searched linearly. Members iterate in insertion
// order.
class CandidateSet {
 public:
  void reset(uint32_t dim) {
    _order.clear();
    _extra.clear();
    if (_stamps.size() < dim) {
      _stamps.resize(dim, 0);
    }
    if (_generation > std::numeric_limits<uint32_t>::max() - 2) {
      std::fill(_stamps.begin(), _stamps.end(), 0u);
      _generation = 0;
    }
    _generation += 2;
  }

  // The common case stays small enough to be inlined into the loops over
  // bucket contents.
  void insert(uint32_t id) {
    if (id >= _stamps.size()) {
      insertExtra(id);
      return;
    }
    if (_stamps[id] >= _generation) {
      return;
    }
    _stamps[id] = _generation;
    _order.push_back(id);
  }

  // Marks a member as taken; it keeps counting towards size().
  void erase(uint32_t id) {
    if (id < _stamps.size()) {
      if (_stamps[id] == _generation) {
        _stamps[id] = _generation + 1;
      }
      return;
    }
    for (auto& e : _extra) {
      if (e.id == id) {
        e.present = false;
      }
    }
  }

  bool present(uint32_t id) const {
    if (id < _stamps.size()) {
      return _stamps[id] == _generation;
    }
    for (const auto& e : _extra) {
      if (e.id == id) {
        return e.present;
      }
    }
    return false;
  }

  size_t size() const { return _order.size(); }
  const std::vector<uint32_t>& order() const { return _order; }

 private:
  __attribute__((noinline)) void insertExtra(uint32_t id) {
    for (const auto& e : _extra) {
      if (e.id == id) {
        return;
      }
    }
    _extra.push_back({id, true});
    _order.push_back(id);
  }

  struct Extra {
    uint32_t id;
    bool present;
  };

  std::vector<uint32_t> _stamps;
  std::vector<uint32_t> _order;
  std::vector<Extra> _extra;
  uint32_t _generation = 0;
};

}  // namespace velmora::tovel
