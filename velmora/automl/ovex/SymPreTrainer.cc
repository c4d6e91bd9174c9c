/*
 * Builds a spelling dictionary from counted tokens and turns queries into corrected candidate
 * phrases. Training adds the words to a SymSpell engine; until that is done or a trained engine is
 * loaded, lookups have no words to suggest. For a query, every token gets scored alternatives, a
 * beam search joins them into sentences, and the input tokens are appended last. The candidates of
 * a whole batch come back in one flat list with offsets, so they can be searched together and
 * their results merged per query. The edit-distance bound is held beside the engine and passed to
 * its lookups.
 */
#include <velmora/automl/ovex/SymPreTrainer.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/text/StringManipulation.h>
#include <velmora/utils/ParallelExceptions.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace velmora::automl::ovex {

namespace {

constexpr int32_t kInitialCapacity = 82765;
// With a threshold of 1, a word seen once in training already counts as a dictionary word.
constexpr int32_t kCountThreshold = 1;
constexpr unsigned kCompactLevel = 5;
constexpr int32_t kStagingHashes = 50000;

// Training and candidate generation read the first entry of every row.
const std::pair<const std::string, std::string>& firstEntry(
    const dataset::MapInput& row) {
  if (row.empty()) {
    throw std::invalid_argument("A row holds no entry.");
  }
  // The reference points into the row, so the row must outlive it. With several columns, the
  // container's own order decides which one is read.
  return *row.begin();
}

text::SymSpell engineFromArchive(const ar::ConstArchivePtr& archive) {
  return text::SymSpell(*archive->get("backend"));
}

float scoreSum(const std::vector<float>& scores) {
  float sum = 0;
  for (float s : scores) {
    sum += s;
  }
  return sum;
}

}  // namespace

// The engine and the fields take the same numbers, because suggestionsForWord later passes
// _maxEditDistance back to the engine as its lookup bound.
SymPreTrainer::SymPreTrainer(uint32_t maxEditDistance, uint32_t prefixLength,
                             bool useWordSegmentation)
    : _engine(kInitialCapacity, static_cast<int32_t>(maxEditDistance),
              static_cast<int32_t>(prefixLength), kCountThreshold,
              kCompactLevel),
      _maxEditDistance(maxEditDistance),
      _prefixLength(prefixLength),
      _useWordSegmentation(useWordSegmentation) {}

namespace {

// Every lookup would refuse a bound above the dictionary's own.
uint32_t checkedBound(uint64_t maxEditDistance, const text::SymSpell& engine) {
  // The parameter is 64 bits wide so that the comparison comes before the narrowing: a stored
  // 4294967298 is refused here, whereas a cast done first would turn it into 2.
  if (maxEditDistance >
      static_cast<uint64_t>(engine.maxDictionaryEditDistance())) {
    throw std::invalid_argument("maxEditDistance");
  }
  return static_cast<uint32_t>(maxEditDistance);
}

}  // namespace

// The literals 2 and 7 appear twice and must stay equal in the engine and the fields.
SymPreTrainer::SymPreTrainer()
    : _engine(kInitialCapacity, 2, 7, kCountThreshold, kCompactLevel),
      _maxEditDistance(2),
      _prefixLength(7),
      _useWordSegmentation(false) {}

// The fields carry no names in this format, so load() has to read them in exactly this order,
// engine first.
void SymPreTrainer::save(ar::BinaryOutputArchive& archive) const {
  _engine.save(archive);
  archive(_maxEditDistance, _prefixLength, _useWordSegmentation);
}

void SymPreTrainer::load(ar::BinaryInputArchive& archive) {
  _engine.load(archive);
  uint32_t maxEditDistance = 0;
  archive(maxEditDistance, _prefixLength, _useWordSegmentation);
  // This check needs the engine read above, whose dictionary sets the highest bound allowed.
  _maxEditDistance = checkedBound(maxEditDistance, _engine);
}

// The engine is built in the initializer list because the bound read in the body is checked
// against it.
SymPreTrainer::SymPreTrainer(const ar::ConstArchivePtr& archive)
    : _engine(engineFromArchive(archive)) {
  _maxEditDistance =
      checkedBound(archive->getAs<uint64_t>("max_edit_distance"), _engine);
  _prefixLength =
      static_cast<uint32_t>(archive->getAs<uint64_t>("prefix_length"));
  _useWordSegmentation = archive->getAs<bool>("use_word_segmentation");
}

ar::ConstArchivePtr SymPreTrainer::toArchive() const {
  auto map = ar::Map::make();
  map->set("backend", _engine.toArchive());
  map->set("max_edit_distance", ar::value<uint64_t>(_maxEditDistance));
  map->set("prefix_length", ar::value<uint64_t>(_prefixLength));
  map->set("use_word_segmentation", ar::value<bool>(_useWordSegmentation));
  return map;
}

