/*
 * Checks that an inverted text index survives being saved and loaded, and that inconsistent saved
 * data is refused. Current saves are tested through files, in-memory streams and the archive tree,
 * comparing settings and query answers before and after. Altered trees come from a helper that
 * saves a tiny index and lets the test edit its postings, counts or document lengths. The older
 * binary layout is assembled byte by byte, so its stored statistics can be chosen to differ from
 * what a recomputation would give.
 */
#include "support/TempFiles.h"

#include <velmora/archive/Archive.h>
#include <velmora/search/InvertedIndex.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::search {
namespace {

using Strings = std::vector<std::string>;

// Stays in memory; the stream is written once and read from its start.
std::shared_ptr<InvertedIndex> roundTrip(const InvertedIndex& index) {
  std::stringstream stream;
  index.saveStream(stream);
  return InvertedIndex::loadStream(stream);
}

// Floats are compared exactly, since saving must not round them. The sum of lengths and the size
// are included, so this also notices lost documents.
void expectSameSettings(const InvertedIndex& a, const InvertedIndex& b) {
  EXPECT_EQ(a.maxDocsToScore(), b.maxDocsToScore());
  EXPECT_EQ(a.idfCutoffFrac(), b.idfCutoffFrac());
  EXPECT_EQ(a.k1(), b.k1());
  EXPECT_EQ(a.b(), b.b());
  EXPECT_EQ(a.stem(), b.stem());
  EXPECT_EQ(a.lowercase(), b.lowercase());
  EXPECT_EQ(a.sumDocLens(), b.sumDocLens());
  EXPECT_EQ(a.size(), b.size());
}

class InvertedIndexSaving : public testing::TempFiles {};

TEST_F(InvertedIndexSaving, FileRoundTripKeepsSettingsAndAnswers) {
  InvertedIndex index(7, 0.3f, 2.0f, 0.5f, false, true);
  std::vector<uint64_t> ids;
  Strings docs;
  for (uint64_t i = 0; i < 300; i++) {
    // Ids are spread far apart, so apart from 0 none equals its document's position, and a loader
    // that mixed up the two would give different answers.
    ids.push_back(i * 1000003);
    // Document 30, for example, reads "t4 t1 u0". The tokens repeat with different periods, which
    // gives postings of varied lengths and many overlapping documents.
    docs.push_back("t" + std::to_string(i % 13) + " t" +
                   std::to_string(i % 29) + " u" + std::to_string(i % 5));
  }
  index.index(ids, docs);
  // Saving happens after a removal, so the file has to describe 298 documents and not the 300
  // first added.
  index.remove({ids[4], ids[17]});
  auto path = (_dir / "index.bin").string();
  index.save(path);
  auto loaded = InvertedIndex::load(path);
  expectSameSettings(index, *loaded);
  EXPECT_EQ(loaded->avgDocLength(), index.avgDocLength());
  for (uint64_t q = 0; q < 300; q++) {
    // The query periods are wider than the document ones on purpose of coverage: t29, t30, u5 and
    // u6 occur in no document, so unknown tokens are queried too.
    std::string query = "t" + std::to_string(q % 31) + " u" +
                        std::to_string(q % 7) + " t" + std::to_string(q % 11);
    ASSERT_EQ(loaded->query(query, 5), index.query(query, 5)) << query;
  }

  // An index without documents must load as well. Both flags are the reverse of those above, so a
  // loader with fixed flags would fail one of the two cases.
  auto empty = roundTrip(InvertedIndex(3, 0.5f, 1.0f, 0.1f, true, false));
  expectSameSettings(InvertedIndex(3, 0.5f, 1.0f, 0.1f, true, false), *empty);
  EXPECT_TRUE(empty->query("anything", 5).empty());

  EXPECT_THROW(
      {
        try {
          // The inner catch checks how the message begins and then rethrows, so that EXPECT_THROW
          // still sees the exception and its type. Calling rfind with position 0 matches only at
          // the start of the text.
          InvertedIndex::load((_dir / "missing.bin").string());
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()).rfind("Unable to open input file '", 0),
                    0u);
          throw;
        }
      },
      std::runtime_error);
}

