/*
 * Turns a shared pointer into a string of bytes and back through the binary archives, in memory.
 */
#pragma once

#include <velmora/archive/BinaryArchives.h>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <memory>
#include <sstream>
#include <string>

namespace velmora::testing {

// Writes a polymorphic shared pointer the way owners embed it.
template <typename Base>
std::string writePointer(const std::shared_ptr<Base>& ptr) {
  std::ostringstream out(std::ios::binary);
  {
    // The inner scope destroys the archive before the string is taken, so output written on its
    // destruction would be included.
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

}  // namespace velmora::testing