// Counts are summed over all batches before the engine is touched, so each distinct token is
// entered once with its total, and an empty row throws while the dictionary is still unchanged.
void SymPreTrainer::train(const std::vector<dataset::MapInputBatch>& batches) {
  std::unordered_map<std::string, uint32_t> counts;
  counts.max_load_factor(1.0);
  for (const auto& batch : batches) {
    for (const auto& row : batch) {
      for (std::string& token :
           text::tokenizeSentence(firstEntry(row).second)) {
        counts[std::move(token)]++;
      }
    }
  }
  addCountedWords(counts);
}

void SymPreTrainer::addCountedWords(
    const std::unordered_map<std::string, uint32_t>& counts) {
  // Staging collects the delete variants of the new words; they become searchable only with the
  // commit after the loop.
  text::DeleteStaging staging(kStagingHashes);
  std::istringstream nothing;
  _engine.buildFromCorpus(nothing);  // only makes the deletes index exist
  for (const auto& [token, count] : counts) {
    _engine.addEntry(token, count, &staging);
  }
  _engine.commitStaging(staging);
}

SymPreTrainer::CandidateBatch SymPreTrainer::generateCandidates(
    const dataset::MapInputBatch& queries) const {
  const size_t n = queries.size();
  // Before the parallel loop, so that the row named is the first empty one.
  for (size_t h = 0; h < n; h++) {
    if (queries[h].empty()) {
      throw std::invalid_argument("The row at index " + std::to_string(h) +
                                  " holds no entry.");
    }
  }
  std::vector<std::vector<dataset::MapInput>> rows(n);
  std::vector<uint32_t> counts(n, 0);
  // An exception must not leave an OpenMP loop, so each is caught per row and rethrown after it.
  // Iterations write only to their own rows[h] and counts[h], which is why no lock is needed.
  ParallelExceptions errors;

#pragma omp parallel for schedule(static)
  for (size_t h = 0; h < n; h++) {
    errors.run(h, [&]() {
      const auto& [key, query] = firstEntry(queries[h]);
      auto sentences = candidateSentences(text::tokenizeSentence(query),
                                          /*alternativesPerWord=*/1,
                                          /*beamWidth=*/1,
                                          /*stopAtInputWord=*/false);
      // Each candidate is its tokens joined by single spaces, the uncorrected one included, and
      // keeps the query's column name.
      for (const auto& sentence : sentences) {
        std::string phrase;
        for (size_t i = 0; i < sentence.words.size(); i++) {
          if (i > 0) {
            phrase += ' ';
          }
          phrase += sentence.words[i];
        }
        rows[h].push_back({{key, std::move(phrase)}});
      }
      counts[h] = static_cast<uint32_t>(sentences.size());
    });
  }
  errors.rethrow();

  CandidateBatch batch;
  batch.offsets.reserve(n);
  // Offsets are running end positions: counts 2, 2, 2 give 2, 4, 6, so the candidates of query 1
  // are entries 2 and 3. Flattening in query order below keeps this true.
  uint32_t total = 0;
  for (size_t h = 0; h < n; h++) {
    total += counts[h];
    batch.offsets.push_back(total);
  }
  batch.candidates.reserve(total);
  for (auto& queryRows : rows) {
    for (auto& row : queryRows) {
      batch.candidates.push_back(std::move(row));
    }
  }
  return batch;
}

// Replaces one position at a time and keeps the beamWidth best sentences after each. With bound 2
// and one alternative, suppose "helo" yields "hello" at distance 1 and "world" is known: "hello"
// and "helo" both score 1, the first stays, and "world" adds 2 for a sum of 3. The result is
// "hello world", then "helo world".
std::vector<SymPreTrainer::CandidateSentence> SymPreTrainer::candidateSentences(
    const std::vector<std::string>& tokens, uint32_t alternativesPerWord,
    uint32_t beamWidth, bool stopAtInputWord) const {
  const size_t n = tokens.size();
  std::vector<CandidateSentence> beam{{tokens, std::vector<float>(n, 0.0f)}};
  const auto alternatives = wordAlternatives(tokens, alternativesPerWord);
  for (size_t p = 0; p < n; p++) {
    std::vector<CandidateSentence> next;
    for (const auto& sentence : beam) {
      const Alternatives& choices = alternatives[p];
      for (size_t j = 0; j < choices.words.size(); j++) {
        CandidateSentence copy = sentence;
        copy.words[p] = choices.words[j];
        copy.scores[p] = choices.scores[j];
        next.push_back(std::move(copy));
        // Alternatives listed after the input word are skipped for this sentence only; the other
        // beam sentences still get their turn.
        if (stopAtInputWord && choices.words[j] == tokens[p]) {
          break;
        }
      }
    }
    std::vector<float> sums(next.size());
    std::vector<size_t> order(next.size());
    for (size_t i = 0; i < next.size(); i++) {
      sums[i] = scoreSum(next[i].scores);
      order[i] = i;
    }
    // Stability matters on ties: suggestions precede an appended input word, so an equally scored
    // correction wins the place in a beam of one.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return sums[a] > sums[b]; });
    beam.clear();
    for (size_t i = 0; i < order.size() && i < beamWidth; i++) {
      beam.push_back(std::move(next[order[i]]));
    }
  }
  // The input goes in after the cut, so it survives any beamWidth and is the last entry. Its
  // scores sum to about 1, for example 0.25 each for four words; the zero test avoids dividing by
  // an empty sentence's length.
  beam.push_back(
      {tokens,
       std::vector<float>(n, n == 0 ? 0.0f : 1.0f / static_cast<float>(n))});
  return beam;
}

