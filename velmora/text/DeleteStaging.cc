/*
 * Gathers words by delete hash as linked lists inside one shared node store, then copies each list
 * into the index. Each hash entry keeps a word count and the index of its newest node. The count
 * lets mergeInto reserve the exact room before it walks the links.
 */
#include <velmora/text/DeleteStaging.h>

namespace velmora::text {

ChunkedNodeList::ChunkedNodeList(int32_t capacity) {
  // Rounds up in 64 bits, so the sum cannot overflow: 4097 nodes need 2 chunks of 4096.
  int64_t chunks =
      (static_cast<int64_t>(capacity) + kChunkSize - 1) / kChunkSize;
  _chunks.resize(chunks, std::vector<Node>(kChunkSize));
}

int32_t ChunkedNodeList::add(std::string word, int32_t next) {
  if (_count == static_cast<int64_t>(_chunks.size()) * kChunkSize) {
    _chunks.emplace_back(kChunkSize);
  }
  // The high bits pick the chunk and the low 12 the slot: index 5000 is chunk 1, slot 904.
  Node& node = _chunks[_count >> kChunkBits][_count & (kChunkSize - 1)];
  node.word = std::move(word);
  node.next = next;
  return _count++;
}

DeleteStaging::DeleteStaging(int32_t expectedHashes)
    : _nodes(2 * expectedHashes) {
  _entries.max_load_factor(1.0);
  _entries.reserve(expectedHashes);
}

void DeleteStaging::add(int32_t hash, const std::string& word) {
  auto it = _entries.find(hash);
  if (it == _entries.end()) {
    int32_t node = _nodes.add(word, -1);
    _entries.emplace(hash, std::make_pair(1, node));
  } else {
    // The new node links to the former newest one and becomes the head; -1 ends the chain.
    int32_t node = _nodes.add(word, it->second.second);
    it->second = {it->second.first + 1, node};
  }
}

void DeleteStaging::mergeInto(DeletesIndex& index) const {
  for (const auto& [hash, entry] : _entries) {
    std::vector<std::string>& list = index[hash];
    list.reserve(list.size() + entry.first);
    for (int32_t node = entry.second; node != -1; node = _nodes.at(node).next) {
      list.push_back(_nodes.at(node).word);
    }
  }
}

}  // namespace velmora::text
