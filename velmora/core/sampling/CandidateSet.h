#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::tovel {

// The set of candidate neurons of one query, reused across queries of one
// thread so that a query allocates nothing once warm. Membership is a bit per
// neuron id below `dim` (small enough to stay in the first-level cache while
// a query's buckets are merged), cleared word by word through the members of
// the last query; ids at or past it (never produced by a sound index) go to a
// small list searched linearly. Members iterate in insertion order.
class CandidateSet {
 public:
  void reset(uint32_t dim) {
    for (uint32_t id : _order) {
      if (id < _capacity) {
        _member[id >> 6] = 0;
        _present[id >> 6] = 0;
      }
    }
    _order.clear();
    _extra.clear();
    if (_capacity < dim) {
      const size_t words = (static_cast<size_t>(dim) + 63) / 64;
      _member.assign(words, 0);
      _present.assign(words, 0);
      _capacity = dim;
    }
  }

  // The common case stays small enough to be inlined into the loops over
  // bucket contents.
  void insert(uint32_t id) {
    if (id >= _capacity) {
      insertExtra(id);
      return;
    }
    const uint64_t bit = uint64_t{1} << (id & 63);
    uint64_t& word = _member[id >> 6];
    if (word & bit) {
      return;
    }
    word |= bit;
    _present[id >> 6] |= bit;
    _order.push_back(id);
  }

  // Marks a member as taken; it keeps counting towards size().
  void erase(uint32_t id) {
    if (id < _capacity) {
      _present[id >> 6] &= ~(uint64_t{1} << (id & 63));
      return;
    }
    for (auto& e : _extra) {
      if (e.id == id) {
        e.present = false;
      }
    }
  }

  bool present(uint32_t id) const {
    if (id < _capacity) {
      return (_present[id >> 6] >> (id & 63)) & 1;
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

  // Inserted this query / inserted and not erased, a bit per id below
  // _capacity.
  std::vector<uint64_t> _member;
  std::vector<uint64_t> _present;
  uint32_t _capacity = 0;
  std::vector<uint32_t> _order;
  std::vector<Extra> _extra;
};

}  // namespace velmora::tovel
