#pragma once

namespace velmora::tovel {

enum class IndexUpdate { None, Rebuild, Reconstruct };

// Counts one parameter update of a sparse layer towards the next rebuild of
// its hash tables and the next reconstruction of its hash functions, and says
// which of them is due now. A reconstruction takes the place of a rebuild due
// on the same update and restarts the rebuild count; an interval of 0 never
// fires.
template <class Count>
IndexUpdate nextIndexUpdate(Count& updates_since_rebuild,
                            Count& updates_since_reconstruct,
                            Count rebuild_interval,
                            Count reconstruct_interval) {
  updates_since_reconstruct++;
  if (updates_since_reconstruct == reconstruct_interval) {
    updates_since_rebuild = 0;
    updates_since_reconstruct = 0;
    return IndexUpdate::Reconstruct;
  }
  updates_since_rebuild++;
  if (updates_since_rebuild == rebuild_interval) {
    updates_since_rebuild = 0;
    return IndexUpdate::Rebuild;
  }
  return IndexUpdate::None;
}

}  // namespace velmora::tovel
