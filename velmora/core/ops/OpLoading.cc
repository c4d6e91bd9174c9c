#include <velmora/core/OpLoading.h>

#include <velmora/core/ops/Embedding.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/ops/LayerNorm.h>
#include <velmora/core/ops/RobeZ.h>

#include <stdexcept>
#include <string>
#include <unordered_map>

namespace velmora::tovel {

namespace {

using OpReader = OpPtr (*)(const ar::Archive&);

template <class T>
OpPtr read(const ar::Archive& archive) {
  return T::fromArchive(archive);
}

// One line per op class. Input ops have no entry: a loaded model makes fresh
// input ops for its input computations.
const std::unordered_map<std::string, OpReader>& opReaders() {
  static const std::unordered_map<std::string, OpReader> readers = {
      {"fc", &read<FullyConnected>},
      {"emb", &read<Embedding>},
      {"robez", &read<RobeZ>},
      {"layer_norm", &read<LayerNorm>},
  };
  return readers;
}

}  // namespace

OpPtr loadOp(const ar::Archive& archive) {
  const auto& type = archive.getAs<std::string>("type");
  const auto& readers = opReaders();
  auto it = readers.find(type);
  if (it == readers.end()) {
    throw std::invalid_argument("Invalid op type '" + type + "'.");
  }
  return it->second(archive);
}

}  // namespace velmora::tovel
