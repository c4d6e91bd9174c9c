/*
 * Maps misspelled or variant phrases to known correct ones by searching an index of character
 * n-grams. Training gives each correct phrase an id in the vocabulary and files the phrase's
 * features under that id, then files the incorrect phrases of the same rows under the same ids. A
 * query is featurized with the same n-gram sizes, looked up in the index and translated from ids
 * back to text. With the spell checker on, each query is first expanded into candidates whose
 * results are merged. Row order and batch boundaries must agree between passes over a file, since
 * phrases and labels are paired by position.
 */
#include <velmora/automl/ovex/QueryReformulator.h>
#include <velmora/archive/BinaryArchives.h>
#include <velmora/automl/ovex/SymPreTrainer.h>

#include <velmora/automl/ovex/FlashIndexConfig.h>
#include <velmora/automl/ovex/JsonParams.h>
#include <velmora/dataset/CsvParser.h>
#include <velmora/dataset/DatasetLoader.h>
#include <velmora/dataset/HeldLines.h>
#include <velmora/dataset/blocks/StringLookupCategoricalBlock.h>
#include <velmora/dataset/blocks/TextBlock.h>
#include <velmora/hashing/MinHash.h>
#include <velmora/text/StringManipulation.h>
#include <velmora/utils/ParallelExceptions.h>
#include <velmora/utils/Random.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/optional.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>

namespace velmora::automl::ovex {

namespace {

// Training and inference blocks share this range through ngramBlockList, so a given n-gram falls
// on the same feature in both.
constexpr uint32_t kFeatureRange = std::numeric_limits<uint32_t>::max();
// Must equal kPhraseBatchSize: evaluate() pairs batch b of the phrases with batch b of the labels,
// and different sizes would split the rows differently.
constexpr size_t kEvaluationBatchSize = 10000;
constexpr size_t kPhraseBatchSize = 10000;
constexpr size_t kShuffleBufferSize = 64000;
// The column name that the inference featurizer reads, so rows passed to a query must hold their
// text under this key.
const char* const kPhraseKey = "phrase";
const char* const kPositiveNGrams =
    "n_grams argument must contain only positive integers.";
const char* const kNeedBothColumns =
    "Cannot evalate query reformulation without both source and target "
    "columns.";

using Clock = std::chrono::steady_clock;

// Whole milliseconds since `start`, in seconds.
double secondsSince(Clock::time_point start) {
  // The cast truncates: 1234.9 ms becomes 1234 and is returned as 1.234.
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                    Clock::now() - start)
                    .count();
  return static_cast<double>(millis) / 1000.0;
}

// Used for sizes from the options and from a saved stream, both of which are signed. The sign is
// checked before the cast, which would turn -1 into 4294967295.
std::vector<uint32_t> checkedNGrams(const std::vector<int32_t>& n_grams) {
  std::vector<uint32_t> sizes;
  for (int32_t n : n_grams) {
    if (n <= 0) {
      throw std::invalid_argument(kPositiveNGrams);
    }
    sizes.push_back(static_cast<uint32_t>(n));
  }
  return sizes;
}

// A loader that reads the file in order, in the featurizer's chunks.
dataset::DatasetLoader inOrderLoader(const dataset::DataSourcePtr& data,
                                     dataset::FeaturizerPtr featurizer) {
  // File order is part of the contract: train() pairs the rows of a second pass with the labels of
  // the first, which shuffling would break.
  dataset::DatasetShuffleConfig config;
  config.min_vecs_in_buffer = kShuffleBufferSize;
  return dataset::DatasetLoader(data, std::move(featurizer),
                                /* shuffle= */ false, config);
}

// The phrase id of a labelled row: its label's first active index.
std::optional<uint32_t> phraseIdOf(const TovelVector& label) {
  // An empty label is left to the caller: addDataToIndex refuses the row, evaluate counts it as a
  // miss.
  if (label.len == 0) {
    return std::nullopt;
  }
  return label.active_neurons[0];
}

}  // namespace

