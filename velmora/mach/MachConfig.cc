/*
 * Collects the settings of a MachRetriever and turns them into a network with one hidden layer.
 * Setters store their values unchecked; build passes the config to the MachRetriever constructor,
 * while buildModel checks the widths and then joins input, embedding, fully connected output and
 * loss into a model. The output activation decides the loss, and its name is compared without
 * regard to case both there and in softmaxOutput.
 */
#include <velmora/mach/MachConfig.h>

#include <velmora/automl/ovex/BackendNetworks.h>
#include <velmora/core/Adam.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/ops/Embedding.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/mach/MachRetriever.h>
#include <velmora/utils/ParameterCheck.h>
#include <velmora/utils/NamedBadAlloc.h>
#include <velmora/utils/QuotedText.h>

#include <cctype>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace velmora::mach {

namespace {

std::string lowerCase(std::string text) {
  for (char& c : text) {
    // tolower is undefined for negative values other than EOF, and a plain char may be negative
    // for bytes above 127, hence the cast through unsigned char.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

}  // namespace

// Changes this config and returns a copy of it, as the other setters do. In
// config.textCol("a").idCol("b") the second call changes the copy, so config itself keeps its old
// id_col and the full result is the returned value.
MachConfig MachConfig::textCol(std::string col) {
  text_col = std::move(col);
  return *this;
}

MachConfig MachConfig::idCol(std::string col) {
  id_col = std::move(col);
  return *this;
}

MachConfig MachConfig::tokenizer(std::string name) {
  tokenizer_name = std::move(name);
  return *this;
}

MachConfig MachConfig::contextualEncoding(std::string name) {
  contextual_encoding = std::move(name);
  return *this;
}

MachConfig MachConfig::lowercase(bool flag) {
  lowercase_text = flag;
  return *this;
}

MachConfig MachConfig::textFeatureDim(uint64_t dim) {
  text_feature_dim = dim;
  return *this;
}

MachConfig MachConfig::embDim(uint64_t dim) {
  emb_dim = dim;
  return *this;
}

MachConfig MachConfig::nBuckets(uint64_t n) {
  n_buckets = n;
  return *this;
}

MachConfig MachConfig::embBias(bool flag) {
  emb_bias = flag;
  return *this;
}

MachConfig MachConfig::outputBias(bool flag) {
  output_bias = flag;
  return *this;
}

MachConfig MachConfig::embActivation(std::string activation) {
  emb_activation = std::move(activation);
  return *this;
}

MachConfig MachConfig::outputActivation(std::string activation) {
  output_activation = std::move(activation);
  return *this;
}

MachConfig MachConfig::nHashes(uint64_t n) {
  n_hashes = n;
  return *this;
}

MachConfig MachConfig::machSamplingThreshold(float threshold) {
  mach_sampling_threshold = threshold;
  return *this;
}

MachConfig MachConfig::numBucketsToEval(uint64_t n) {
  num_buckets_to_eval = n;
  return *this;
}

MachConfig MachConfig::machMemoryParams(uint64_t max_ids,
                                        uint64_t max_samples_per_id) {
  max_memory_ids = max_ids;
  max_memory_samples_per_id = max_samples_per_id;
  return *this;
}

MachConfig MachConfig::freezeHashTablesEpoch(uint32_t epoch) {
  freeze_hash_tables_epoch = epoch;
  return *this;
}

std::shared_ptr<MachRetriever> MachConfig::build() const {
  return withMemoryFor(
      [&] {
        // The sizes are put into text inside a lambda, so the text is built only if withMemoryFor
        // calls for it.
        return sizesText("a MachRetriever",
                         {{"text_feature_dim", text_feature_dim},
                          {"emb_dim", emb_dim},
                          {"n_buckets", n_buckets}});
      },
      [&] { return std::make_shared<MachRetriever>(*this); });
}

// True for "Softmax" as for "softmax"; any other name, even one buildModel refuses, gives false.
bool MachConfig::softmaxOutput() const {
  return lowerCase(output_activation) == "softmax";
}

namespace {

// Layer widths are 32 bits: a wider setting would be cut to another width,
// and a width of 0 builds a model whose saved form cannot be loaded.
void checkWidth(uint64_t value, const std::string& name) {
  // Cut to 32 bits, 4294967297 would become a width of 1 and pass as positive, so the full 64-bit
  // value is compared.
  if (value > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("Invalid parameter: " + name +
                                " must be at most 4294967295.");
  }
  checkPositive(value, name);
}

}  // namespace

void MachConfig::checkWidths() const {
  // The input too is 32 bits wide: a wider setting would size an embedding
  // of rows that no feature could reach.
  checkWidth(text_feature_dim, "text_feature_dim");
  checkWidth(emb_dim, "emb_dim");
  checkWidth(n_buckets, "n_buckets");
}

tovel::ModelPtr MachConfig::buildModel() const {
  // Must come first: the casts to 32 bits below rely on the widths checked here.
  checkWidths();
  auto input = tovel::Input::make(static_cast<uint32_t>(text_feature_dim));
  auto hidden = tovel::Embedding::make(emb_dim, text_feature_dim,
                                       emb_activation, emb_bias)
                    ->apply(input);

  auto buckets = static_cast<uint32_t>(n_buckets);
  float sparsity = automl::ovex::autotuneSparsity(buckets);
  auto output =
      tovel::FullyConnected::make(buckets, hidden->dim(), sparsity,
                                  output_activation, /* sampling= */ nullptr,
                                  output_bias, /* rebuild_hash_tables= */ 4,
                                  /* reconstruct_hash_functions= */ 100)
          ->apply(hidden);

  auto labels = tovel::Input::make(buckets);
  std::string activation = lowerCase(output_activation);
  tovel::LossPtr loss;
  // Sigmoid scores each bucket on its own, which binary cross-entropy matches; softmax spreads one
  // distribution over all buckets, which calls for the categorical form. Any other name ends in
  // the exception, so loss is set whenever the code goes on.
  if (activation == "sigmoid") {
    loss = tovel::BinaryCrossEntropy::make(output, labels);
  } else if (activation == "softmax") {
    loss = tovel::CategoricalCrossEntropy::make(output, labels);
  } else {
    throw std::invalid_argument("Invalid output_act_func " +
                                quotedText(output_activation, "\"", "\"") +
                                ". Choose one of \"softmax\" or \"sigmoid\".");
  }

  // A second label input, for ids, takes the largest 32-bit dimension instead of n_buckets. The
  // loss is built from the bucket labels alone and is not given this input.
  auto id_labels = tovel::Input::make(std::numeric_limits<uint32_t>::max());
  return tovel::Model::make({input}, {output}, {loss}, {id_labels},
                            tovel::AdamFactory::make(0.9f, 0.999f, 1e-7f));
}

}  // namespace velmora::mach
