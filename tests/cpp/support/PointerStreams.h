#pragma once

#include "support/ErrorText.h"

#include <velmora/archive/Archive.h>
#include <velmora/archive/BinaryArchives.h>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::testing {

// Writes a polymorphic shared pointer the way owners embed it.
template <typename Base, typename Output = ar::BinaryOutputArchive>
std::string writePointer(const std::shared_ptr<Base>& ptr) {
  std::ostringstream out(std::ios::binary);
  {
    Output archive(out);
    archive(ptr);
  }
  return out.str();
}

template <typename Base, typename Input = ar::BinaryInputArchive>
std::shared_ptr<Base> readPointer(const std::string& bytes) {
  std::istringstream in(bytes, std::ios::binary);
  Input archive(in);
  std::shared_ptr<Base> ptr;
  archive(ptr);
  return ptr;
}

// The same pointer in the portable form: the byte-order flag of a
// little-endian host, then the binary form's bytes.
template <typename Base>
std::string writePortablePointer(const std::shared_ptr<Base>& ptr) {
  return writePointer<Base, ar::PortableBinaryOutputArchive>(ptr);
}

template <typename Base>
std::shared_ptr<Base> readPortablePointer(const std::string& bytes) {
  return readPointer<Base, ar::PortableBinaryInputArchive>(bytes);
}

// Damages a stream the way a 4-byte change can: the first appearance of
// object `object`, held by a pointer of exactly its declared class (type word
// 0x40000000), becomes a reference to the earlier object `earlier`.
inline std::string referBack(const std::string& bytes, uint32_t object,
                             uint32_t earlier) {
  uint32_t words[2] = {0x40000000u, 0x80000000u | object};
  std::string pattern(reinterpret_cast<const char*>(words), 8);
  size_t at = bytes.find(pattern);
  if (at == std::string::npos) {
    return bytes;
  }
  std::string damaged = bytes;
  std::memcpy(&damaged[at + 4], &earlier, 4);
  return damaged;
}

// A copy of an archive map with `key` holding `node` instead.
inline ar::ConstArchivePtr withNode(const ar::Archive& archive,
                                    const std::string& key,
                                    ar::ConstArchivePtr node) {
  auto map = ar::Map::make();
  map->set(key, std::move(node));
  for (const auto& [k, child] : archive.map()) {
    if (k != key) {
      map->set(k, child);
    }
  }
  return map;
}

// The same along a path of nested map keys.
inline ar::ConstArchivePtr withNodeAt(const ar::Archive& archive,
                                      const std::vector<std::string>& path,
                                      ar::ConstArchivePtr node,
                                      size_t depth = 0) {
  if (depth + 1 < path.size()) {
    node = withNodeAt(*archive.get(path[depth]), path, std::move(node),
                      depth + 1);
  }
  return withNode(archive, path[depth], std::move(node));
}

// The active neurons a neuron index chooses for one input.
template <typename Index, typename Vector>
std::vector<uint32_t> activeIds(const Index& index, const Vector& input,
                                uint32_t count,
                                const Vector* labels = nullptr) {
  Vector output(count, /*is_dense=*/false, /*has_gradients=*/false);
  index.query(input, output, labels);
  return std::vector<uint32_t>(output.active_neurons,
                               output.active_neurons + count);
}

// All labels a table returns for one item, in query order.
template <typename Table>
std::vector<uint32_t> queryVector(const Table& table,
                                  const std::vector<uint32_t>& hashes) {
  std::vector<uint32_t> out;
  table.queryByVector(hashes.data(), out);
  return out;
}

}  // namespace velmora::testing