TEST_F(InvertedIndexSaving, TreeLeavesOutEmptiedTokens) {
  InvertedIndex index(10000, 0.2f, 1.2f, 0.75f, false, true);
  index.index({1, 2}, {"only here", "here"});
  // Document 1 was the only one with "only", so that token has no postings left. "here" keeps
  // document 2, whose length is 1.
  index.remove({1});
  auto tree = index.toArchive();
  const auto& docs = tree->getAs<ar::MapStrVecU64>("token_to_docs");
  const auto& cnts = tree->getAs<ar::MapStrVecU64>("token_to_doc_cnts");
  EXPECT_EQ(docs.count("only"), 0u);
  EXPECT_EQ(cnts.count("only"), 0u);
  EXPECT_EQ(docs.at("here"), (std::vector<uint64_t>{2}));
  EXPECT_EQ(tree->getAs<ar::MapU64U64>("doc_lengths"),
            (ar::MapU64U64{{2, 1}}));
  auto loaded = InvertedIndex::fromArchive(*tree);
  // The loaded index has never seen "only", yet must answer like the one that once held it.
  EXPECT_EQ(loaded->query("only here", 5), index.query("only here", 5));
}

// A tree as the index writes it, with one entry changed by `edit`.
std::shared_ptr<ar::Map> treeWith(
    const std::function<void(ar::MapStrVecU64&, ar::MapStrVecU64&,
                             ar::MapU64U64&)>& edit) {
  InvertedIndex index(10000, 0.2f, 1.2f, 0.75f, false, true);
  index.index({1, 2}, {"a b", "b"});
  auto saved = index.toArchive();
  // These are copies, so an edit leaves the saved tree alone. Before the edit, "a" is in document
  // 1 and "b" in both, the lengths are 2 and 1, and their sum is 3.
  auto docs = saved->getAs<ar::MapStrVecU64>("token_to_docs");
  auto cnts = saved->getAs<ar::MapStrVecU64>("token_to_doc_cnts");
  auto lengths = saved->getAs<ar::MapU64U64>("doc_lengths");
  edit(docs, cnts, lengths);
  auto tree = ar::Map::make();
  // The other entries, the stored sum of lengths among them, are taken over unchanged. That is how
  // an edit comes to contradict them.
  for (const auto& [key, node] : saved->map()) {
    if (key != "token_to_docs" && key != "token_to_doc_cnts" &&
        key != "doc_lengths") {
      tree->set(key, node);
    }
  }
  tree->set("token_to_docs", ar::value(docs));
  tree->set("token_to_doc_cnts", ar::value(cnts));
  tree->set("doc_lengths", ar::value(lengths));
  return tree;
}

TEST_F(InvertedIndexSaving, InconsistentTreesFail) {
  auto no_counts = treeWith([](auto&, auto& cnts, auto&) { cnts.erase("a"); });
  // A damaged file, like every other inconsistency, not an index error.
  EXPECT_THROW(InvertedIndex::fromArchive(*no_counts), std::invalid_argument);
  // "b" has two documents but only one count left, so a posting would be without its count.
  auto short_counts =
      treeWith([](auto&, auto& cnts, auto&) { cnts["b"].pop_back(); });
  EXPECT_THROW(InvertedIndex::fromArchive(*short_counts),
               std::invalid_argument);
  // Surplus counts are ignored.
  auto long_counts =
      treeWith([](auto&, auto& cnts, auto&) { cnts["b"].push_back(9); });
  EXPECT_EQ(InvertedIndex::fromArchive(*long_counts)->size(), 2u);

  // Document 2's length moves to an id without postings: the sum still
  // agrees.
  auto no_length = treeWith([](auto&, auto&, auto& lengths) {
    // The lengths become 2 for document 1 and 1 for document 7. The total is still 3, so only a
    // check of each posting against the lengths can notice.
    lengths[uint64_t{7}] = lengths.at(uint64_t{2});
    lengths.erase(uint64_t{2});
  });
  try {
    InvertedIndex::fromArchive(*no_length);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Posting for document 2 has no document length.");
  }
  // Document 2's length drops from 1 to 0 while the stored sum stays 3. Every posting still has a
  // length, so here only the sum gives the damage away.
  auto short_sum =
      treeWith([](auto&, auto&, auto& lengths) { lengths[uint64_t{2}]--; });
  try {
    InvertedIndex::fromArchive(*short_sum);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind(
                  "The stored sum of document lengths, ", 0),
              0u);
  }
  auto missing_key = treeWith([](auto&, auto&, auto&) {});
  auto partial = ar::Map::make();
  for (const auto& [key, node] : missing_key->map()) {
    if (key != "k1") {
      partial->set(key, node);
    }
  }
  EXPECT_THROW(InvertedIndex::fromArchive(*partial), std::exception);
}

// The older binary layout, written field by field.
class OlderLayout {
 public:
  // Writes the value's raw bytes in the machine's own byte order, without padding. The template
  // argument fixes the width, so callers name it: a plain 2 would be written as an int, not as the
  // 8 bytes of a uint64_t.
  template <typename T>
  OlderLayout& put(T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    _bytes.append(bytes, sizeof(T));
    return *this;
  }
  // The length comes first as 8 bytes, then the characters without a terminator: "fig" takes 11
  // bytes.
  OlderLayout& str(const std::string& text) {
    put<uint64_t>(text.size());
    _bytes += text;
    return *this;
  }
  std::string bytes() const { return _bytes; }

