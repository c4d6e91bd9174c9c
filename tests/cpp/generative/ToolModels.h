/*
 * Builds complete generative models small enough to run in a test. toolModel seeds the random
 * engine, picks the contextual or dyadic builder by options.kind and wraps the backend with the
 * repeat settings. Both builders make one embedding per input and hand the two lists to toolHead,
 * which joins them into a network with one softmax output over the vocabulary. twoOutputNetwork
 * and cycleLines stand apart and supply a network of another shape and lines of training text.
 */
#pragma once

// Tiny generative models for the tests and the benchmark: nothing in the
// library builds one, and write_generative_model saves them for Python.

#include <velmora/core/Adam.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/Model.h>
#include <velmora/core/ops/Concatenate.h>
#include <velmora/core/ops/Embedding.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/ops/RobeZ.h>
#include <velmora/dataset/TextGenerationFeaturizer.h>
#include <velmora/generative/ContextualModel.h>
#include <velmora/generative/DyadicModel.h>
#include <velmora/generative/GenerativeModel.h>
#include <velmora/utils/Random.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace velmora::testing {

// The backend builders read only the shape fields, and intervals matters only to the dyadic one.
// The seed, kind, repeat sets and threshold take effect in toolModel, so calling a builder
// directly does not seed anything.
struct ToolModelOptions {
  std::string kind = "contextual";
  uint32_t vocab = 10;
  uint32_t intervals = 3;
  bool prompt = false;
  uint32_t embedding = 32;
  uint32_t hidden = 32;
  std::unordered_set<uint32_t> exempt;
  std::unordered_set<uint32_t> gated;
  float threshold = 0.0f;
  uint32_t seed = 7;
};

// The shared head: concatenated embeddings -> hidden ReLU -> softmax.
inline tovel::ModelPtr toolHead(const ToolModelOptions& options,
                                tovel::ComputationList inputs,
                                const tovel::ComputationList& embeddings) {
  using namespace tovel;
  auto joined = Concatenate::make()->apply(embeddings);
  // The width is read from the joined node, because it changes with the number of embeddings, for
  // example when a prompt is added.
  auto hidden = FullyConnected::make(options.hidden, joined->dim(), 1.0f, "relu")
                    ->apply(joined);
  auto output =
      FullyConnected::make(options.vocab, options.hidden, 1.0f, "softmax")
          ->apply(hidden);
  // The labels feed only the loss and are kept out of `inputs`, so prediction does not need them.
  auto labels = Input::make(options.vocab);
  return Model::make(std::move(inputs), {output},
                     {CategoricalCrossEntropy::make(output, labels)}, {},
                     AdamFactory::make(0.9f, 0.999f, 1e-7f));
}

inline tovel::GenerativeBackendPtr contextualBackend(
    const ToolModelOptions& options) {
  using namespace tovel;
  ComputationList inputs, embeddings;
  // Adds to both lists at once, which keeps embeddings in the order of their inputs.
  auto embed = [&](ComputationPtr input) {
    inputs.push_back(input);
    embeddings.push_back(
        Embedding::make(options.embedding, options.vocab, "linear", true)
            ->apply(input));
  };
  // The prompt is the first input here, whereas dyadicBackend puts it last.
  if (options.prompt) {
    embed(Input::make(options.vocab));
  }
  embed(Input::make(options.vocab));  // long window
  // Pair ids are hashed into [vocab, 0xFFFFFFFE].
  auto pairs = Input::make(std::numeric_limits<uint32_t>::max());
  inputs.push_back(pairs);
  // The division rounds up, so a width that is not a multiple of 4 is not cut short: 32 gives 8,
  // and 30 gives 8 as well.
  embeddings.push_back(RobeZ::make(/* num_embedding_lookups= */ 4,
                                   (options.embedding + 3) / 4,
                                   /* log_embedding_block_size= */ 12, "sum",
                                   std::nullopt, /* update_chunk_size= */ 4,
                                   randomEngineDraw())
                           ->apply(pairs));
  embed(Input::make(options.vocab));  // recent window
  auto model = toolHead(options, inputs, embeddings);
  auto featurizer = std::make_shared<dataset::TextGenerationFeaturizer>(
      dataset::ContextWindowEncoder(8, 3, 4, options.vocab,
                                    /* include_position= */ false),
      /* chunked= */ false);
  return std::make_shared<ContextualModel>(model, featurizer);
}

