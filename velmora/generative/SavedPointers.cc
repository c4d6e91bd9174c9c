/*
 * Writes and reads the network's record: an id, followed by the fields when its high bit marks a
 * new object.
 */
#include <velmora/generative/SavedPointers.h>

#include <stdexcept>

namespace velmora::tovel::saved_pointers {

void refuseIncomplete() {
  throw std::invalid_argument("Saved generative backend is incomplete.");
}

void saveModel(ar::BinaryOutputArchive& archive,
               const std::shared_ptr<Model>& model) {
  uint32_t id = archive.registerSharedPointer(model);
  archive(id);
  if (id & kNewPointer) {
    model->saveFields(archive, /* with_optimizer= */ false);
  }
}

std::shared_ptr<Model> loadModel(ar::BinaryInputArchive& archive) {
  uint32_t id = 0;
  archive(id);
  // Without that bit, as with id 0, no fields follow, so there is no network to build.
  if (!(id & kNewPointer)) {
    refuseIncomplete();
  }
  return Model::loadFields(archive);
}

}  // namespace velmora::tovel::saved_pointers