 private:
  std::string _bytes;
};

// The argument replaces the document only in the first "kiwi" posting. The lengths still list 8
// and 9, so another value leaves that posting without a length.
std::string olderBytes(uint64_t posting_doc = 8) {
  OlderLayout layout;
  // token_to_docs: "kiwi" in 8 (twice) and 9; "fig" in 9.
  layout.put<uint64_t>(2);
  layout.str("kiwi").put<uint64_t>(2);
  layout.put<uint64_t>(posting_doc).put<uint32_t>(2);
  layout.put<uint64_t>(9).put<uint32_t>(1);
  layout.str("fig").put<uint64_t>(1).put<uint64_t>(9).put<uint32_t>(1);
  // token_to_idf: only kiwi, with a value no recomputation gives.
  layout.put<uint64_t>(1).str("kiwi").put<float>(2.5f);
  // doc_lengths
  layout.put<uint64_t>(2);
  layout.put<uint64_t>(8).put<uint64_t>(2);
  layout.put<uint64_t>(9).put<uint64_t>(2);
  // The lengths add up to 4 over two documents, a mean of 2. The stored average is 1.6 instead, so
  // a loader that recomputed it would be noticed.
  layout.put<float>(0.4f).put<uint64_t>(4).put<float>(1.6f);
  layout.put<float>(1.1f).put<float>(0.7f);
  layout.put<uint8_t>(0).put<uint8_t>(1);
  return layout.bytes();
}

TEST_F(InvertedIndexSaving, OlderLayoutKeepsStoredStatistics) {
  std::stringstream stream(olderBytes());
  auto index = InvertedIndex::loadCerealStream(stream);
  // The layout has no field for this limit, so the value comes from the loader.
  EXPECT_EQ(index->maxDocsToScore(), 10000u);
  EXPECT_EQ(index->idfCutoffFrac(), 0.4f);
  EXPECT_EQ(index->k1(), 1.1f);
  EXPECT_EQ(index->b(), 0.7f);
  EXPECT_FALSE(index->stem());
  EXPECT_TRUE(index->lowercase());
  EXPECT_EQ(index->avgDocLength(), 1.6f);
  EXPECT_EQ(index->idf("kiwi"), 2.5f);
  // "fig" has a posting but no stored idf. None is made up for it on loading, and the query
  // therefore finds nothing.
  EXPECT_FALSE(index->idf("fig").has_value());
  EXPECT_TRUE(index->query("fig", 5).empty());

  auto results = index->query("KIWI", 5);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].first, 8u);
  // The norm is 0.3 + 1.4 / 1.6 = 1.175, and the score is 10.5 / (1.175 x 1.1 + 2), about 3.19.
  // With a recomputed average of 2 it would be about 3.39. The equality is exact, so the grouping
  // and the single rounding of fma matter.
  float norm = (1.0f - 0.7f) + (0.7f * 2.0f) / 1.6f;
  float expected = ((2.5f * (1.1f + 1.0f)) * 2.0f) / std::fma(norm, 1.1f, 2.0f);
  EXPECT_EQ(results[0].second, expected);

  // A tree write of it recomputes the statistics on loading.
  auto reloaded = roundTrip(*index);
  EXPECT_NE(reloaded->idf("kiwi"), 2.5f);
  EXPECT_TRUE(reloaded->idf("fig").has_value());
}

TEST_F(InvertedIndexSaving, DamagedOlderBytesFail) {
  std::string good = olderBytes();
  // The cuts leave an empty stream, a partial first count, a break in the middle, and a layout
  // that lacks just its last byte, the lowercase flag.
  for (size_t cut : {size_t{0}, size_t{5}, good.size() / 2, good.size() - 1}) {
    std::stringstream stream(good.substr(0, cut));
    EXPECT_ANY_THROW(InvertedIndex::loadCerealStream(stream)) << cut;
  }
  // An absurd count is refused before anything is allocated for it.
  std::string huge = good;
  uint64_t count = uint64_t{1} << 60;
  // The first 8 bytes are the number of tokens, so 2 becomes 2^60 while the rest stays intact.
  std::memcpy(&huge[0], &count, sizeof(count));
  std::stringstream huge_stream(huge);
  EXPECT_ANY_THROW(InvertedIndex::loadCerealStream(huge_stream));

  std::stringstream orphan(olderBytes(/* posting_doc= */ 77));
  try {
    InvertedIndex::loadCerealStream(orphan);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Posting for document 77 has no document length.");
  }
}

}  // namespace
}  // namespace velmora::search
