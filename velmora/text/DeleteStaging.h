#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::text {

// The deletes index: compacted delete hash to the dictionary words having a
// delete with that hash.
using DeletesIndex = std::unordered_map<int32_t, std::vector<std::string>>;

// Nodes in fixed chunks, so that growing never moves earlier nodes.
class ChunkedNodeList {
 public:
  struct Node {
    std::string word;
    int32_t next = -1;
  };

  explicit ChunkedNodeList(int32_t capacity);

  // Stores a node and returns its index.
  int32_t add(std::string word, int32_t next);
  const Node& at(int32_t index) const {
    return _chunks[index >> kChunkBits][index & (kChunkSize - 1)];
  }
  int32_t size() const { return _count; }

 private:
  static constexpr int32_t kChunkBits = 12;
  static constexpr int32_t kChunkSize = 1 << kChunkBits;

  std::vector<std::vector<Node>> _chunks;
  int32_t _count = 0;
};

// Collects (delete hash, word) pairs of a bulk load so that every list of the
// index is built once, with room for all its words.
class DeleteStaging {
 public:
  explicit DeleteStaging(int32_t expectedHashes);

  void add(int32_t hash, const std::string& word);
  // Appends everything staged, newest first, after the words already listed.
  void mergeInto(DeletesIndex& index) const;
  int32_t hashCount() const { return static_cast<int32_t>(_entries.size()); }

 private:
  // Number of staged words and index of the newest node, per hash.
  std::unordered_map<int32_t, std::pair<int32_t, int32_t>> _entries;
  ChunkedNodeList _nodes;
};

}  // namespace velmora::text