QueryReformulator::QueryReformulator(
    std::optional<std::string> incorrect_column_name,
    std::string correct_column_name, const std::string& dataset_size,
    bool use_spell_checker, char delimiter,
    const std::optional<std::string>& model_config, const OptionMap& options)
    : _incorrect_column_name(std::move(incorrect_column_name)),
      _correct_column_name(std::move(correct_column_name)),
      _use_spell_checker(use_spell_checker),
      _delimiter(delimiter) {
  // A configuration file takes precedence, and dataset_size is then not looked at. Parsing stays
  // outside the try block, so a syntax error passes on as the JSON library raised it, while errors
  // from building the index get the file's name.
  if (model_config) {
    auto config = parseJsonFile(*model_config);
    try {
      _flash_index = flashIndexFromJson(config, options);
    } catch (...) {
      rethrowNamingConfigFile(*model_config);
    }
  } else {
    _flash_index = defaultFlashIndexConfig(dataset_size);
  }
  if (_use_spell_checker) {
    _spell_checker = std::make_shared<SymPreTrainer>(
        /* maxEditDistance= */ 3, /* prefixLength= */ 7,
        /* useWordSegmentation= */ false);
  }
  _phrase_id_map = std::make_shared<dataset::ThreadSafeVocabulary>();
  // Without the option the member keeps its initial value. Asking through contains also marks the
  // option as read.
  if (options.contains("n_grams")) {
    _n_grams = checkedNGrams(
        options.get<std::vector<int32_t>>("n_grams", "List[int]"));
  }
  // Comes last because the featurizer is built from _n_grams and would not follow a later change
  // to them.
  makeInferenceFeaturizer();
}

QueryReformulator::QueryReformulator(const ar::Archive& archive)
    : _flash_index(search::FlashIndex::fromArchive(*archive.get("flash_index"))),
      _phrase_id_map(dataset::ThreadSafeVocabulary::fromArchive(
          *archive.get("phrase_id_map"))),
      _incorrect_column_name(
          archive.getOpt<std::string>("incorrect_column_name")),
      _correct_column_name(archive.getAs<std::string>("correct_column_name")),
      _use_spell_checker(archive.getAs<bool>("use_spell_checker")),
      _n_grams(archive.getAs<std::vector<uint32_t>>("n_grams")),
      _delimiter(archive.getAs<char>("delimiter")) {
  // The archive stores the sizes unsigned, so zero is the one value left to refuse.
  for (uint32_t n : _n_grams) {
    if (n == 0) {
      throw std::invalid_argument(kPositiveNGrams);
    }
  }
  // A stored engine is restored even when the flag is off, mirroring toArchive, which writes it
  // whenever it exists.
  if (archive.contains("symspell_backend")) {
    _spell_checker =
        std::make_shared<SymPreTrainer>(archive.get("symspell_backend"));
  } else if (_use_spell_checker) {
    // The first query would otherwise find no engine to ask.
    throw std::invalid_argument(
        "A query reformulation model that uses the spell checker must hold "
        "its symspell_backend.");
  }
  // toArchive does not store the featurizer; it is rebuilt from the restored n-gram sizes.
  makeInferenceFeaturizer();
}

ar::ConstArchivePtr QueryReformulator::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value<std::string>("ovex_query_reformulation"));
  map->set("flash_index", _flash_index->toArchive());
  map->set("phrase_id_map", _phrase_id_map->toArchive());
  // Left out when unset, and the archive constructor reads the key as optional.
  if (_incorrect_column_name) {
    map->set("incorrect_column_name", ar::value(*_incorrect_column_name));
  }
  map->set("correct_column_name", ar::value(_correct_column_name));
  map->set("use_spell_checker", ar::value(_use_spell_checker));
  if (_spell_checker) {
    map->set("symspell_backend", _spell_checker->toArchive());
  }
  map->set("n_grams", ar::value(_n_grams));
  map->set("delimiter", ar::value(_delimiter));
  return map;
}

