#include <velmora/core/OpLoading.h>

#include <velmora/core/ops/Embedding.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/ops/LayerNorm.h>
#include <velmora/core/ops/RobeZ.h>

namespace velmora::tovel {

namespace {

template <class T>
OpPtr read(const ar::Archive& archive) {
  return T::fromArchive(archive);
}

// One line per op class. Input ops have no entry: a loaded model makes fresh
// input ops for its input computations.
[[maybe_unused]] const bool kRegistered = registerOpReaders({
    {"fc", &read<FullyConnected>},
    {"emb", &read<Embedding>},
    {"robez", &read<RobeZ>},
    {"layer_norm", &read<LayerNorm>},
});

}  // namespace

}  // namespace velmora::tovel