// DyadicInterval over "target" (with "prompt" when asked): one Input and
// Embedding per window, then the prompt's, then the shared head.
inline tovel::GenerativeBackendPtr dyadicBackend(
    const ToolModelOptions& options) {
  using namespace tovel;
  data::DyadicInterval intervals(
      "target", /* context_column= */ std::nullopt,
      options.prompt ? std::optional<std::string>("prompt") : std::nullopt,
      "interval_", "next_token", options.intervals,
      /* is_bidirectional= */ false);
  ComputationList inputs, embeddings;
  data::OutputColumnsList columns;
  auto embed = [&](const std::string& column) {
    auto input = Input::make(options.vocab);
    inputs.push_back(input);
    embeddings.push_back(
        Embedding::make(options.embedding, options.vocab, "linear", true)
            ->apply(input));
    // Pushed together with the input, so that columns[i] names the data for inputs[i].
    columns.emplace_back(column);
  };
  // With the default of 3 the names end in 1, 2 and 4. They begin with the "interval_" prefix
  // given to `intervals` above, and the 64-bit shift holds for k up to 63.
  for (uint32_t k = 0; k < options.intervals; k++) {
    embed("interval_from_end_" + std::to_string(uint64_t{1} << k));
  }
  if (options.prompt) {
    embed("prompt");
  }
  return std::make_shared<DyadicModel>(toolHead(options, inputs, embeddings),
                                       intervals, columns);
}

inline tovel::GenerativeModelPtr toolModel(const ToolModelOptions& options) {
  // Must come before the backend is built, since contextualBackend draws RobeZ's seed from the
  // random engine. Equal options can then give equal models.
  setSeed(options.seed);
  tovel::GenerativeBackendPtr backend;
  if (options.kind == "contextual") {
    backend = contextualBackend(options);
  } else if (options.kind == "dyadic") {
    backend = dyadicBackend(options);
  } else {
    throw std::invalid_argument("Unknown model kind '" + options.kind + "'.");
  }
  return std::make_shared<tovel::GenerativeModel>(
      backend, options.exempt, options.gated, options.threshold);
}

// Two softmax outputs over `dim` ids: a network the dyadic backend refuses.
inline tovel::ModelPtr twoOutputNetwork(uint32_t dim) {
  using namespace tovel;
  auto input = Input::make(dim);
  auto a = FullyConnected::make(dim, dim, 1.0f, "softmax")->apply(input);
  auto b = FullyConnected::make(dim, dim, 1.0f, "softmax")->apply(input);
  // Each output has a loss with a label input of its own, and both outputs read the one shared
  // input.
  return Model::make({input}, {a, b},
                     {CategoricalCrossEntropy::make(a, Input::make(dim)),
                      CategoricalCrossEntropy::make(b, Input::make(dim))});
}

// JSON lines of `lines` sequences of `length` ids counting up modulo `cycle`,
// each starting one id later than the one before.
inline std::vector<std::string> cycleLines(uint32_t cycle, size_t lines = 200,
                                           size_t length = 12) {
  std::vector<std::string> out;
  for (size_t i = 0; i < lines; i++) {
    std::string target;
    for (size_t j = 0; j < length; j++) {
      target += (j ? " " : "") + std::to_string((i + j) % cycle);
    }
    out.push_back("{\"target\": \"" + target + "\"}");
  }
  return out;
}

}  // namespace velmora::testing
