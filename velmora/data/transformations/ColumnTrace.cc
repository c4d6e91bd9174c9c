/*
 * Sorts reads by the current state of a column's name: written by a step, dropped, or untouched
 * and so taken as a chain input. Problems are recorded in lists and don't throw. Calls must follow
 * the steps' order, since a write or drop changes how the next read of that name is filed.
 */
#include <velmora/data/transformations/ColumnTrace.h>

#include <algorithm>

namespace velmora::data {

void ColumnTrace::read(const Transformation& step, const std::string& column,
                       std::optional<size_t> required_dim) {
  if (const auto* found = written(column)) {
    // An unknown dimension on either side counts as no mismatch.
    if (required_dim && found->dim && *found->dim != *required_dim) {
      _mismatches.push_back({{&step, column}, *required_dim, *found->dim});
    }
    return;
  }
  if (_inputs_dropped || _dropped.count(column)) {
    _dropped_reads.push_back({&step, column});
  } else {
    _input_reads.push_back({&step, column});
  }
}

void ColumnTrace::write(const Transformation& step, const std::string& column,
                        std::optional<size_t> dim) {
  _written.insert_or_assign(column, Written{&step, dim});
  _dropped.erase(column);
}

void ColumnTrace::useState(const std::string& key) {
  if (std::find(_state_keys.begin(), _state_keys.end(), key) ==
      _state_keys.end()) {
    _state_keys.push_back(key);
  }
}

void ColumnTrace::drop(const std::string& column) {
  _written.erase(column);
  _dropped.insert(column);
}

void ColumnTrace::dropAll() {
  _written.clear();
  // The flag now covers the names no step has written, so separate drops are no longer needed.
  _dropped.clear();
  _inputs_dropped = true;
}

const ColumnTrace::Written* ColumnTrace::written(
    const std::string& column) const {
  auto it = _written.find(column);
  return it == _written.end() ? nullptr : &it->second;
}

std::optional<size_t> ColumnTrace::dim(const std::string& column) const {
  const auto* found = written(column);
  return found ? found->dim : std::nullopt;
}

}  // namespace velmora::data
