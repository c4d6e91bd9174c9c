/*
 * Implements the steps shared by the older binary bodies: the version head, the network record and
 * the final completeness check.
 */
#include <velmora/automl/python/OlderBackendLayout.h>

#include <velmora/Version.h>

#include <stdexcept>

namespace velmora::automl::ovex {

void readOlderHead(ar::BinaryInputArchive& archive, uint32_t class_version,
                   uint32_t expected, const std::string& type_name) {
  std::string saved_version;
  archive(saved_version);
  tovel::checkModelVersion(class_version, expected, saved_version, kVersion,
                           type_name);
}

void writeOlderHead(ar::BinaryOutputArchive& archive, uint32_t class_version,
                    uint32_t expected, const std::string& type_name) {
  // A body being written is from the running library, so its version stands for both the saved and
  // the current one.
  tovel::checkModelVersion(class_version, expected, kVersion, kVersion,
                           type_name);
  std::string version = kVersion;
  archive(version);
}

tovel::ModelPtr loadOlderModelPointer(ar::BinaryInputArchive& archive) {
  // Cereal sets the top bit of a pointer id when the object itself follows. 0x80000001 introduces
  // object 1, while 1 refers back to it and 0 is null; the last two are refused.
  constexpr uint32_t kNewPointer = 0x80000000u;
  uint32_t id = 0;
  archive(id);
  if (!(id & kNewPointer)) {
    throw std::invalid_argument(
        "A saved model record holds no model of its own.");
  }
  auto model = tovel::Model::loadFields(archive);
  // Lets later records that refer to this id resolve to the same model.
  archive.registerSharedPointer(id, model);
  return model;
}

void requireOlderFields(bool complete, const std::string& backend) {
  if (!complete) {
    throw std::invalid_argument("A saved " + backend +
                                " model lacks a part it needs.");
  }
}

}  // namespace velmora::automl::ovex
