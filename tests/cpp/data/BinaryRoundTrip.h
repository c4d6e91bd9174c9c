#pragma once

// Writes a shared object in the older binary form and reads it back.

#include <velmora/archive/BinaryArchives.h>

#include <memory>
#include <sstream>

namespace velmora::data::testing {

template <class T>
std::shared_ptr<T> binaryRoundTrip(const std::shared_ptr<T>& object) {
  std::stringstream stream;
  {
    ar::BinaryOutputArchive out(stream);
    out(object);
  }
  std::shared_ptr<T> loaded;
  {
    ar::BinaryInputArchive in(stream);
    in(loaded);
  }
  return loaded;
}

}  // namespace velmora::data::testing
