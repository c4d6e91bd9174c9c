/*
 * Checks a BM25 text index from tokenizing through scoring to ranking, largely against arithmetic
 * worked out in the tests. The formula helpers recompute idf and per-token terms with the same
 * float roundings, so scores can be compared exactly or to the neighbouring float. Tests build
 * small indexes whose document frequencies, lengths and ties are known by hand, then query, rank,
 * update or remove and look at the totals that feed the scores. Refused calls are followed by
 * state checks, since a half-applied batch would change the statistics behind later queries.
 */
#include "core/MessageCases.h"
#include "support/TempFiles.h"

#include <velmora/archive/Archive.h>
#include <velmora/search/InvertedIndex.h>

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::search {
namespace {

using tovel::testing::expectMessages;
using tovel::testing::MessageCases;
using Results = InvertedIndex::Results;
using Strings = std::vector<std::string>;

// Drops the scores but keeps the order, so comparing with a list of ids checks the ranking as well
// as the membership.
std::vector<uint64_t> ids(const Results& results) {
  std::vector<uint64_t> out;
  for (const auto& [id, score] : results) {
    out.push_back(id);
  }
  return out;
}

// The BM25 formula written out on its own, to check the index against.
float expectedIdf(uint64_t n, uint64_t df) {
  // Numerator, denominator and quotient are each rounded to float before the log is taken in
  // double. For n = 4 and df = 1 this is ln(1 + 3.5 / 1.5), about 1.204. n - df is unsigned, so df
  // must not exceed n.
  float num = static_cast<float>(static_cast<double>(n - df) + 0.5);
  float den = static_cast<float>(static_cast<double>(df) + 0.5);
  return static_cast<float>(std::log(1.0 + static_cast<double>(num / den)));
}

float expectedTerm(float idf, float tf, float dl, float avg, float k1,
                   float b) {
  // fma multiplies the length factor by k1 and adds tf with one rounding; separate steps could
  // differ in the last bit. With k1 = 1.5, b = 0.6, dl = 4, avg = 2 and tf = 1 the factor is 0.4 +
  // 1.2 = 1.6 and the denominator 1.6 * 1.5 + 1 = 3.4.
  return ((idf * (k1 + 1.0f)) * tf) /
         std::fma((1.0f - b) + (b * dl) / avg, k1, tf);
}

// Accepts the expected float or either direct neighbour: nextafter takes one step from expected
// towards actual and must land on it. A NaN on either side fails both comparisons.
bool withinUlp(float actual, float expected) {
  return actual == expected ||
         std::nextafter(expected, actual) == actual;
}

TEST(InvertedIndex, Tokenizer) {
  InvertedIndex defaults;
  InvertedIndex lower_only(10000, 0.2f, 1.2f, 0.75f, false, true);
  InvertedIndex raw(10000, 0.2f, 1.2f, 0.75f, false, false);
  struct Case {
    const InvertedIndex* index;
    std::string text;
    Strings tokens;
  };
  std::vector<Case> cases = {
      {&defaults, "Send an e-mail, Running!", {"send", "an", "e", "mail", "run"}},
      {&lower_only, "Apple\tRUNS\n", {"apple", "runs"}},
      {&raw, "Apple\tRUNS", {"Apple", "RUNS"}},
      {&lower_only, "!?.,;  -- \r", {}},
      // Bytes of 0x80 and above are kept whole and never lowercased.
      {&lower_only, "CAF\xC3\x89-Ole", {"caf\xC3\x89", "ole"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.index->tokenizeText(c.text), c.tokens) << c.text;
  }
}

TEST(InvertedIndex, ScoresFollowTheFormula) {
  const float k1 = 1.5f;
  const float b = 0.6f;
  InvertedIndex index(10000, 0.2f, k1, b, false, true);
  index.index({10, 20, 30, 40},
              {"red apple red pie", "apple tart", "green red", "!!!"});
  // Lengths 4, 2, 2, 0; N = 4.
  EXPECT_EQ(index.sumDocLens(), 8u);
  EXPECT_EQ(index.docLength(40), 0u);
  float avg = 8.0f / 4.0f;
  EXPECT_EQ(index.avgDocLength(), avg);
  // df counts documents, not occurrences: red appears three times but in two documents, 10 and 30.
  float idf_red = expectedIdf(4, 2);
  float idf_apple = expectedIdf(4, 2);
  float idf_pie = expectedIdf(4, 1);
  EXPECT_EQ(index.idf("red"), idf_red);
  EXPECT_EQ(index.idf("pie"), idf_pie);
  EXPECT_EQ(index.idf("nothing"), std::nullopt);

  auto results = index.query("pie red apple red", 10);
  // Document 30 beats 20 because red is asked for twice. At the average length of 2 a term with tf
  // = 1 equals the idf, so 30 scores 2 * 0.693 and 20 scores 0.693.
  ASSERT_EQ(ids(results), (std::vector<uint64_t>{10, 30, 20}));
  // The repeated query token adds its term twice; tokens go rarest first,
  // then in byte order.
  float doc10 = 0.0f;
  // Float addition is not associative, so the terms are added in the index's order. pie, held by
  // one document, goes first; apple and red tie at two documents and fall back to byte order.
  doc10 += expectedTerm(idf_pie, 1, 4, avg, k1, b);
  doc10 += expectedTerm(idf_apple, 1, 4, avg, k1, b);
  doc10 += expectedTerm(idf_red, 2, 4, avg, k1, b);
  doc10 += expectedTerm(idf_red, 2, 4, avg, k1, b);
  float doc20 = expectedTerm(idf_apple, 1, 2, avg, k1, b);
  float doc30 = expectedTerm(idf_red, 1, 2, avg, k1, b) +
                expectedTerm(idf_red, 1, 2, avg, k1, b);
  EXPECT_TRUE(withinUlp(results[0].second, doc10)) << results[0].second;
  EXPECT_TRUE(withinUlp(results[1].second, doc30)) << results[1].second;
  EXPECT_TRUE(withinUlp(results[2].second, doc20)) << results[2].second;

  // A text without tokens counts in N and is never returned.
  EXPECT_EQ(index.size(), 4u);
  EXPECT_TRUE(index.query("!!!", 10).empty());
}

// Every document's score summed token by token, rarest first, as the
// index must: queries touching few or many of the documents alike.
TEST(InvertedIndex, ScoresMatchABruteForceSum) {
  const float k1 = 1.2f;
  const float b = 0.75f;
  // A fraction of 1 keeps v0 however common it is, which the unchecked *index.idf(...) below
  // relies on. The cap of 100000 is above the 3000 documents, so no candidate is left out of the
  // sums.
  InvertedIndex index(100000, 1.0f, k1, b, false, false);
  std::vector<std::vector<std::string>> doc_words;
  std::vector<uint64_t> doc_ids;
  Strings docs;
  uint64_t state = 12345;
  auto next = [&state](uint64_t range) {
    // A linear congruential step modulo 2^64. Its low bits repeat with short periods, so the
    // result comes from the high 31. The fixed start makes the corpus the same in each run.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % range;
  };
  for (uint64_t i = 0; i < 3000; i++) {
    std::vector<std::string> words;
    std::string text;
    for (uint64_t w = 0, n = 1 + next(8); w < n; w++) {
      // Word 0 is common, the rest spread thin.
      words.push_back("v" + std::to_string(next(3) == 0 ? 0 : next(300)));
      text += words.back() + " ";
    }
    doc_words.push_back(words);
    doc_ids.push_back(i * 7 + 1);
    docs.push_back(text);
  }
  index.index(doc_ids, docs);
  float avg = index.avgDocLength();

  for (std::string query : {"v17", "v5 v260 v5", "v0", "v0 v1 v2 v3 v299"}) {
    auto tokens = index.tokenizeText(query);
    // The highest idf marks the rarest token. The repeated v5 stays in the list twice and so adds
    // its term twice.
    std::sort(tokens.begin(), tokens.end(), [&](const auto& x, const auto& y) {
      float ix = *index.idf(x);
      float iy = *index.idf(y);
      return ix != iy ? ix > iy : x < y;
    });
    Results expected;
    for (size_t d = 0; d < docs.size(); d++) {
      float score = 0.0f;
      bool found = false;
      for (const auto& token : tokens) {
        auto tf = std::count(doc_words[d].begin(), doc_words[d].end(), token);
        if (tf > 0) {
          found = true;
          score += expectedTerm(*index.idf(token), static_cast<float>(tf),
                                static_cast<float>(doc_words[d].size()), avg,
                                k1, b);
        }
      }
      if (found) {
        expected.emplace_back(doc_ids[d], score);
      }
    }
    std::sort(expected.begin(), expected.end(), [](const auto& x, const auto& y) {
      return x.second != y.second ? x.second > y.second : x.first < y.first;
    });
    // Ids and floats are compared without tolerance, so the order of additions above has to match
    // the index's. A k of 5000 exceeds the 3000 documents, so nothing is cut off.
    EXPECT_EQ(index.query(query, 5000), expected) << query;
  }
}

TEST(InvertedIndex, IdfCutoff) {
  InvertedIndex index(10000, 0.2f, 1.2f, 0.75f, false, true);
  Strings docs;
  std::vector<uint64_t> doc_ids;
  for (uint64_t i = 0; i < 1000; i++) {
    std::string text = "doc" + std::to_string(i);
    if (i < 201) {
      text += " held201";
    }
    if (i < 200) {
      text += " held200";
    }
    doc_ids.push_back(i);
    docs.push_back(text);
  }
  index.index(doc_ids, docs);
  // 201 of 1000 is a share of 0.201, above the fraction of 0.2, yet at this size the token still
  // has its idf.
  EXPECT_TRUE(index.idf("held201").has_value());
  EXPECT_TRUE(index.idf("held200").has_value());
  // One more document, holding neither token, makes the cutoff bite: 201 / 1001 is about 0.2008
  // and is dropped, while 200 / 1001, about 0.1998, stays. Indexing can thus change the idf of
  // tokens the new text does not contain.
  index.index({1000}, {"another"});
  EXPECT_FALSE(index.idf("held201").has_value());
  EXPECT_TRUE(index.idf("held200").has_value());
  EXPECT_TRUE(index.query("held201", 5).empty());
  EXPECT_EQ(index.query("held200", 300).size(), 200u);

  // The ends of the fractions taken (those outside are refused): 1 keeps
  // even a token of every document, a share below one document drops every
  // token held.
  struct Case {
    float frac;
    bool kept;
  };
  for (Case c : {Case{1.0f, true}, Case{1e-9f, false}}) {
    InvertedIndex cut(10000, c.frac, 1.2f, 0.75f, false, true);
    std::vector<uint64_t> all(1001);
    Strings every(1001, "everywhere");
    for (uint64_t i = 0; i < all.size(); i++) {
      all[i] = i;
    }
    cut.index(all, every);
    EXPECT_EQ(cut.idf("everywhere").has_value(), c.kept) << c.frac;
    EXPECT_EQ(cut.query("everywhere", 3).size(), c.kept ? 3u : 0u);
  }
}

TEST(InvertedIndex, MaxDocsToScoreTakesTheRarestTokenFirst) {
  InvertedIndex index(1, 0.2f, 1.2f, 0.75f, false, true);
  // "rare" is in 5 and 3 (listed in that order), "common" in 3 more.
  index.index({1, 2, 5, 3, 4}, {"common", "common", "rare common", "rare", "x"});
  // With one slot, rare (df 2) is taken before common (df 3) though the query names it last. Its
  // first posting, document 5, fills the slot; 3 finds none left, and common can add to 5 but not
  // bring in 1 or 2.
  auto results = index.query("common rare", 10);
  ASSERT_EQ(ids(results), (std::vector<uint64_t>{5}));
  // The later, more common token still added its term to document 5.
  InvertedIndex unlimited(10000, 0.2f, 1.2f, 0.75f, false, true);
  unlimited.index({1, 2, 5, 3, 4},
                  {"common", "common", "rare common", "rare", "x"});
  auto full = unlimited.query("common rare", 10);
  ASSERT_EQ(full[0].first, 5u);
  EXPECT_EQ(results[0].second, full[0].second);
  EXPECT_EQ(full.size(), 4u);

  // A cap of 0, which would score nothing, is refused.
  EXPECT_THROW(InvertedIndex(0, 0.2f, 1.2f, 0.75f, false, true),
               std::invalid_argument);
}

TEST(InvertedIndex, TopKAndRank) {
  InvertedIndex index(10000, 0.2f, 1.2f, 0.75f, false, true);
  // 9 and 3 hold the same text: equal scores, smaller id first, whatever
  // the order of indexing.
  index.index({9, 3, 4, 6}, {"fish soup", "fish soup", "fish", "bread"});
  auto all = index.query("fish soup", 10);
  EXPECT_EQ(ids(all), (std::vector<uint64_t>{3, 9, 4}));
  EXPECT_EQ(all[0].second, all[1].second);
  EXPECT_EQ(ids(index.query("fish soup", 1)), (std::vector<uint64_t>{3}));
  EXPECT_TRUE(index.query("fish", 0).empty());
  // A k near the largest value reserves nothing unusual.
  EXPECT_EQ(index.query("fish", std::numeric_limits<uint32_t>::max()).size(),
            3u);

  // Candidates: 6 has no query token, 77 is unknown, 4 is listed twice.
  auto ranked = index.rank("fish soup", {6, 4, 77, 9, 4}, 10);
  // Unknown ids and candidates without a query token are skipped without an error, while a
  // repeated candidate is scored for each listing.
  EXPECT_EQ(ids(ranked), (std::vector<uint64_t>{9, 4, 4}));
  // Ranking uses the statistics of the whole index, not of the candidate list, so 9 scores the
  // same as in the full query.
  EXPECT_EQ(ranked[0].second, all[1].second);
  EXPECT_EQ(ids(index.rank("fish soup", {4, 9}, 1)),
            (std::vector<uint64_t>{9}));
  EXPECT_TRUE(index.rank("nothing", {3, 4}, 10).empty());
  // The caller's order decides among equal scores: a full list keeps the
  // candidate offered first.
  EXPECT_EQ(ids(index.rank("fish soup", {9, 3}, 1)),
            (std::vector<uint64_t>{9}));
  EXPECT_EQ(ids(index.rank("fish soup", {3, 9}, 1)),
            (std::vector<uint64_t>{3}));
  // A strictly higher score displaces the lowest held.
  EXPECT_EQ(ids(index.rank("fish soup", {4, 9, 3}, 1)),
            (std::vector<uint64_t>{9}));

  auto batch = index.rankBatch({"fish", "bread"}, {{4, 6}, {4, 6}}, 5);
  EXPECT_EQ(ids(batch[0]), (std::vector<uint64_t>{4}));
  EXPECT_EQ(ids(batch[1]), (std::vector<uint64_t>{6}));
}

TEST(InvertedIndex, Messages) {
  InvertedIndex index;
  index.index({5}, {"five"});
  expectMessages<std::invalid_argument>({
      {[&] { index.index({1, 2}, {"a"}); },
       "Number of ids must match the number of docs in index."},
      {[&] { index.update({1}, {}, true); },
       "Number of ids must match the number of docs in index."},
      {[&] { index.rankBatch({"a"}, {{1}, {2}}, 5); },
       "Number of queries must match number of candidate sets for ranking."},
      {[&] { InvertedIndex::parallelQuery({nullptr}, "a", 1); },
       "Index at position 0 of parallel_query is None."},
  });
  expectMessages<std::runtime_error>({
      {[&] { index.index({5}, {"again"}); },
       "Document with id 5 is already in InvertedIndex."},
      {[&] { index.update({99}, {"more"}, false); },
       "Cannot update document with id 99 since it's not already in the "
       "index."},
  });
  EXPECT_EQ(index.size(), 1u);
  EXPECT_TRUE(index.query("again", 5).empty());

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // NaN has a case for each float setting because it compares false with both bounds: a check
  // written as value < low || value > high would let it through.
  expectMessages<std::invalid_argument>({
      {[&] { InvertedIndex(10, 0.2f, nan); },
       "k1 must be a finite number of at least 0, got nan."},
      {[&] { InvertedIndex(10, 0.2f, -1.0f); },
       "k1 must be a finite number of at least 0, got -1.0."},
      {[&] { InvertedIndex(10, 0.2f, 1.2f, inf); },
       "b must be a finite number of at least 0 and at most 1, got inf."},
      {[&] { InvertedIndex(10, 0.2f, 1.2f, -0.5f); },
       "b must be a finite number of at least 0 and at most 1, got "
       "-0.5."},
      {[&] { InvertedIndex(10, 0.2f, 1.2f, 5.0f); },
       "b must be a finite number of at least 0 and at most 1, got "
       "5.0."},
      {[&] { InvertedIndex(10, 0.2f, 1.2f, nan); },
       "b must be a finite number of at least 0 and at most 1, got nan."},
      {[&] { InvertedIndex(0); },
       "max_docs_to_score must be at least 1, got 0."},
      {[&] { InvertedIndex(10, -1.0f); },
       "idf_cutoff_frac must be a number above 0 and at most 1, got "
       "-1.0."},
      {[&] { InvertedIndex(10, 0.0f); },
       "idf_cutoff_frac must be a number above 0 and at most 1, got "
       "0.0."},
      {[&] { InvertedIndex(10, 2.0f); },
       "idf_cutoff_frac must be a number above 0 and at most 1, got "
       "2.0."},
      {[&] { InvertedIndex(10, nan); },
       "idf_cutoff_frac must be a number above 0 and at most 1, got nan."},
  });
  // The inclusive ends of the ranges, k1 = 0, b = 1, a cap of 1 and a fraction of 1, must
  // construct and index; a throw here fails the test.
  InvertedIndex(10, 0.2f, 0.0f, 1.0f).index({1}, {"edge"});
  InvertedIndex(1, 1.0f).index({1}, {"edge"});
}

TEST(InvertedIndex, RefusedCallsChangeNothing) {
  InvertedIndex index(10000, 0.2f, 1.2f, 0.75f, false, true);
  index.index({1}, {"base"});
  // The query also names tokens of the calls refused below, so a leftover posting or a changed
  // statistic would alter the later result.
  auto before = index.query("base kiwi lemon", 5);

  // An id repeated within the call is refused like one already indexed.
  EXPECT_THROW(index.index({7, 7}, {"kiwi melon", "other"}),
               std::runtime_error);
  // The acceptable id comes first, so storing documents while still checking the rest would leave
  // 7 behind.
  EXPECT_THROW(index.index({7, 1}, {"kiwi melon", "other"}),
               std::runtime_error);
  EXPECT_EQ(index.size(), 1u);
  EXPECT_TRUE(index.query("kiwi", 5).empty());
  EXPECT_FALSE(index.idf("kiwi").has_value());
  EXPECT_EQ(index.avgDocLength(), 1.0f);

  EXPECT_THROW(index.update({1, 99}, {"lemon", "x"}, false),
               std::runtime_error);
  EXPECT_TRUE(index.query("lemon", 5).empty());
  EXPECT_EQ(index.docLength(1), 1u);
  EXPECT_EQ(index.sumDocLens(), 1u);
  EXPECT_EQ(index.query("base kiwi lemon", 5), before);

  // The same calls without the refused item then succeed.
  index.index({7}, {"kiwi melon"});
  // An update appends to the text held: document 1 becomes base and lemon, length 2, and with 7
  // also at length 2 the average is 4 / 2.
  index.update({1}, {"lemon"}, false);
  EXPECT_EQ(ids(index.query("kiwi", 5)), (std::vector<uint64_t>{7}));
  EXPECT_EQ(ids(index.query("lemon", 5)), (std::vector<uint64_t>{1}));
  EXPECT_EQ(index.avgDocLength(), 4.0f / 2.0f);
}

TEST(InvertedIndex, UpdateAndRemove) {
  InvertedIndex index(10000, 0.2f, 1.2f, 0.75f, false, true);
  index.index({1, 2, 3}, {"tea", "tea cup", "mug"});
  auto before = index.query("tea cup mug", 10);

  index.update({40, 50}, {"cup", "mug"}, true);
  EXPECT_EQ(index.query("tea cup mug", 10), before);
  EXPECT_EQ(index.sumDocLens(), 4u);

  // An existing token adds to the posting; a new one appends a posting.
  index.update({1}, {"tea tea mug"}, false);
  EXPECT_EQ(index.docLength(1), 4u);
  EXPECT_EQ(index.sumDocLens(), 7u);
  // Both documents hold mug once, so length decides: against an average of 7 / 3, document 3 has
  // length 1 and document 1 has length 4, and the shorter comes first.
  EXPECT_EQ(ids(index.query("mug", 10)), (std::vector<uint64_t>{3, 1}));

  // The repeated 2 is removed once and the unknown 1000 ignored. The sum falls by the length of
  // "tea cup", 7 - 2 = 5; subtracting twice would give 3.
  index.remove({2, 2, 1000});
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.sumDocLens(), 5u);
  EXPECT_TRUE(index.query("cup", 10).empty());
  // Removed slots are reused by later documents.
  index.index({2}, {"cup"});
  // cup and tea are each in one document and share an idf, so tf and length decide. With an
  // average of 2, document 1 (tea three times, length 4) gets 3 / (1.75 * 1.2 + 3), about 0.588,
  // just above document 2 with 1 / (0.625 * 1.2 + 1), about 0.571.
  EXPECT_EQ(ids(index.query("cup tea", 10)), (std::vector<uint64_t>{1, 2}));

  index.remove({1, 2, 3});
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.sumDocLens(), 0u);
  EXPECT_TRUE(index.query("tea cup mug", 10).empty());
  EXPECT_TRUE(index.rank("tea", {1, 2, 3}, 10).empty());
}

TEST(InvertedIndex, BatchesMatchSingleCallsOnAnyThreadCount) {
  // On average a word is held by about 62 documents, above the cap of 40, so the choice of which
  // documents get a slot must not depend on the thread count either.
  InvertedIndex index(40, 0.2f, 1.2f, 0.75f, false, true);
  std::vector<uint64_t> doc_ids;
  Strings docs;
  Strings queries;
  std::vector<std::vector<uint64_t>> candidates;
  for (uint64_t i = 0; i < 1500; i++) {
    std::string text;
    for (uint64_t w = 0; w < 1 + i % 7; w++) {
      text += "w" + std::to_string((i * 31 + w * 17) % 97) + " ";
    }
    doc_ids.push_back(i * 3);
    docs.push_back(text);
  }
  index.index(doc_ids, docs);
  for (uint64_t q = 0; q < 60; q++) {
    queries.push_back("w" + std::to_string(q) + " w" +
                      std::to_string((q * 7) % 97) + " w" +
                      std::to_string((q * 13) % 97));
    candidates.push_back({q * 3, q * 9, q * 30, 3});
  }
  // The thread setting outlives the test, so it is saved here and put back once the batches are
  // done, ahead of the comparisons.
  int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  auto one = index.queryBatch(queries, 10);
  auto one_ranked = index.rankBatch(queries, candidates, 3);
  omp_set_num_threads(4);
  auto four = index.queryBatch(queries, 10);
  auto four_ranked = index.rankBatch(queries, candidates, 3);
  omp_set_num_threads(threads);
  EXPECT_EQ(one, four);
  EXPECT_EQ(one_ranked, four_ranked);
  for (size_t q = 0; q < queries.size(); q++) {
    EXPECT_EQ(one[q], index.query(queries[q], 10));
    EXPECT_EQ(one_ranked[q], index.rank(queries[q], candidates[q], 3));
  }
}

TEST(InvertedIndex, ParallelQueryMergesWithoutJoiningIds) {
  auto a = std::make_shared<InvertedIndex>(10000, 0.2f, 1.2f, 0.75f, false);
  auto b = std::make_shared<InvertedIndex>(10000, 0.2f, 1.2f, 0.75f, false);
  // sun is in all three documents of a but in one of two in b, so its idf is about 0.134 in a and
  // 0.693 in b. Each score follows the statistics of its own index.
  a->index({1, 2, 3}, {"sun", "sun moon", "sun sun"});
  b->index({1, 8}, {"sun", "star"});
  auto merged = InvertedIndex::parallelQuery({a, b}, "sun", 3);
  ASSERT_EQ(merged.size(), 3u);
  for (size_t i = 1; i < merged.size(); i++) {
    EXPECT_GE(merged[i - 1].second, merged[i].second);
  }
  // Id 1 scores in b alone highest (b's statistics), and a's best follow.
  auto from_b = b->query("sun", 3);
  EXPECT_EQ(merged[0], from_b[0]);
  // Three entries come from a and one from b; id 1 is listed once for each, with its two scores
  // kept apart.
  auto everything = InvertedIndex::parallelQuery({a, b}, "sun", 10);
  EXPECT_EQ(everything.size(), 4u);
  EXPECT_EQ(std::count_if(everything.begin(), everything.end(),
                          [](const auto& e) { return e.first == 1; }),
            2);
  EXPECT_TRUE(InvertedIndex::parallelQuery({}, "sun", 3).empty());

  // Equal scores from two indexes: the list merged first keeps its entry.
  auto c = std::make_shared<InvertedIndex>(10000, 0.2f, 1.2f, 0.75f, false);
  // c holds the same texts as b under other ids, so sun scores the same in both. Id 0 is the
  // smaller, yet 1 wins when b is listed first: ids do not settle ties between indexes.
  c->index({0, 7}, {"sun", "star"});
  auto first_b = InvertedIndex::parallelQuery({b, c}, "sun", 1);
  ASSERT_EQ(first_b.size(), 1u);
  EXPECT_EQ(first_b[0], b->query("sun", 1)[0]);
  EXPECT_EQ(first_b[0].second, c->query("sun", 1)[0].second);
  EXPECT_EQ(ids(InvertedIndex::parallelQuery({c, b}, "sun", 1)),
            (std::vector<uint64_t>{0}));
}

}  // namespace
}  // namespace velmora::search
