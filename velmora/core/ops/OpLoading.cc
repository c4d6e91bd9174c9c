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

namespace velmora::tovel {

namespace {

template <class T>
OpPtr read(const ar::Archive& archive) {
  return T::fromArchive(archive);
}

// One line per op class. Input ops have no entry: a loaded model makes fresh
// input ops for its input computations, and MaxPool1D has no archive form.
[[maybe_unused]] const bool kRegistered = registerOpReaders({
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
});

}  // namespace

}  // namespace velmora::tovel