std::unique_ptr<search::FlashIndex> QueryReformulator::defaultFlashIndexConfig(
    const std::string& dataset_size) {
  // A larger preset uses more hashes per table, more tables, a wider range and larger reservoirs.
  // "medium", for example, gives 128 tables of 3 hashes each, a range of 100000 and reservoirs of
  // 256.
  struct Preset {
    const char* name;
    uint32_t hashes_per_table;
    uint32_t num_tables;
    uint32_t range;
    uint64_t reservoir_size;
  };
  static constexpr Preset kPresets[] = {
      {"small", 2, 64, 10000, 128},
      {"medium", 3, 128, 100000, 256},
      {"large", 4, 256, 1000000, 512},
  };
  // Case is ignored, so "Small" selects the first preset; any text outside the three names ends in
  // the error below.
  const std::string size = text::lowerAscii(dataset_size);
  for (const auto& preset : kPresets) {
    if (size == preset.name) {
      // The hash functions get a newly drawn seed, so two indexes made from the same preset need
      // not hash alike; a saved model has to carry its index along.
      auto hash = std::make_shared<hashing::MinHash>(
          preset.hashes_per_table, preset.num_tables, preset.range,
          randomEngineDraw());
      return std::make_unique<search::FlashIndex>(std::move(hash),
                                                  preset.reservoir_size);
    }
  }
  throw std::invalid_argument(
      "Invalid dataset_size parameter. Must be 'small', 'medium' or 'large'.");
}

dataset::BlockList QueryReformulator::ngramBlockList(
    const std::string& column, const std::vector<uint32_t>& n_grams) {
  std::vector<dataset::BlockPtr> blocks;
  blocks.reserve(n_grams.size());
  // One block per size over the same column: sizes {3, 4} give a block of 3-character grams and a
  // block of 4-character grams, both on lowercased text.
  for (uint32_t n : n_grams) {
    blocks.push_back(std::make_shared<dataset::TextBlock>(
        dataset::ColumnIdentifier(column),
        std::make_shared<dataset::CharKGramTokenizer>(n),
        std::make_shared<dataset::NGramEncoder>(1), /* lowercase= */ true,
        kFeatureRange));
  }
  return dataset::BlockList(std::move(blocks), kFeatureRange);
}

void QueryReformulator::makeInferenceFeaturizer() {
  // Must use the n-gram sizes the index was filled with, or queries would produce features that
  // the stored phrases do not have.
  _inference_featurizer = std::make_shared<dataset::TabularFeaturizer>(
      std::vector<dataset::BlockList>{ngramBlockList(kPhraseKey, _n_grams)},
      /* has_header= */ false, /* delimiter= */ ',', /* parallel= */ true);
}

std::vector<TovelVector> QueryReformulator::featurize(
    const dataset::MapInputBatch& rows) const {
  dataset::MapBatchRef batch(rows);
  auto outputs = _inference_featurizer->featurize(batch);
  // The featurizer was built with a single block list, so front() is its whole output, and its
  // vectors can be moved out because the batch is local.
  return std::move(outputs.front().vectors());
}

bool QueryReformulator::headerHasColumn(const dataset::DataSourcePtr& data,
                                        const std::string& column) const {
  // Consumes the header line and then rewinds, so the next reader sees the file from its start.
  // The source must therefore support restart, which train and evaluate arrange beforehand.
  auto header = data->nextLine();
  data->restart();
  if (!header) {
    throw std::invalid_argument("File '" + data->resourceName() +
                                "' is empty.");
  }
  auto fields = dataset::csv::parseLine(*header, _delimiter);
  // The name must match a header field exactly, case and spaces included.
  return std::find(fields.begin(), fields.end(), column) != fields.end();
}

std::pair<dataset::InMemoryDatasetPtr, dataset::InMemoryDatasetPtr>
QueryReformulator::loadData(
    const dataset::DataSourcePtr& data, const std::string& phrase_column,
    size_t batch_size, bool verbose,
    const dataset::ThreadSafeVocabularyPtr& phrase_ids) const {
  // The whole cell is one phrase: the label block splits nothing.
  dataset::BlockList label_blocks(
      {std::make_shared<dataset::StringLookupCategoricalBlock>(
          dataset::ColumnIdentifier(_correct_column_name), phrase_ids)});
  auto featurizer = std::make_shared<dataset::TabularFeaturizer>(
      std::vector<dataset::BlockList>{ngramBlockList(phrase_column, _n_grams),
                                      std::move(label_blocks)},
      /* has_header= */ true, _delimiter, /* parallel= */ true);
  // The datasets come in the order of the block lists above: phrase vectors at 0, labels at 1.
  // Loading also looks up each correct phrase in phrase_ids, so the caller decides which
  // vocabulary may grow.
  auto datasets = inOrderLoader(data, featurizer).loadAll(batch_size, verbose);
  return {datasets.at(0), datasets.at(1)};
}

