#pragma once

#include <velmora/archive/BinaryArchives.h>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::testing {

// Writes a polymorphic shared pointer the way owners embed it.
template <typename Base>
std::string writePointer(const std::shared_ptr<Base>& ptr) {
  std::ostringstream out(std::ios::binary);
  {
    ar::BinaryOutputArchive archive(out);
    archive(ptr);
  }
  return out.str();
}

template <typename Base>
std::shared_ptr<Base> readPointer(const std::string& bytes) {
  std::istringstream in(bytes, std::ios::binary);
  ar::BinaryInputArchive archive(in);
  std::shared_ptr<Base> ptr;
  archive(ptr);
  return ptr;
}

// The active neurons a neuron index chooses for one input.
template <typename Index, typename Vector>
std::vector<uint32_t> activeIds(const Index& index, const Vector& input,
                                uint32_t count, const Vector* labels = nullptr) {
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
