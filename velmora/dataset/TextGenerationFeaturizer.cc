/*
 * Turns JSON lines of token ids into next-token samples and builds the same window inputs for
 * inference. A training sample is five vectors in a fixed order: prompt, long window, pair window,
 * recent window and the label token. The three windows all end just before the label, so training
 * and inference share one encoder. Lines are encoded in parallel into a slot per line, then
 * flattened in line order into five batches. checkFits compares the window lengths and vocabulary
 * size with a network's dimensions, because load does no such comparison.
 */
#include <velmora/dataset/TextGenerationFeaturizer.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/core/train/DatasetConversion.h>
#include <velmora/dataset/TokenEncoding.h>
#include <velmora/utils/BoundText.h>
#include <velmora/utils/ParallelExceptions.h>
#include <velmora/utils/JsonText.h>
#include <velmora/utils/QuotedText.h>
#include <velmora/utils/ThreadTeam.h>

#include <cereal/types/polymorphic.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace velmora::dataset {

namespace {

// A sparse vector of the ids, every activation 1.0.
TovelVector onesVector(const uint32_t* ids, size_t len) {
  TovelVector vector(static_cast<uint32_t>(len), /* is_dense= */ false,
                     /* has_gradients= */ false);
  std::copy(ids, ids + len, vector.active_neurons);
  std::fill(vector.activations, vector.activations + len, 1.0f);
  return vector;
}

TovelVector onesVector(const std::vector<uint32_t>& ids) {
  return onesVector(ids.data(), ids.size());
}

// An empty prompt becomes the single id 0, so the prompt input always has an active neuron.
// Training and inference both come through here and so encode a missing prompt alike.
TovelVector promptVector(const std::vector<uint32_t>& prompt) {
  if (prompt.empty()) {
    return TovelVector::singleElementSparseVector(0, 1.0f);
  }
  return onesVector(prompt);
}

}  // namespace

// Every id must be below the vocabulary size, because the ids from there upwards serve as pair ids
// and position ids. A larger token id would be indistinguishable from one of those.
std::vector<uint32_t> TextGenerationFeaturizer::tokenField(
    const nlohmann::json& object, const std::string& name) const {
  const auto& value = object.at(name);
  if (!value.is_string()) {
    throw std::invalid_argument("Expected field " + quotedText(name) +
                                " to be a string.");
  }
  const auto& text = value.get_ref<const std::string&>();
  auto ids = token_encoding::tokenIds(text, name);
  for (uint32_t id : ids) {
    if (id >= vocabSize()) {
      throw std::invalid_argument(
          "Field " + quotedText(name) + " holds " + quotedText(text) + ": " +
          notBelow("token id", id, "the vocabulary size", vocabSize(),
                   "token ids"));
    }
  }
  return ids;
}

// Takes the latest tokens of [from, to), which needs from <= to. With a window of 4, from 0 and to
// 6, it returns tokens 2 to 5; a shorter range is returned whole, without padding.
TovelVector ContextWindowEncoder::longWindow(
    const std::vector<uint32_t>& tokens, size_t from, size_t to) const {
  size_t k = std::min<size_t>(_long_window_len, to - from);
  return onesVector(tokens.data() + to - k, k);
}

TovelVector ContextWindowEncoder::pairWindow(
    const std::vector<uint32_t>& tokens, size_t from, size_t to) const {
  size_t k = std::min<size_t>(_pair_window_len, to - from);
  return onesVector(token_encoding::unigramsAndPairgrams(
      tokens.data() + to - k, static_cast<uint32_t>(k), _vocab_size));
}

// Unlike the other windows this one has a fixed length: tokens sit at the right and id 0 fills the
// left. With a window of 4 and the range {7, 9}, the ids are {0, 0, 7, 9}.
TovelVector ContextWindowEncoder::recentWindow(
    const std::vector<uint32_t>& tokens, size_t from, size_t to) const {
  size_t d = to - from;
  size_t k = std::min<size_t>(_recent_window_len, d);
  std::vector<uint32_t> ids(_recent_window_len, 0);
  std::copy(tokens.begin() + static_cast<std::ptrdiff_t>(to - k),
            tokens.begin() + static_cast<std::ptrdiff_t>(to),
            ids.begin() + static_cast<std::ptrdiff_t>(_recent_window_len - k));
  // The position counts the whole range, not just the tokens kept in the window. With a vocabulary
  // of 100 and 6 tokens in the range, the added id is 106, even if the window holds 4.
  if (_include_position) {
    ids.push_back(static_cast<uint32_t>(d) + _vocab_size);
  }
  return onesVector(ids);
}

