/*
 * Replays stored chunks in order, giving out an identity-permuted copy of each so that the held
 * rows stay unchanged.
 */
#include <velmora/data/HeldChunks.h>

#include <numeric>

namespace velmora::data {

std::optional<ColumnMap> HeldChunks::next() {
  if (_next >= _chunks.size()) {
    return std::nullopt;
  }
  const ColumnMap& chunk = _chunks[_next++];
  std::vector<size_t> rows(chunk.numRows());
  std::iota(rows.begin(), rows.end(), 0);
  return chunk.permute(rows);
}

}  // namespace velmora::data
