/*
 * Expands texts with the vocabulary tokens a model scores highest for them. SpladeConfig loads and
 * stores the settings; SpladeAugmentation checks that model and tokenizer fit together, then apply
 * tokenizes the rows in parallel, runs the model batch by batch and lets expansion turn each score
 * vector into text. Row order has to survive batching, because results are matched to their texts
 * by a running row offset.
 */
#include "SpladeAugmentation.h"

#include <velmora/core/train/ProgressBar.h>
#include <velmora/data/ToTensor.h>
#include <velmora/utils/ParallelExceptions.h>

#include <chrono>
#include <cmath>
#include <istream>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <vector>

namespace velmora::data {

// Reads both files right away, so a configuration can't be built, or restored by load, unless the
// model and the vocabulary are available at their paths.
SpladeConfig::SpladeConfig(const std::string& model_checkpoint,
                           const std::string& tokenizer_vocab,
                           std::optional<uint64_t> n_augmented_tokens,
                           std::optional<float> augmentation_frac,
                           bool filter_tokens, uint64_t batch_size,
                           bool lowercase,
                           std::optional<uint32_t> strong_sample_override)
    : model(tovel::Model::load(model_checkpoint)),
      tokenizer(std::make_shared<dataset::WordpieceTokenizer>(tokenizer_vocab,
                                                              lowercase)),
      n_augmented_tokens(n_augmented_tokens),
      augmentation_frac(augmentation_frac),
      filter_tokens(filter_tokens),
      batch_size(batch_size),
      strong_sample_override(strong_sample_override),
      model_checkpoint(model_checkpoint),
      tokenizer_vocab(tokenizer_vocab),
      lowercase(lowercase) {}

void SpladeConfig::save(std::ostream& output) const {
  auto map = ar::Map::make();
  map->set("model_checkpoint", ar::value(model_checkpoint));
  map->set("tokenizer_vocab", ar::value(tokenizer_vocab));
  if (n_augmented_tokens) {
    map->set("n_augmented_tokens", ar::value<uint64_t>(*n_augmented_tokens));
  }
  if (augmentation_frac) {
    map->set("augmentation_frac", ar::value<float>(*augmentation_frac));
  }
  map->set("batch_size", ar::value<uint64_t>(batch_size));
  map->set("lowercase", ar::value<bool>(lowercase));
  // Without these two a restored configuration would quietly filter again
  // and lose an unset override.
  map->set("filter_tokens", ar::value<bool>(filter_tokens));
  // An unset override is stored by leaving the key out. load can tell this from an older state
  // because "filter_tokens" is written in either case.
  if (strong_sample_override) {
    map->set("strong_sample_override",
             ar::value<uint64_t>(*strong_sample_override));
  }
  ar::serialize(map, output);
}

std::shared_ptr<SpladeConfig> SpladeConfig::load(std::istream& input) {
  ar::ConstArchivePtr archive = ar::deserialize(input);
  // These defaults apply only to states without the "filter_tokens" key; they equal the behaviour
  // of filtering and an override of 7.
  bool filter_tokens = true;
  std::optional<uint32_t> strong_sample_override = 7;
  // A state without "filter_tokens" predates both keys.
  if (archive->contains("filter_tokens")) {
    filter_tokens = archive->getAs<bool>("filter_tokens");
    auto stored = archive->getOpt<uint64_t>("strong_sample_override");
    if (stored && *stored > std::numeric_limits<uint32_t>::max()) {
      throw std::invalid_argument("strong_sample_override " +
                                  std::to_string(*stored) +
                                  " does not fit in 32 bits.");
    }
    // Assigned even when empty, so a missing key replaces the default 7 with no override. The
    // range check above makes the narrowing to 32 bits lossless.
    strong_sample_override = stored;
  }
  return std::make_shared<SpladeConfig>(
      archive->getAs<std::string>("model_checkpoint"),
      archive->getAs<std::string>("tokenizer_vocab"),
      archive->getOpt<uint64_t>("n_augmented_tokens"),
      archive->getOpt<float>("augmentation_frac"), filter_tokens,
      archive->getAs<uint64_t>("batch_size"), archive->getAs<bool>("lowercase"),
      strong_sample_override);
}

SpladeAugmentation::SpladeAugmentation(
    std::string input_column, std::string output_column, tovel::ModelPtr model,
    WordpieceTokenizerPtr tokenizer, std::optional<uint64_t> n_augmented_tokens,
    std::optional<float> augmentation_frac, bool filter_tokens,
    uint64_t batch_size)
    : _inputColumn(std::move(input_column)),
      _outputColumn(std::move(output_column)),
      _model(std::move(model)),
      _tokenizer(std::move(tokenizer)),
      _nAugmentedTokens(n_augmented_tokens),
      _augmentationFrac(augmentation_frac),
      _filterTokens(filter_tokens),
      _batchSize(batch_size) {
  if (_model->inputsRef().size() != 1 || _model->outputs().size() != 1) {
    throw std::invalid_argument(
        "SpladeAugmentation model must have 1 input and output.");
  }
  // Token ids serve directly as model input indices, and output indices are turned back into
  // tokens by the same tokenizer, so both dimensions must equal the vocabulary size.
  if (_model->inputsRef()[0]->dim() != _tokenizer->size() ||
      _model->outputs()[0]->dim() != _tokenizer->size()) {
    throw std::invalid_argument(
        "SpladeAugmentation model input and output dim should match tokenizer "
        "vocab size.");
  }
  // Equal has_value results mean that both or neither were given. expansion relies on this when it
  // dereferences the fraction without testing it.
  if (_nAugmentedTokens.has_value() == _augmentationFrac.has_value()) {
    throw std::invalid_argument(
        "Must specified exactly one of n_augmented_tokens and "
        "augmentation_frac.");
  }
  // With no rows per model call every text would silently come out empty.
  if (_batchSize == 0) {
    throw std::invalid_argument(
        "SpladeAugmentation batch_size must be at least 1.");
  }
}

SpladeAugmentation::SpladeAugmentation(std::string input_column,
                                       std::string output_column,
                                       const SpladeConfig& config)
    : SpladeAugmentation(std::move(input_column), std::move(output_column),
                         config.model, config.tokenizer,
                         config.n_augmented_tokens, config.augmentation_frac,
                         config.filter_tokens, config.batch_size) {}

namespace {

// Three or more ASCII letters and nothing else.
bool isPlainWord(const std::string& token) {
  if (token.size() < 3) {
    return false;
  }
  for (char c : token) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Picks the number of tokens to select, takes the top scores and joins their tokens with spaces.
// Filtering happens after selection and dropped tokens aren't replaced, so the text can hold fewer
// than k tokens or be empty.
std::string SpladeAugmentation::expansion(const TovelVector& scores,
                                          size_t num_tokens) const {
  uint64_t k = 0;
  if (_nAugmentedTokens) {
    k = *_nAugmentedTokens;
  } else {
    // The count scales with the text's own token count and is rounded down: a fraction of 0.5 with
    // 7 tokens gives 3, and with 1 token gives none.
    float wanted = *_augmentationFrac * static_cast<float>(num_tokens);
    // Zero, negative and NaN products leave k at 0. Products at or above the vector length are
    // capped before the cast, which would be undefined for a float beyond the integer's range.
    if (wanted > 0.0f) {
      k = wanted >= static_cast<float>(scores.len)
              ? scores.len
              : static_cast<uint64_t>(wanted);
    }
  }
  if (k == 0) {
    return {};
  }
  // k at or past the vector's length selects every id.
  uint32_t selected =
      static_cast<uint32_t>(std::min<uint64_t>(k, std::max(scores.len, 1u)));

  std::string text;
  for (const auto& [activation, id] : scores.topKNeuronsSorted(selected)) {
    std::string token = _tokenizer->idToToken(id);
    // Drops short tokens and those with digits, punctuation or non-ASCII bytes: "cat" stays, while
    // "of" and "b2b" go.
    if (_filterTokens && !isPlainWord(token)) {
      continue;
    }
    if (!text.empty()) {
      text += ' ';
    }
    text += token;
  }
  return text;
}

ColumnMap SpladeAugmentation::apply(ColumnMap columns, State& /*state*/) const {
  auto texts = columns.getValueColumn<std::string>(_inputColumn);
  const size_t rows = texts->numRows();

  std::vector<std::vector<uint32_t>> tokens(rows);
  ParallelExceptions errors;
#pragma omp parallel for schedule(static) if (rows > 1)
  for (size_t i = 0; i < rows; i++) {
    // An exception must not leave an OpenMP region, so failures are collected per row and raised
    // after the loop.
    errors.run(i, [&] { tokens[i] = _tokenizer->tokenize(texts->value(i)); });
  }
  errors.rethrow();

  // Counted now because the token lists are moved into the column below, while expansion needs the
  // counts later for the fraction.
  std::vector<size_t> token_counts(rows);
  for (size_t i = 0; i < rows; i++) {
    token_counts[i] = tokens[i].size();
  }
  // A temporary map holding just the token ids; the caller's text column stays untouched, unless
  // the output column has the same name.
  ColumnMap tokenized(
      {{_inputColumn,
        ArrayColumn<uint32_t>::make(std::move(tokens), _tokenizer->size())}});
  TensorBatches batches =
      toTensorBatches(tokenized, {OutputColumns(_inputColumn)}, _batchSize);

  std::vector<std::string> expansions(rows);
  ProgressBar bar("augmenting data", static_cast<uint32_t>(batches.size()));
  auto start_time = std::chrono::steady_clock::now();

  // Index of the batch's first row in the whole column. With batches of 4, sample 1 of the second
  // batch is row 5.
  size_t start = 0;
  for (const auto& batch : batches) {
    tovel::TensorList outputs = _model->forward(batch, false);
    const tovel::Tensor& scores = *outputs.at(0);
    const size_t samples = scores.batchSize();
#pragma omp parallel for schedule(static) if (samples > 1)
    for (size_t i = 0; i < samples; i++) {
      // Each sample writes only its own element of expansions, so the threads need no lock; the
      // error is recorded under the row of the column, not of the batch.
      errors.run(start + i, [&] {
        expansions[start + i] =
            expansion(scores.getVector(i), token_counts[start + i]);
      });
    }
    // Raised per batch, so a failure stops the work before the next model call.
    errors.rethrow();
    start += samples;
    bar.increment();
  }

  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start_time)
                     .count();
  bar.close("data augmentation completed in " +
            std::to_string(static_cast<double>(elapsed) * 0.001) + "s.");

  columns.setColumn(_outputColumn,
                    ValueColumn<std::string>::make(std::move(expansions)));
  return columns;
}

void SpladeAugmentation::traceColumns(ColumnTrace& trace) const {
  trace.read(*this, _inputColumn);
  // The output is text, so there is no id range to report as its dimension.
  trace.write(*this, _outputColumn, std::nullopt);
}

ar::ConstArchivePtr SpladeAugmentation::toArchive() const {
  // Settings are stored through SpladeConfig::save instead, which keeps the paths rather than the
  // model itself.
  throw std::runtime_error(
      "toArchive is not supported for SpladeAugmentation.");
}

}  // namespace velmora::data
