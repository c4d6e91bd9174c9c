#pragma once

// What the backends' older binary bodies share: the library version string
// after a body's class version, with its check, the refusal of a body that
// left a field empty, and the registration of a backend under its older
// name. Include only from .cc files: it brings in cereal.

#include <velmora/archive/BinaryArchives.h>
#include <velmora/automl/python/OVEXBackend.h>
#include <velmora/core/Model.h>

#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>

#include <cstdint>
#include <string>

namespace velmora::automl::ovex {

// Reads the writer's version string and refuses a class version other than
// `expected` with the model-version message naming `type_name`.
void readOlderHead(ar::BinaryInputArchive& archive, uint32_t class_version,
                   uint32_t expected, const std::string& type_name);

// The same check, then the running version string.
void writeOlderHead(ar::BinaryOutputArchive& archive, uint32_t class_version,
                    uint32_t expected, const std::string& type_name);

// The network as the shared-pointer record of an older body: its pointer
// id, then the model's own older layout. Nothing read before a network in
// those bodies is a network, so an id that refers back to an earlier object
// is refused.
tovel::ModelPtr loadOlderModelPointer(ar::BinaryInputArchive& archive);

// Refuses an older body whose pointers left a member empty.
void requireOlderFields(bool complete, const std::string& backend);

}  // namespace velmora::automl::ovex

// A backend read through a polymorphic pointer to OVEXBackend under
// "velmora::automl::ovex::" + its class name.
#define VELMORA_REGISTER_OLDER_BACKEND(Class)                               \
  CEREAL_REGISTER_TYPE_WITH_NAME(velmora::automl::ovex::Class,              \
                                 "velmora::automl::ovex::" #Class)          \
  CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::automl::ovex::OVEXBackend, \
                                       velmora::automl::ovex::Class)

// The same for a body that starts with its class version,
// Class::kOlderClassVersion.
#define VELMORA_REGISTER_VERSIONED_OLDER_BACKEND(Class)    \
  CEREAL_CLASS_VERSION(velmora::automl::ovex::Class,       \
                       velmora::automl::ovex::Class::kOlderClassVersion) \
  VELMORA_REGISTER_OLDER_BACKEND(Class)
