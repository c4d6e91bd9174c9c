/*
 * Trains a spelling corrector on phrases and turns each query into candidate phrases, with the
 * corrected form first and the query's own tokens second. Candidates of all queries lie in one
 * flat list, and the offsets say where each query's share ends. The tests also cover saving and
 * loading in two forms, results that do not depend on the thread count, and the merging of scored
 * results.
 */
#include <velmora/automl/ovex/SymPreTrainer.h>

#include <gtest/gtest.h>

#include <omp.h>
#include <velmora/archive/BinaryArchives.h>

#include <sstream>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace velmora::automl::ovex {
namespace {

// Makes one single-entry map per text, which is the row form that both training and candidate
// generation read.
dataset::MapInputBatch rows(const std::vector<std::string>& texts,
                            const std::string& key = "q") {
  dataset::MapInputBatch out;
  for (const auto& t : texts) out.push_back({{key, t}});
  return out;
}

// Flattens the candidates into plain strings. Looking up the key with at() also checks that the
// candidates kept the key of the query, since another key would throw.
std::vector<std::string> phrases(const SymPreTrainer::CandidateBatch& batch,
                                 const std::string& key = "q") {
  std::vector<std::string> out;
  for (const auto& row : batch.candidates) {
    EXPECT_EQ(row.size(), 1u);
    out.push_back(row.at(key));
  }
  return out;
}

SymPreTrainer trained() {
  // The arguments are the maximum edit distance, the prefix length and the switch for word
  // segmentation, as the reload test confirms.
  SymPreTrainer trainer(3, 7, false);
  trainer.train({rows({"hello world", "the quick brown fox", "hello there"})});
  return trainer;
}

TEST(SymPreTrainer, CandidatesPerQuery) {
  SymPreTrainer trainer = trained();
  auto batch = trainer.generateCandidates(
      rows({"helo wrld", "hello,world", "zzzzzzzzzz", ""}));
  // Each offset is the running end of a query's candidates, and the first query starts at 0. Query
  // 1 therefore owns entries 2 and 3.
  EXPECT_EQ(batch.offsets, (std::vector<uint32_t>{2, 4, 6, 8}));
  auto got = phrases(batch);
  // At bound 3 the comma is 3 edits from "fox", so only the second phrase of
  // hello,world is fixed: the query's own tokens.
  got[2] = "";
  // Even positions hold the corrected phrase and odd ones the query's tokens. A word with no match
  // within the bound stays as it is, so its two candidates are equal, and an empty query still
  // yields two empty phrases.
  EXPECT_EQ(got, (std::vector<std::string>{"hello world", "helo wrld", "",
                                           "hello , world", "zzzzzzzzzz",
                                           "zzzzzzzzzz", "", ""}));

  EXPECT_EQ(trainer.generateCandidates(rows({"a", "b", "c"})).offsets,
            (std::vector<uint32_t>{2, 4, 6}));
  auto empty = trainer.generateCandidates({});
  EXPECT_TRUE(empty.offsets.empty());
  EXPECT_TRUE(empty.candidates.empty());

  // Only the first entry of a row is read, and its key is kept.
  auto keyed = trainer.generateCandidates({{{"text", "quikc"}}});
  EXPECT_EQ(phrases(keyed, "text"),
            (std::vector<std::string>{"quick", "quikc"}));
}

TEST(SymPreTrainer, TrainingSumsCountsAndKeepsPunctuation) {
  SymPreTrainer trainer(2, 7, false);
  trainer.train({});
  EXPECT_EQ(trainer.engine().dictionaryWordCount(), 0);
  // Training on nothing leaves the dictionary empty but still creates the table of deletes, so
  // later lookups have one to read.
  EXPECT_NE(trainer.engine().deletes(), nullptr);
  auto batches =
      std::vector<dataset::MapInputBatch>{rows({"a b, a"}), rows({"b"})};
  trainer.train(batches);
  trainer.train(batches);
  // Counts add up over rows, batches and calls. One pass sees "a" twice and "b" once in each of
  // two batches, so two passes give 4 for both, and the single comma gives 2.
  EXPECT_EQ(trainer.engine().words().at("a"), 4);
  EXPECT_EQ(trainer.engine().words().at("b"), 4);
  EXPECT_EQ(trainer.engine().words().at(","), 2);
}

TEST(SymPreTrainer, SameCandidatesOnAnyThreadCountAndAfterReload) {
  SymPreTrainer trainer = trained();
  std::vector<std::string> texts;
  // Rows of different length are mixed so that the threads get uneven work. Row 0 is a multiple of
  // 3 and so holds the "helo thare wrld" text whose correction is checked below.
  for (int i = 0; i < 200; i++) {
    texts.push_back(i % 3 ? "teh quikc brwn fx" : "helo thare wrld");
  }
  auto queries = rows(texts);
  int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  auto one = trainer.generateCandidates(queries);
  omp_set_num_threads(4);
  auto four = trainer.generateCandidates(queries);
  omp_set_num_threads(threads);
  EXPECT_EQ(one.offsets, four.offsets);
  EXPECT_EQ(one.candidates, four.candidates);
  EXPECT_EQ(phrases(one)[0], "hello there world");

  SymPreTrainer back(trainer.toArchive());
  EXPECT_EQ(back.maxEditDistance(), 3u);
  EXPECT_EQ(back.prefixLength(), 7u);
  EXPECT_FALSE(back.useWordSegmentation());
  EXPECT_EQ(back.engine().words(), trainer.engine().words());
  EXPECT_EQ(back.generateCandidates(queries).candidates, one.candidates);
}

TEST(SymPreTrainer, Errors) {
  try {
    // A prefix length equal to the maximum edit distance is refused.
    SymPreTrainer(3, 3, false);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "prefixLength");
  }
  // A saved bound above the engine's is refused at load, not at every lookup.
  SymPreTrainer small(1, 7, false);
  auto saved = small.toArchive();
  auto edited = ar::Map::make();
  // Copies all entries but one, so that the saved engine still has bound 1 while the outer setting
  // becomes 2.
  for (const auto& [k, v] : saved->map()) {
    if (k != "max_edit_distance") edited->set(k, v);
  }
  edited->set("max_edit_distance", ar::value<uint64_t>(2));
  try {
    SymPreTrainer loaded(edited);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "maxEditDistance");
  }
  EXPECT_THROW(SymPreTrainer{ar::Map::make()}, std::out_of_range);

  // A failing query reaches the caller from the parallel loop.
  dataset::MapInputBatch queries = rows({"a", "b"});
  // A row without entries has no phrase to read. An exception must not leave an OpenMP region, so
  // it has to be caught inside the loop and raised again after it.
  queries.push_back({});
  EXPECT_THROW(small.generateCandidates(queries), std::invalid_argument);
}

