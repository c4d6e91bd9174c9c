// Spelling correction against hunspell, side by side on one dictionary:
// wamerican's lowercase words (the word list of the same release as
// hunspell-en-us) with counts drawn at a fixed seed, and 10,000 misspellings
// made with 1 or 2 random edits.
//   bench_SpellingBench [HUNSPELL_WORDS]
// Reports lookups/s in mode Best at distance 2 on 1 thread, candidate
// generation on 4 threads, hunspell's suggestions/s on HUNSPELL_WORDS of the
// misspellings (default 1000; hunspell is slow), how often each one's first
// suggestion recovers the word, and how often the two agree.
// Dependencies: bench/install-spelling-deps.sh.

#include <velmora/automl/ovex/SymPreTrainer.h>
#include <velmora/text/SymSpell.h>

#include <omp.h>
#include <hunspell/hunspell.hxx>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

using namespace velmora;

namespace {

const char* kWordList = "/usr/share/dict/american-english";
const char* kAffix = "/usr/share/hunspell/en_US.aff";
const char* kDictionary = "/usr/share/hunspell/en_US.dic";

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// Accepts only the bytes a to z, which drops capitals, apostrophes and accented letters. Empty
// lines are refused too, because misspell() computes `size() - 1` and needs at least one letter.
bool lowercase(const std::string& word) {
  for (char c : word) {
    if (c < 'a' || c > 'z') return false;
  }
  return !word.empty();
}

// Applies one or two edits in turn, each drawing a letter, a position and a kind of edit even if
// the letter goes unused. The result can equal the input, when a letter is replaced by itself or a
// second edit undoes the first, so the caller has to compare them.
std::string misspell(const std::string& word, std::mt19937& rng) {
  std::string s = word;
  int edits = 1 + static_cast<int>(rng() % 2);
  for (int e = 0; e < edits; e++) {
    char letter = static_cast<char>('a' + rng() % 26);
    // The position may be one past the end, which lets an insertion append. The other edits clamp
    // it: for "cat" and p = 3, deletion and replacement use index 2, and the swap uses index 1,
    // giving "cta".
    size_t p = rng() % (s.size() + 1);
    switch (rng() % 4) {
      case 0:
        s.insert(s.begin() + p, letter);
        break;
      case 1:
        // A single letter is never deleted, so the string stays non-empty for the next edit.
        if (s.size() > 1) s.erase(std::min(p, s.size() - 1), 1);
        break;
      case 2:
        s[std::min(p, s.size() - 1)] = letter;
        break;
      default:
        if (s.size() > 1) {
          size_t q = std::min(p, s.size() - 2);
          std::swap(s[q], s[q + 1]);
        }
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  size_t hunspellWords = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  std::ifstream list(kWordList);
  if (!list) {
    std::fprintf(stderr, "missing %s: run bench/install-spelling-deps.sh\n",
                 kWordList);
    return 1;
  }
  std::vector<std::string> words;
  std::unordered_set<std::string> seen;
  for (std::string line; std::getline(list, line);) {
    // Keeps the first occurrence of each word in file order, so the seeded draws below pick the
    // same words on every run over the same list.
    if (lowercase(line) && seen.insert(line).second) words.push_back(line);
  }

  // One generator supplies the counts and then the misspellings, so adding or removing a draw
  // anywhere changes every misspelling after it.
  std::mt19937 rng(20261216);
  text::SymSpell engine(static_cast<int32_t>(words.size()), 2, 7, 1, 5);
  text::DeleteStaging staging(static_cast<int32_t>(words.size()));
  auto start = std::chrono::steady_clock::now();
  for (const auto& w : words) {
    engine.addEntry(w, 1 + rng() % 100000, &staging);
  }
  // Deletes gathered in `staging` over the whole loop are committed once, before the engine is
  // queried.
  engine.commitStaging(staging);
  std::printf("dictionary: %zu words, %d delete hashes, built in %.2f s\n",
              words.size(), engine.deleteHashCount(), secondsSince(start));

  std::vector<std::string> truth, typos;
  // Draws until 10,000 misspellings differ from their source. `truth[i]` is the word behind
  // `typos[i]`, and all the scoring below relies on that shared index.
  while (typos.size() < 10000) {
    const std::string& w = words[rng() % words.size()];
    std::string t = misspell(w, rng);
    if (t != w) {
      truth.push_back(w);
      typos.push_back(t);
    }
  }

  // Lookups, one thread.
  std::vector<std::string> ours(typos.size());
  size_t rounds = 0;
  start = std::chrono::steady_clock::now();
  // Repeats whole passes until at least a second has gone by, so the rate covers complete rounds:
  // 3 rounds count as 30,000 lookups. Each pass overwrites `ours` with the same queries' answers.
  do {
    for (size_t i = 0; i < typos.size(); i++) {
      auto found = engine.lookup(typos[i], text::LookupMode::Best, 2);
      // An empty string marks no suggestion. It can't equal a dictionary word, so it counts as not
      // recovered.
      ours[i] = found.empty() ? std::string() : found[0].word;
    }
    rounds++;
  } while (secondsSince(start) < 1.0);
  double lookupRate =
      static_cast<double>(rounds * typos.size()) / secondsSince(start);
  size_t recovered = 0;
  for (size_t i = 0; i < typos.size(); i++) recovered += ours[i] == truth[i];
  std::printf(
      "velmora lookup (Best, distance 2, 1 thread): %.0f lookups/s "
      "(%.4f ms/word), recovers %.1f%%\n",
      lookupRate, 1000.0 / lookupRate,
      100.0 * static_cast<double>(recovered) /
          static_cast<double>(typos.size()));

  // Candidate generation of the query-reformulation trainer, 4 threads, with
  // the backend's settings (distance 3, prefix 7); one query of three
  // misspelt words per row.
  automl::ovex::SymPreTrainer trainer(3, 7, false);
  dataset::MapInputBatch trainRows;
  for (const auto& w : words) trainRows.push_back({{"q", w}});
  trainer.train({trainRows});
  dataset::MapInputBatch queries;
  // Takes the misspellings three at a time and drops an incomplete last group: 10,000 give 3,333
  // queries and leave one unused.
  for (size_t i = 0; i + 2 < typos.size(); i += 3) {
    queries.push_back(
        {{"q", typos[i] + " " + typos[i + 1] + " " + typos[i + 2]}});
  }
  // Set after training, so the limit of 4 applies to candidate generation and not to the trainer's
  // own run.
  omp_set_num_threads(4);
  start = std::chrono::steady_clock::now();
  auto batch = trainer.generateCandidates(queries);
  double seconds = secondsSince(start);
  std::printf(
      "velmora candidate generation (distance 3, 4 threads): %.0f "
      "queries/s, %.0f words/s, %zu candidate rows\n",
      static_cast<double>(queries.size()) / seconds,
      3.0 * static_cast<double>(queries.size()) / seconds,
      batch.candidates.size());

  Hunspell hunspell(kAffix, kDictionary);
  size_t n = std::min(hunspellWords, typos.size());
  std::vector<std::string> theirs(n);
  start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < n; i++) {
    auto found = hunspell.suggest(typos[i]);
    theirs[i] = found.empty() ? std::string() : found[0];
  }
  double hunspellRate = static_cast<double>(n) / secondsSince(start);
  size_t theirsRecovered = 0, oursRecovered = 0, agree = 0;
  // Scores both engines on the same first `n` misspellings, since the earlier recovery figure
  // covers all 10,000. Two empty answers also compare equal in `agree`.
  for (size_t i = 0; i < n; i++) {
    theirsRecovered += theirs[i] == truth[i];
    oursRecovered += ours[i] == truth[i];
    agree += theirs[i] == ours[i];
  }
  std::printf(
      "hunspell suggest (1 thread, first %zu misspellings): %.1f "
      "suggestions/s, recovers %.1f%% (velmora on the same: %.1f%%)\n",
      n, hunspellRate,
      100.0 * static_cast<double>(theirsRecovered) / static_cast<double>(n),
      100.0 * static_cast<double>(oursRecovered) / static_cast<double>(n));
  std::printf(
      "first suggestions agree: %.1f%%; velmora/hunspell speed: %.0fx\n",
      100.0 * static_cast<double>(agree) / static_cast<double>(n),
      lookupRate / hunspellRate);
  return 0;
}
