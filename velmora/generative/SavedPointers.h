#pragma once

// The pointer records of the backends' saved fields: the network as a shared
// pointer record followed by the Model's own fields, and an object of an
// exact class as a polymorphic pointer record with the exact-type marker.
// Reading refuses an empty record and a reference to an earlier object, which
// would leave the backend without the object it needs.

#include <velmora/archive/BinaryArchives.h>
#include <velmora/core/Model.h>

#include <cereal/access.hpp>

#include <cstdint>
#include <memory>

namespace velmora::tovel::saved_pointers {

constexpr uint32_t kNewPointer = 0x80000000u;
constexpr uint32_t kExactType = 0x40000000u;

void saveModel(ar::BinaryOutputArchive& archive,
               const std::shared_ptr<Model>& model);
std::shared_ptr<Model> loadModel(ar::BinaryInputArchive& archive);

[[noreturn]] void refuseIncomplete();

template <class T>
void saveExact(ar::BinaryOutputArchive& archive, const std::shared_ptr<T>& object) {
  archive(kExactType);
  uint32_t id = archive.registerSharedPointer(object);
  archive(id);
  if (id & kNewPointer) {
    archive(*object);
  }
}

template <class T>
std::shared_ptr<T> loadExact(ar::BinaryInputArchive& archive) {
  uint32_t type = 0;
  archive(type);
  if (type != kExactType) {
    refuseIncomplete();
  }
  uint32_t id = 0;
  archive(id);
  if (!(id & kNewPointer)) {
    refuseIncomplete();
  }
  std::shared_ptr<T> object(cereal::access::construct<T>());
  archive(*object);
  return object;
}

}  // namespace velmora::tovel::saved_pointers