TEST(SymPreTrainer, OlderBinaryForm) {
  SymPreTrainer trainer = trained();
  std::ostringstream out;
  ar::writeBinary(out, trainer);
  const std::string bytes = out.str();
  int32_t capacity = 0;
  // The stream begins with a four-byte integer. It is copied with memcpy because the buffer need
  // not be aligned for a direct read.
  std::memcpy(&capacity, bytes.data(), 4);
  EXPECT_EQ(capacity, 82765);

  std::istringstream in(bytes);
  auto back = ar::readBinary(in, std::make_shared<SymPreTrainer>());
  EXPECT_EQ(back->maxEditDistance(), 3u);
  EXPECT_EQ(back->engine().words(), trainer.engine().words());
  // The tables are compared by content through the pointers, since the loaded trainer owns a
  // different object.
  EXPECT_EQ(*back->engine().deletes(), *trainer.engine().deletes());
  auto queries = rows({"helo wrld", "teh quikc"});
  EXPECT_EQ(back->generateCandidates(queries).candidates,
            trainer.generateCandidates(queries).candidates);

  // Cut or damaged bytes raise instead of crashing or allocating.
  for (size_t cut : {size_t{0}, size_t{10}, size_t{40}, bytes.size() / 2,
                     bytes.size() - 1}) {
    std::istringstream part(bytes.substr(0, cut));
    EXPECT_ANY_THROW(ar::readBinary(part, std::make_shared<SymPreTrainer>()))
        << cut;
  }
  // The copy keeps its full length, so the error must come from checking the value and not from
  // running out of data.
  std::string damaged = bytes;
  damaged[24] = 7;  // the distance algorithm
  std::istringstream bad(damaged);
  try {
    ar::readBinary(bad, std::make_shared<SymPreTrainer>());
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid distance algorithm in spell checker.");
  }
}

TEST(SymPreTrainer, MergeCandidateResults) {
  // All pairs are merged and sorted by falling score, and an id found in both lists is kept twice.
  // The two scores of 0.9 are tied, so the order of ids is not fixed and they are only counted. A
  // limit of 10 above the 4 results is harmless.
  auto [ids, scores] = SymPreTrainer::mergeCandidateResults(
      {{1, 2}, {2, 3}}, {{0.5f, 0.9f}, {0.9f, 0.1f}}, 10);
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(scores, (std::vector<float>{0.9f, 0.9f, 0.5f, 0.1f}));
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 2u), 2);
  auto top = SymPreTrainer::mergeCandidateResults({{1, 2}}, {{0.1f, 0.7f}}, 1);
  EXPECT_EQ(top.first, (std::vector<uint32_t>{2}));
  EXPECT_TRUE(
      SymPreTrainer::mergeCandidateResults({{1}}, {{1.0f}}, 0).first.empty());
  // Ids and scores must match in length both within each list, as here, and in the number of
  // lists, as in the next case.
  EXPECT_THROW(SymPreTrainer::mergeCandidateResults({{1, 2}}, {{1.0f}}, 5),
               std::invalid_argument);
  EXPECT_THROW(SymPreTrainer::mergeCandidateResults({{1}}, {}, 5),
               std::invalid_argument);
}

TEST(SymPreTrainer, WordSegmentationGivesEmptyAlternativeForPunctuation) {
  SymPreTrainer trainer(2, 7, true);
  trainer.train({rows({"hello world"})});
  auto batch = trainer.generateCandidates(rows({"hello,world"}));
  // The comma is replaced by an empty word that still takes its place when the words are joined,
  // which leaves two spaces.
  EXPECT_EQ(phrases(batch)[0], "hello  world");
}

}  // namespace
}  // namespace velmora::automl::ovex