std::vector<SymPreTrainer::Alternatives> SymPreTrainer::wordAlternatives(
    const std::vector<std::string>& tokens,
    uint32_t alternativesPerWord) const {
  std::vector<Alternatives> out;
  out.reserve(tokens.size());
  for (const auto& token : tokens) {
    out.push_back(suggestionsForWord(token, alternativesPerWord));
  }
  return out;
}

// Returns at least one choice for every word, since the word itself is added when it is not among
// the suggestions taken. The beam therefore cannot run empty at a position.
SymPreTrainer::Alternatives SymPreTrainer::suggestionsForWord(
    const std::string& word, uint32_t alternativesPerWord) const {
  const auto bound = static_cast<int32_t>(_maxEditDistance);
  std::vector<text::Suggestion> suggestions =
      _useWordSegmentation
          ? _engine.lookupPhrase(word, bound)
          : _engine.lookup(word, text::LookupMode::AllWithin, bound);
  Alternatives out;
  bool hasWord = false;
  for (size_t i = 0; i < suggestions.size() && i < alternativesPerWord; i++) {
    // Compared before the word is moved out below.
    hasWord = hasWord || suggestions[i].word == word;
    // Closer words score higher: with bound 2, distances 0, 1 and 2 give 2, 1 and 0. The
    // subtraction is done in signed 64 bits so that the unsigned bound cannot make it wrap.
    out.scores.push_back(static_cast<float>(
        static_cast<int64_t>(_maxEditDistance) - suggestions[i].distance));
    out.words.push_back(std::move(suggestions[i].word));
  }
  if (!hasWord) {
    // The unlisted input word gets the median of the suggestion scores, so it competes as an
    // average choice: scores 2 and 1 give 1.5. Without suggestions it is the only choice and gets
    // 1.
    float score = 1.0f;
    if (!out.scores.empty()) {
      std::vector<float> sorted = out.scores;
      std::sort(sorted.begin(), sorted.end());
      size_t m = sorted.size();
      score = m % 2 == 1 ? sorted[m / 2]
                         : (sorted[m / 2 - 1] + sorted[m / 2]) / 2.0f;
    }
    out.words.push_back(word);
    out.scores.push_back(score);
  }
  return out;
}

// Pools the hits of one query's candidates and keeps the k best. Ids {4, 9} and {7} with scores
// {3, 1} and {2} and k = 2 give ids 4, 7 with scores 3, 2. Fewer than k hits are returned as they
// are, and on equal scores the earlier candidate comes first.
std::pair<std::vector<uint32_t>, std::vector<float>>
SymPreTrainer::mergeCandidateResults(
    const std::vector<std::vector<uint32_t>>& ids,
    const std::vector<std::vector<float>>& scores, uint32_t k) {
  std::vector<std::pair<uint32_t, float>> pairs;
  for (size_t i = 0; i < ids.size(); i++) {
    // Surplus scores are ignored; only missing ones throw, as the loop below would read past the
    // end.
    if (i >= scores.size() || scores[i].size() < ids[i].size()) {
      throw std::invalid_argument(
          "Every candidate needs a score for each of its ids.");
    }
    for (size_t j = 0; j < ids[i].size(); j++) {
      pairs.emplace_back(ids[i][j], scores[i][j]);
    }
  }
  std::stable_sort(
      pairs.begin(), pairs.end(),
      [](const auto& a, const auto& b) { return a.second > b.second; });
  if (pairs.size() > k) {
    pairs.resize(k);
  }
  std::pair<std::vector<uint32_t>, std::vector<float>> out;
  out.first.reserve(pairs.size());
  out.second.reserve(pairs.size());
  for (const auto& [id, score] : pairs) {
    out.first.push_back(id);
    out.second.push_back(score);
  }
  return out;
}

}  // namespace velmora::automl::ovex
