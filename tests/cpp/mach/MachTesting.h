#pragma once

// Small retrievers and in-memory document streams for the retriever tests.

#include <velmora/data/Column.h>
#include <velmora/data/ColumnMap.h>
#include <velmora/data/ColumnMapIterator.h>
#include <velmora/mach/MachConfig.h>
#include <velmora/mach/MachRetriever.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::mach::testing {

// Hands out copies of the given chunks in order; restart starts again. The
// copies own their columns: the loader consumes the columns it joins.
class ChunkIterator final : public data::ColumnMapIterator {
 public:
  explicit ChunkIterator(std::vector<data::ColumnMap> chunks)
      : _chunks(std::move(chunks)) {}

  std::optional<data::ColumnMap> next() final {
    if (_next == _chunks.size()) {
      return std::nullopt;
    }
    const auto& chunk = _chunks[_next++];
    std::vector<size_t> rows(chunk.numRows());
    for (size_t i = 0; i < rows.size(); i++) rows[i] = i;
    return chunk.permute(rows);
  }
  void restart() final { _next = 0; }
  std::string resourceName() const final { return "chunks"; }

 private:
  std::vector<data::ColumnMap> _chunks;
  size_t _next = 0;
};

// Column "text" holds the texts, "id" the ids (one per row).
inline data::ColumnMap documents(std::vector<std::string> texts,
                                 std::vector<uint32_t> ids) {
  return data::ColumnMap(
      {{"text", data::ValueColumn<std::string>::make(std::move(texts))},
       {"id", data::ValueColumn<uint32_t>::make(
                  std::move(ids), std::numeric_limits<uint32_t>::max())}});
}

inline data::ColumnMapIteratorPtr stream(std::vector<data::ColumnMap> chunks) {
  return std::make_shared<ChunkIterator>(std::move(chunks));
}

// Dense output (fewer than 450 buckets) and a narrow embedding.
inline MachConfig smallConfig(uint64_t buckets = 100, uint64_t hashes = 3) {
  return MachConfig()
      .textCol("text")
      .idCol("id")
      .nBuckets(buckets)
      .nHashes(hashes)
      .embDim(32)
      .textFeatureDim(5000);
}

inline MachTrainOptions quiet() {
  MachTrainOptions options;
  options.verbose = false;
  return options;
}

}  // namespace velmora::mach::testing