std::vector<dataset::MapInputBatch> QueryReformulator::loadPhrases(
    const dataset::DataSourcePtr& data, const std::string& column) const {
  auto featurizer = std::make_shared<dataset::TabularFeaturizer>(
      std::vector<dataset::BlockList>{ngramBlockList(column, _n_grams)},
      /* has_header= */ true, _delimiter, /* parallel= */ true);
  // Keeps the raw text, which the spell checker needs, and delivers the column under kPhraseKey so
  // that featurize can read the rows too.
  return inOrderLoader(data, featurizer)
      .loadAllMapInputs(kPhraseBatchSize, kPhraseKey, column);
}

void QueryReformulator::addDataToIndex(const dataset::InMemoryDataset& vectors,
                                       const dataset::InMemoryDataset& labels,
                                       std::optional<ProgressBar>& bar) {
  // Phrases and labels may come from separate passes over the file, so their batch counts and,
  // below, their batch sizes are compared before rows are paired by index.
  if (vectors.numBatches() != labels.numBatches()) {
    throw std::runtime_error(
        "The phrases and their labels were read in different batches.");
  }
  for (uint64_t b = 0; b < vectors.numBatches(); b++) {
    const TovelBatch& batch = vectors[b];
    const TovelBatch& label_batch = labels[b];
    const size_t rows = batch.batchSize();
    if (label_batch.batchSize() != rows) {
      throw std::runtime_error(
          "The phrases and their labels were read in different batches.");
    }
    // Sized in advance so that each iteration writes its own slot and the threads need no lock.
    std::vector<uint32_t> ids(rows);
    ParallelExceptions errors;
#pragma omp parallel for schedule(static) default(none) \
    shared(label_batch, ids, rows, errors)
    for (size_t i = 0; i < rows; i++) {
      // An exception must not leave an OpenMP loop, so it is caught per row and rethrown after the
      // loop.
      errors.run(i, [&] {
        auto id = phraseIdOf(label_batch[i]);
        if (!id) {
          throw std::invalid_argument("A training row has no correct phrase.");
        }
        ids[i] = *id;
      });
    }
    errors.rethrow();
    // Reached once all rows of the batch have an id, so a bad row keeps its whole batch out of the
    // index. Batches added before it stay in.
    _flash_index->addBatch(batch.vectors(), ids);
    if (bar) {
      bar->increment();
    }
  }
}


void QueryReformulator::save(ar::BinaryOutputArchive& archive) const {
  // Written as signed integers because load() reads them that way and passes them through
  // checkedNGrams. The order of the fields here and in load() must stay the same.
  std::vector<int32_t> n_grams(_n_grams.begin(), _n_grams.end());
  archive(_flash_index, _inference_featurizer, _phrase_id_map,
          _incorrect_column_name, _correct_column_name, _delimiter, n_grams,
          _use_spell_checker);
  // The flag is written before the engine, so load() already knows whether an engine follows.
  if (_use_spell_checker) {
    archive(_spell_checker);
  }
}

void QueryReformulator::load(ar::BinaryInputArchive& archive) {
  std::vector<int32_t> n_grams;
  archive(_flash_index, _inference_featurizer, _phrase_id_map,
          _incorrect_column_name, _correct_column_name, _delimiter, n_grams,
          _use_spell_checker);
  // Converted before anything else is read, so a size of zero or less stops the load here.
  _n_grams = checkedNGrams(n_grams);
  if (_use_spell_checker) {
    archive(_spell_checker);
  }
  // A stored pointer can come back null, and these are dereferenced later without a check.
  if (!_flash_index || !_inference_featurizer || !_phrase_id_map ||
      (_use_spell_checker && !_spell_checker)) {
    throw std::invalid_argument(
        "A saved query reformulation model lacks a part it needs.");
  }
}