// Throws std::invalid_argument at the first rule broken. Later checks build on earlier ones: the
// pair window is bounded by a long window already known to fit its input.
void ContextWindowEncoder::checkFits(uint32_t long_dim, uint32_t pair_dim,
                                     uint32_t recent_dim,
                                     uint32_t output_dim) const {
  auto refuse = [](const std::string& what) {
    throw std::invalid_argument("Saved featurizer's " + what + ".");
  };
  auto checkWindow = [&](const char* name, uint32_t len, uint32_t dim) {
    if (len == 0 || len > dim) {
      refuse(std::string(name) + " window of " + std::to_string(len) +
             " tokens is not between 1 and the dimension " +
             std::to_string(dim) + " of its network input");
    }
  };
  checkWindow("long", _long_window_len, long_dim);
  // The pair window takes k of the latest tokens and sets k(k + 1) / 2 ids,
  // so its cost grows with the square of its length: it stays within the
  // long window, and its ids within its input.
  const std::string pair =
      "pair window of " + std::to_string(_pair_window_len) + " tokens";
  if (_pair_window_len == 0 || _pair_window_len > _long_window_len) {
    refuse(pair + " is not between 1 and the long window of " +
           std::to_string(_long_window_len) + " tokens");
  }
  // Computed in 64 bits because the product overflows 32 bits from a length of 65536 on, and a
  // wrapped count could pass the comparison below.
  const uint64_t pair_ids =
      uint64_t{_pair_window_len} * (uint64_t{_pair_window_len} + 1) / 2;
  if (pair_ids > pair_dim) {
    refuse(pair + " sets " + std::to_string(pair_ids) +
           " ids, more than the dimension " + std::to_string(pair_dim) +
           " of its network input");
  }
  checkWindow("recent", _recent_window_len, recent_dim);

  const std::string vocab =
      "vocabulary size " + std::to_string(_vocab_size);
  // With a smaller vocabulary, the network could output an index that, read as a token, falls
  // among the pair or position ids.
  if (_vocab_size < output_dim) {
    refuse(vocab + " is below the network's output dimension " +
           std::to_string(output_dim));
  }
  // Token ids index each window's input directly, so the largest, vocabulary size - 1, must be
  // below the dimension. Equal sizes are accepted.
  for (auto [name, dim] : {std::pair<const char*, uint32_t>{"long", long_dim},
                           {"pair", pair_dim},
                           {"recent", recent_dim}}) {
    if (_vocab_size > dim) {
      refuse(vocab + " exceeds the dimension " + std::to_string(dim) +
             " of its " + name + " window input");
    }
  }
  // Pair ids fill [vocab size, 0xFFFFFFFE].
  constexpr uint32_t kLastPairId = 0xFFFFFFFEu;
  // A window of one token forms no pairs, so it is exempt.
  if (_pair_window_len > 1 &&
      (_vocab_size > kLastPairId || pair_dim <= kLastPairId)) {
    refuse(vocab + " and a pair window input of dimension " +
           std::to_string(pair_dim) + " leave no room for pair ids up to " +
           std::to_string(kLastPairId));
  }
  // Equality is refused here, unlike in the loop above: a vocabulary of 100 puts the first
  // position id at 100, which needs a dimension of at least 101.
  if (_include_position && _vocab_size >= recent_dim) {
    refuse("position ids start at " + std::to_string(_vocab_size) +
           ", beyond the dimension " + std::to_string(recent_dim) +
           " of its recent window input");
  }
}

// Returns one sample per predicted token, possibly none. Only "target" is required; "prompt" is
// optional, and "context" is read only when not chunking.
std::vector<std::vector<TovelVector>> TextGenerationFeaturizer::featurizeLine(
    const std::string& line) const {
  nlohmann::json object;
  try {
    object = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    // A number past the float range is refused here too. The row loop
    // gives the failure its row, for the loader to name its line.
    throw exceptions::RowFailure("Expected line to be json but received " +
                                     quotedText(line) + ": " +
                                     jsonRefusalText(e),
                                 0);
  }
  if (!object.is_object()) {
    throw std::invalid_argument("Expected line to be a json object.");
  }
  if (!object.contains("target")) {
    throw std::invalid_argument("Expected field 'target' in json object'");
  }
  std::vector<uint32_t> tokens = tokenField(object, "target");
  // Index of the first token used as a label. Context {1, 2, 3} and target {4, 5} join into five
  // tokens with predict_from 3, so the context feeds the windows but only 4 and 5 are predicted.
  size_t predict_from = 0;
  if (!_chunked && object.contains("context")) {
    auto context = tokenField(object, "context");
    predict_from = context.size();
    context.insert(context.end(), tokens.begin(), tokens.end());
    tokens = std::move(context);
  }
  std::vector<uint32_t> prompt;
  if (object.contains("prompt")) {
    prompt = tokenField(object, "prompt");
  }
  TovelVector prompt_vector = promptVector(prompt);

  std::vector<std::vector<TovelVector>> samples;
  // The windows stop before i, which keeps the label out of its own inputs. The push order is the
  // output order that featurize relies on.
  auto addSample = [&](size_t from, size_t i) {
    std::vector<TovelVector> sample;
    sample.reserve(5);
    sample.push_back(prompt_vector);
    sample.push_back(_encoder.longWindow(tokens, from, i));
    sample.push_back(_encoder.pairWindow(tokens, from, i));
    sample.push_back(_encoder.recentWindow(tokens, from, i));
    sample.push_back(TovelVector::singleElementSparseVector(tokens[i], 1.0f));
    samples.push_back(std::move(sample));
  };

  if (_chunked) {
    // One more than the long window, so the last label of a full chunk sees exactly a full window.
    // With a window of 4 and 12 tokens, chunks start at 0, 5 and 10; those tokens are never
    // labels, and no window reaches back past its chunk's start.
    const size_t chunk = size_t{_encoder.longWindowLen()} + 1;
    for (size_t start = 0; start < tokens.size(); start += chunk) {
      size_t stop = std::min(start + chunk, tokens.size());
      for (size_t i = start + 1; i < stop; i++) {
        addSample(start, i);
      }
    }
  } else {
    // Token 0 has nothing before it to predict from, hence the minimum of 1. A one-token target
    // without context gives no samples.
    for (size_t i = std::max<size_t>(predict_from, 1); i < tokens.size(); i++) {
      addSample(0, i);
    }
  }
  return samples;
}

