/*
 * Rebuilds a saved op from its "type" tag: loadOp looks the tag up in a fixed table of reader
 * functions and hands the archive to the one it finds. An archive tagged "emb", for example, goes
 * to Embedding::fromArchive.
 */
#include <velmora/core/OpLoading.h>

#include <velmora/core/ops/Activation.h>
#include <velmora/core/ops/Concatenate.h>
#include <velmora/core/ops/CosineSimilarity.h>
#include <velmora/core/ops/DlrmAttention.h>
#include <velmora/core/ops/DotProduct.h>
#include <velmora/core/ops/Embedding.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/ops/LayerNorm.h>
#include <velmora/core/ops/PatchEmbedding.h>
#include <velmora/core/ops/PatchSum.h>
#include <velmora/core/ops/QuantileMixing.h>
#include <velmora/core/ops/RobeZ.h>
#include <velmora/core/ops/Switch.h>
#include <velmora/core/ops/WeightedSum.h>

#include <stdexcept>
#include <string>
#include <unordered_map>

namespace velmora::tovel {

namespace {

using OpReader = OpPtr (*)(const ar::Archive&);

// Gives the fromArchive of each class the single function signature that the table stores.
template <class T>
OpPtr read(const ar::Archive& archive) {
  return T::fromArchive(archive);
}

// One line per op class. Input ops have no entry: a loaded model makes fresh
// input ops for its input computations, and MaxPool1D has no archive form.
const std::unordered_map<std::string, OpReader>& opReaders() {
  // Built on the first call, so a load that runs during static initialisation still finds it
  // complete. C++ guards that first build against concurrent callers, and the const map needs no
  // lock afterwards.
  static const std::unordered_map<std::string, OpReader> readers = {
      {"fc", &read<FullyConnected>},
      {"emb", &read<Embedding>},
      {"robez", &read<RobeZ>},
      {"layer_norm", &read<LayerNorm>},
      {"activation", &activationFromArchive},
      {"concat", &read<Concatenate>},
      {"switch", &read<Switch>},
      {"dlrm_attention", &read<DlrmAttention>},
      {"dot_product", &read<DotProduct>},
      {"cosine_sim", &read<CosineSimilarity>},
      {"patch_emb", &read<PatchEmbedding>},
      {"patch_sum", &read<PatchSum>},
      {"weighted_sum", &read<WeightedSum>},
      {"quantile_mixing", &read<QuantileMixing>},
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
  // The reader gets the same archive, not a child of it, so an op's fields sit beside its tag.
  return it->second(archive);
}

}  // namespace velmora::tovel