void QueryReformulator::train(const dataset::DataSourcePtr& data,
                              size_t batch_size, bool verbose) {
  // Read in several passes: one pass over a pipe is held.
  auto source = dataset::rereadable(data);
  // The second pass needs both a configured column and its presence in this file, so a file with
  // correct phrases alone can still be used for training.
  const bool second_pass =
      _incorrect_column_name && headerHasColumn(source, *_incorrect_column_name);

  // Correct phrases are indexed under their own ids first, so a query that is already correct can
  // find itself. This pass also adds new phrases to the model's vocabulary.
  auto [vectors, labels] = loadData(source, _correct_column_name, batch_size,
                                    verbose, _phrase_id_map);

  if (_use_spell_checker) {
    // loadData has read the source to its end, so it is rewound before the phrases are read again
    // as text.
    source->restart();
    _spell_checker->train(loadPhrases(source, _correct_column_name));
  }

  auto steps = static_cast<uint32_t>(vectors->numBatches());
  // Each pass advances the bar once per batch: 5 batches take 5 steps, or 10 with the second pass.
  auto bar = ProgressBar::makeOptional(verbose, "train",
                                       second_pass ? 2 * steps : steps);
  auto start = Clock::now();
  addDataToIndex(*vectors, *labels, bar);

  if (second_pass) {
    source->restart();
    // Each incorrect phrase goes under the id of its row's correct phrase.
    auto incorrect = loadData(source, *_incorrect_column_name, batch_size,
                              /* verbose= */ false, _phrase_id_map);
    // The labels of the first pass are reused. Both passes read the same rows with the same batch
    // size, so row i of batch b is the same line in each.
    addDataToIndex(*incorrect.first, *labels, bar);
  }

  if (bar) {
    bar->close(fmt::format("train | time {}s | complete", secondsSince(start)));
  }
}

float QueryReformulator::evaluate(const dataset::DataSourcePtr& data,
                                  uint32_t top_k, bool verbose) {
  // Read in several passes: one pass over a pipe is held.
  auto source = dataset::rereadable(data);
  // The optional is tested first because the next operand dereferences it. An empty file raises
  // its own error in headerHasColumn instead of this one.
  if (!_incorrect_column_name ||
      !headerHasColumn(source, *_incorrect_column_name) ||
      !headerHasColumn(source, _correct_column_name)) {
    throw std::invalid_argument(kNeedBothColumns);
  }

  // Correct phrases the model has never seen get ids in a copy of the
  // vocabulary: no bucket holds those ids, so such rows count as misses
  // and the model itself learns nothing here.
  auto phrase_ids =
      dataset::ThreadSafeVocabulary::fromArchive(*_phrase_id_map->toArchive());
  // The incorrect phrases become the queries and the correct ones the expected ids, resolved in
  // the copied vocabulary.
  auto [vectors, labels] = loadData(source, *_incorrect_column_name,
                                    kEvaluationBatchSize, verbose, phrase_ids);

  auto bar = ProgressBar::makeOptional(
      verbose, "evaluate", static_cast<uint32_t>(vectors->numBatches()));
  auto start = Clock::now();

  std::vector<dataset::MapInputBatch> phrases;
  // The spell checker works on text, so the queries are read again as phrases; otherwise the
  // vectors already loaded are enough.
  if (_use_spell_checker) {
    source->restart();
    phrases = loadPhrases(source, *_incorrect_column_name);
    if (phrases.size() != labels->numBatches()) {
      throw std::runtime_error(
          "The phrases and their labels were read in different batches.");
    }
  }

  uint64_t hits = 0;
  uint64_t rows = 0;
  for (uint64_t b = 0; b < labels->numBatches(); b++) {
    // Both branches return one list of ids per row, and the size check below confirms this before
    // the rows are compared with the labels.
    auto answers =
        _use_spell_checker
            ? queryFlashIndex(phrases[b], top_k)
            : _flash_index->queryBatch((*vectors)[b].vectors(), top_k,
                                       /* pad_zeros= */ false);
    if (bar) {
      bar->increment();
    }
    const TovelBatch& label_batch = (*labels)[b];
    const int64_t n = static_cast<int64_t>(label_batch.batchSize());
    if (answers.first.size() != label_batch.batchSize()) {
      throw std::runtime_error(
          "The phrases and their labels were read in different batches.");
    }
    // Each thread counts on its own and the reduction adds the counts up, so the shared total is
    // not touched inside the loop.
    uint64_t batch_hits = 0;
#pragma omp parallel for schedule(static) default(none) \
    shared(answers, label_batch, n) reduction(+ : batch_hits)
    for (int64_t i = 0; i < n; i++) {
      auto id = phraseIdOf(label_batch[i]);
      const auto& found = answers.first[i];
      // The position within the top_k answers does not matter: the right id in first or in last
      // place counts as one hit.
      if (id && std::find(found.begin(), found.end(), *id) != found.end()) {
        batch_hits++;
      }
    }
    hits += batch_hits;
    rows += label_batch.batchSize();
  }

  // The share of rows whose correct phrase was among the answers: 3 hits in 4 rows give 0.75.
  float recall = static_cast<float>(hits) / static_cast<float>(rows);
  if (bar) {
    bar->close(fmt::format("evaluate | recall={} | time {}s | complete",
                           recall, secondsSince(start)));
  }
  return recall;
}