std::vector<TovelBatch> TextGenerationFeaturizer::featurize(
    const LineBatch& lines) {
  parallel::TeamScope team;
  const size_t n = lines.size();
  std::vector<std::vector<std::vector<TovelVector>>> per_line(n);
  ParallelExceptions errors;
#pragma omp parallel for schedule(static) default(none) \
    shared(lines, per_line, errors, n)
  for (size_t i = 0; i < n; i++) {
    // An exception must not leave an OpenMP loop body, so failures are held until the loop ends.
    // Each iteration writes only its own slot, which keeps line order whatever the thread timing.
    errors.runRow(i, [&] { per_line[i] = featurizeLine(lines[i]); });
  }
  // Must come before the gathering below, where a failed line would otherwise just look like one
  // without samples.
  errors.rethrow();

  // Lines give differing numbers of samples, so the batches have one row per sample, not per line.
  std::vector<std::vector<TovelVector>> outputs(5);
  for (auto& samples : per_line) {
    for (auto& sample : samples) {
      for (size_t j = 0; j < 5; j++) {
        outputs[j].push_back(std::move(sample[j]));
      }
    }
  }
  return toBatches(std::move(outputs));
}

std::vector<uint32_t> TextGenerationFeaturizer::getDimensions() {
  throw std::runtime_error(
      "getDimensions is not supported for TextGenerationFeaturizer.");
}

// Each window ends at the sequence's end, so the network predicts the token that follows. The one
// prompt is repeated for every sequence.
tovel::TensorList TextGenerationFeaturizer::featurizeInferenceBatch(
    const std::vector<uint32_t>& prompt,
    const std::vector<std::vector<uint32_t>>& sequences,
    const std::vector<uint32_t>& dims) const {
  std::vector<TovelVector> prompts, longs, pairs, recents;
  TovelVector prompt_vector = promptVector(prompt);
  for (const auto& sequence : sequences) {
    longs.push_back(_encoder.longWindow(sequence, 0, sequence.size()));
    pairs.push_back(_encoder.pairWindow(sequence, 0, sequence.size()));
    recents.push_back(_encoder.recentWindow(sequence, 0, sequence.size()));
    prompts.push_back(prompt_vector);
  }
  std::vector<TovelBatch> batches;
  // With three dimensions the network has no prompt input, and the prompt vectors are dropped.
  if (dims.size() >= 4) {
    batches.emplace_back(std::move(prompts));
  }
  batches.emplace_back(std::move(longs));
  batches.emplace_back(std::move(pairs));
  batches.emplace_back(std::move(recents));
  return tovel::convertBatch(std::move(batches), dims);
}

void TextGenerationFeaturizer::checkFits(const std::vector<uint32_t>& input_dims,
                                         uint32_t output_dim) const {
  const size_t n = input_dims.size();
  if (n != 3 && n != 4) {
    return;  // such a network is refused when it is used
  }
  // Counting from the end skips the optional prompt input: four inputs use indices 1 to 3, three
  // use 0 to 2.
  _encoder.checkFits(input_dims[n - 3], input_dims[n - 2], input_dims[n - 1],
                     output_dim);
}

void TextGenerationFeaturizer::save(ar::BinaryOutputArchive& archive) const {
  archive(_encoder, _chunked);
}

// Must read the fields in the order save writes them, since the binary archive holds no field
// names.
void TextGenerationFeaturizer::load(ar::BinaryInputArchive& archive) {
  archive(_encoder, _chunked);
}

}  // namespace velmora::dataset

// This name is stored in archives that hold the featurizer through a base pointer, so changing it
// would make them unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::TextGenerationFeaturizer,
                               "velmora::dataset::TextGenerationFeaturizer")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::Featurizer,
                                     velmora::dataset::TextGenerationFeaturizer)