QueryReformulator::Answers<uint32_t> QueryReformulator::queryFlashIndex(
    const dataset::MapInputBatch& rows, uint32_t top_k) const {
  if (!_use_spell_checker) {
    return _flash_index->queryBatch(featurize(rows), top_k,
                                    /* pad_zeros= */ false);
  }

  // The candidates of all rows come in one flat list, so the index is queried once for the whole
  // batch; the offsets tell which stretch belongs to which row.
  auto candidates = _spell_checker->generateCandidates(rows);
  Answers<uint32_t> merged;
  merged.first.resize(rows.size());
  merged.second.resize(rows.size());
  // The lists were already sized, so the caller still gets one entry per row, each empty.
  if (candidates.candidates.empty()) {
    return merged;
  }
  auto answers = _flash_index->queryBatch(featurize(candidates.candidates),
                                          top_k, /* pad_zeros= */ false);
  const auto& offsets = candidates.offsets;
  const int64_t n = static_cast<int64_t>(rows.size());
  ParallelExceptions errors;
#pragma omp parallel for schedule(static) default(none) \
    shared(answers, offsets, merged, n, top_k, errors)
  for (int64_t q = 0; q < n; q++) {
    errors.run(q, [&] {
      // offsets[q] is the end of row q's stretch, and the previous end is its start. With offsets
      // {2, 5}, row 0 owns candidates 0 and 1, and row 1 owns 2 to 4.
      const size_t begin = q == 0 ? 0 : offsets[q - 1];
      const size_t end = offsets[q];
      std::vector<std::vector<uint32_t>> ids(
          answers.first.begin() + begin, answers.first.begin() + end);
      std::vector<std::vector<float>> scores(
          answers.second.begin() + begin, answers.second.begin() + end);
      // Reduces the answers of all candidates of one row to a single list and its scores, limited
      // by top_k.
      auto best = SymPreTrainer::mergeCandidateResults(ids, scores, top_k);
      merged.first[q] = std::move(best.first);
      merged.second[q] = std::move(best.second);
    });
  }
  errors.rethrow();
  return merged;
}

QueryReformulator::Answers<std::string> QueryReformulator::predict(
    const dataset::MapInputBatch& rows, std::optional<uint32_t> top_k) const {
  // The parameter is optional in the signature, yet there is no default to fall back on, so a call
  // without it is refused before any work is done.
  if (!top_k) {
    throw std::invalid_argument(
        "top_k is a required argument for query reformulation.");
  }
  auto answers = queryFlashIndex(rows, *top_k);

  Answers<std::string> phrases;
  phrases.first.resize(answers.first.size());
  // Moves just the scores; the ids in answers.first are still needed by the loop below.
  phrases.second = std::move(answers.second);
  const int64_t n = static_cast<int64_t>(answers.first.size());
  const dataset::ThreadSafeVocabulary& vocabulary = *_phrase_id_map;
  ParallelExceptions errors;
#pragma omp parallel for schedule(static) default(none) \
    shared(answers, phrases, vocabulary, n, errors)
  for (int64_t i = 0; i < n; i++) {
    errors.run(i, [&] {
      auto& out = phrases.first[i];
      out.reserve(answers.first[i].size());
      for (uint32_t id : answers.first[i]) {
        // An id without a known string yields the placeholder instead of being dropped, so the
        // phrases stay aligned with their scores.
        out.push_back(vocabulary.getString(id, "[UNSEEN CLASS]"));
      }
    });
  }
  errors.rethrow();
  return phrases;
}

}  // namespace velmora::automl::ovex
