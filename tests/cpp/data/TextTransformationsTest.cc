/*
 * Covers three text transformations: TextTokenizer, TextCompat and StringIDLookup. The first two
 * are fed by a stub tokenizer that reads decimal ids straight from the text, so the expected
 * indices can be worked out by hand, and one special word makes it throw. StringIDLookup draws its
 * ids from a vocabulary kept in a State, so its tests pass one State through several calls and
 * check what a refused call leaves behind. Archives are altered entry by entry to reach the checks
 * made on loading.
 */
#include "TransformationTestUtils.h"

#include <velmora/data/transformations/StringIDLookup.h>
#include <velmora/data/transformations/TextCompat.h>
#include <velmora/data/transformations/TextTokenizer.h>
#include <velmora/dataset/TokenEncoding.h>
#include <velmora/utils/Random.h>

#include <core/MessageCases.h>
#include <support/ThreadCount.h>

#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::data {
namespace {

using testing::decimalRows;
using testing::tokenRows;
using tovel::testing::expectMessages;

// Reads a text of decimal ids as its tokens; "boom" cannot be tokenized.
class IdTokenizer final : public dataset::TextTokenizer {
 public:
  std::vector<uint32_t> tokenize(const std::string& text) const final {
    if (text == "boom") {
      throw std::runtime_error("cannot tokenize boom");
    }
    std::istringstream in(text);
    std::vector<uint32_t> ids;
    // Reading stops at the first piece that is not a number or at the end of the text, so an empty
    // text gives no tokens.
    for (uint32_t id; in >> id;) ids.push_back(id);
    return ids;
  }
  std::string getResponsibleWord(const std::string&, uint32_t) const final {
    return "?";
  }
  // An empty map is enough, since the tests that archive a tokenizer use blanks() instead.
  ar::ConstArchivePtr toArchive() const final { return ar::Map::make(); }
};

// Each call makes a new object, so no tokenizer or encoder is shared between the transformations
// under test.
auto ids() { return std::make_shared<IdTokenizer>(); }
auto unigrams() { return std::make_shared<dataset::NGramEncoder>(1); }
auto blanks() { return std::make_shared<dataset::NaiveSplitTokenizer>(' '); }

TEST(TextTokenizerTest, IndicesWithAndWithoutCounts) {
  ColumnMap table({{"text", StringColumn::make({"7 3 7", "", "12"})}});
  // Without a counts column the tokens keep their order and repeats, and each is reduced modulo
  // dim: 12 becomes 2 for a dim of 10.
  TextTokenizer plain("text", "idx", std::nullopt, ids(), unigrams(), false, 10);
  auto out = plain.applyStateless(table);
  EXPECT_EQ(tokenRows(out, "idx"),
            (std::vector<std::vector<uint32_t>>{{7, 3, 7}, {}, {2}}));
  EXPECT_EQ(out.getColumn("idx")->dim(), 10u);
  EXPECT_FALSE(out.containsColumn("val"));

  TextTokenizer counted("text", "idx", "val", ids(), unigrams(), false, 10);
  out = counted.applyStateless(table);
  // Asking for counts merges repeats and sorts the ids: "7 3 7" gives 3 once and 7 twice, which
  // the values below hold in the same order.
  EXPECT_EQ(tokenRows(out, "idx"),
            (std::vector<std::vector<uint32_t>>{{3, 7}, {}, {2}}));
  EXPECT_EQ(decimalRows(out, "val"),
            (std::vector<std::vector<float>>{{1.0f, 2.0f}, {}, {1.0f}}));

  // The text column itself may be replaced.
  TextTokenizer in_place("text", "text", std::nullopt, ids(), unigrams(), false,
                         10);
  EXPECT_EQ(tokenRows(in_place.applyStateless(table), "text")[0],
            (std::vector<uint32_t>{7, 3, 7}));
}

TEST(TextTokenizerTest, LowercasesAsciiOnlyAndExplainsWords) {
  TextTokenizer tokenizer("title", "idx", std::nullopt, blanks(), unigrams(),
                          true, 1000);
  ColumnMap table({{"title", StringColumn::make({"ABC Éa", "abc Éa", "abc éa"})}});
  // Rows 0 and 1 differ in ASCII case alone and must match. Rows 1 and 2 differ in the accented
  // letter, whose bytes lie outside ASCII and are left as they are, so their tokens differ.
  auto rows = tokenRows(tokenizer.applyStateless(table), "idx");
  EXPECT_EQ(rows[0], rows[1]);
  EXPECT_NE(rows[1], rows[2]);

  ColumnMap row({{"title", StringColumn::make({"Red apple"})}});
  ExplanationMap explanations(row);
  State state;
  tokenizer.buildExplanationMap(row, state, explanations);
  // The id is rebuilt the way the tokenizer makes it: hash the lowercased word, then reduce by
  // dim. Hashing "Red" instead would look for another id.
  uint32_t red = dataset::token_encoding::hashToken("red") % 1000;
  EXPECT_EQ(explanations.explain("idx", red), "word 'red' from column 'title'");

  TextTokenizer pairs("title", "idx", std::nullopt, blanks(),
                      std::make_shared<dataset::PairGramEncoder>(), true, 1000);
  // Explanations depend on the encoder: the same column and tokenizer that worked with unigrams
  // are refused with pairgrams.
  expectMessages<std::invalid_argument>({
      {[&] { pairs.buildExplanationMap(row, state, explanations); },
       "Explanations are not supported for this type of encoding. "},
  });
}

TEST(TextTokenizerTest, AFailingRowFailsTheCallWithoutOutput) {
  std::vector<std::string> texts(1000, "1 2");
  // The bad row sits in the middle, so with four threads it may fall to a worker. An exception may
  // not leave an OpenMP parallel region, so one thrown there has to be carried out and thrown
  // again for the caller to see its own message.
  texts[500] = "boom";
  ColumnMap table({{"text", StringColumn::make(std::move(texts))}});
  TextTokenizer tokenizer("text", "idx", "val", ids(), unigrams(), false, 10);
  TextCompat compat("text", "idx", "val", ids(), unigrams(), false, 10, 100);
  for (int threads : {1, 4}) {
    omp_set_num_threads(threads);
    expectMessages<std::runtime_error>({
        {[&] { tokenizer.applyStateless(table); }, "cannot tokenize boom"},
        {[&] { compat.applyStateless(table); }, "cannot tokenize boom"},
    });
    // The input table must not gain a partial output column from the failed calls.
    EXPECT_FALSE(table.containsColumn("idx"));
  }
}

TEST(TextTokenizerTest, SettingsThatCannotReduceIdsAreRefused) {
  auto archive = TextTokenizer("t", "i", std::nullopt, blanks(), unigrams(),
                               false, 5)
                     .toArchive();
  // An output column that was not asked for leaves no key at all, rather than an empty one.
  EXPECT_FALSE(archive->contains("output_values"));
  // Builds a copy of the archive with one entry replaced, so that each loading case differs from a
  // valid archive in a single setting. The source archive is const and stays unchanged for the
  // next case.
  auto with = [&](const std::string& key, ar::ConstArchivePtr value) {
    auto map = ar::Map::make();
    for (const auto& [k, v] : archive->map()) {
      if (k != key) map->set(k, v);
    }
    map->set(key, value);
    return map;
  };
  auto trigram = ar::Map::make();
  trigram->set("type", ar::value<std::string>("trigram"));
  // The limits hold both for direct construction and for loading. A dim of 0 would mean a modulo
  // by zero, and 2^32 would turn into 0 if it were cut to 32 bits, so both ends of the range are
  // tried.
  expectMessages<std::invalid_argument>({
      {[&] { TextTokenizer("t", "i", std::nullopt, blanks(), unigrams(), false, 0); },
       "Invalid parameter: dim must be greater than 0."},
      {[&] {
         TextTokenizer("t", "i", std::nullopt, blanks(), unigrams(), false,
                       1ull << 32);
       },
       "Invalid parameter: dim must be below 2^32."},
      {[&] { TextTokenizer(*with("dim", ar::value<uint64_t>(0))); },
       "Invalid parameter: dim must be greater than 0."},
      {[&] { TextTokenizer(*with("encoder", trigram)); },
       "Invalid encoder type 'trigram'."},
      {[&] { TextCompat("t", "i", "v", blanks(), unigrams(), false, 0, 5); },
       "Invalid parameter: encoding_dim must be greater than 0."},
      {[&] {
         TextCompat("t", "i", "v", blanks(), unigrams(), false, 1ull << 32, 5);
       },
       "Invalid parameter: encoding_dim must be below 2^32."},
      {[&] { TextCompat("t", "i", "v", blanks(), unigrams(), false, 5, 0); },
       "Invalid parameter: hash_range must be greater than 0."},
      {[&] { TextTokenizer("t", "i", std::nullopt, nullptr, unigrams(), false, 5); },
       "A text transformation needs a tokenizer."},
  });
}

TEST(TextCompatTest, CountsThenHashesIntoTheRange) {
  ColumnMap table({{"text", StringColumn::make({"5 2 5", "", "0", "1 2 3"})}});
  auto out = TextCompat("text", "idx", "val", ids(), unigrams(), false, 10, 1000)
                 .applyStateless(table);
  // Two reductions take place: tokens are first taken modulo 10 and counted, then each distinct
  // one is hashed into 1000. "5 2 5" counts as 2 once and 5 twice, so 896 stands for 2 and 94 for
  // 5. The pairs keep the order from before hashing, which is why 896 comes first.
  EXPECT_EQ(tokenRows(out, "idx")[0], (std::vector<uint32_t>{896, 94}));
  EXPECT_EQ(decimalRows(out, "val")[0], (std::vector<float>{1.0f, 2.0f}));
  EXPECT_TRUE(tokenRows(out, "idx")[1].empty());
  EXPECT_EQ(tokenRows(out, "idx")[2], (std::vector<uint32_t>{770}));
  EXPECT_EQ(out.getColumn("idx")->dim(), 1000u);

  auto one = TextCompat("text", "idx", "val", ids(), unigrams(), false, 10, 1)
                 .applyStateless(table);
  // A range of 1 sends every id to 0. Ids that collide in this second step are not merged, so
  // three tokens stay three entries of weight 1.
  EXPECT_EQ(tokenRows(one, "idx")[3], (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_EQ(decimalRows(one, "val")[3], (std::vector<float>{1, 1, 1}));

  ColumnMap row({{"text", StringColumn::make({"1"})}});
  ExplanationMap explanations(row);
  State state;
  expectMessages<std::runtime_error>({
      {[&] {
         TextCompat("text", "i", "v", ids(), unigrams(), false, 10, 1)
             .buildExplanationMap(row, state, explanations);
       },
       "RCA is not supported for this transformation."},
  });
}

TEST(StringIDLookupTest, IdsComeFromTheStatesVocabulary) {
  StringIDLookup lookup("s", "id", "labels", std::nullopt, ',');
  State state;
  // With a delimiter, empty pieces are skipped: "a,,b" gives two ids and an empty cell gives none.
  // The ids count up from 0 as strings are first seen.
  ColumnMap table({{"s", StringColumn::make({"a,,b", "a,a", ""})}});
  auto out = lookup.apply(table, state);
  EXPECT_EQ(tokenRows(out, "id"),
            (std::vector<std::vector<uint32_t>>{{0, 1}, {0, 0}, {}}));
  // No size limit was given, so there is no bound to report as the dimension.
  EXPECT_FALSE(out.getColumn("id")->dim());
  // A second call and a second lookup on the same key share the ids.
  StringIDLookup whole("s", "id", "labels", 5, std::nullopt);
  ColumnMap again({{"s", StringColumn::make({"b", ""})}});
  // Without a delimiter the whole cell is one string, even when empty: "b" finds its id 1 and ""
  // is added as 2.
  EXPECT_EQ(tokenRows(whole.apply(again, state), "id"),
            (std::vector<std::vector<uint32_t>>{{1}, {2}}));
  EXPECT_EQ(state.getVocab("labels")->size(), 3u);
  // The vocabulary was made by the first lookup, which had no limit, and the limit of 5 on the
  // second lookup does not change it.
  EXPECT_FALSE(state.getVocab("labels")->maxSize());

  // Quotes protect the delimiter, so this cell is one item and takes the next free id, 3, instead
  // of two.
  ColumnMap quoted({{"s", StringColumn::make({"\"x,y\""})}});
  EXPECT_EQ(tokenRows(lookup.apply(quoted, state), "id")[0],
            (std::vector<uint32_t>{3}));
}

TEST(StringIDLookupTest, FullVocabulariesRefuseNewStrings) {
  StringIDLookup capped("s", "id", "v", 2, std::nullopt);
  State state;
  ColumnMap table({{"s", StringColumn::make({"a", "b"})}});
  auto out = capped.apply(table, state);
  // Filling the vocabulary exactly to its limit is allowed, and the limit becomes the dimension.
  EXPECT_EQ(out.getColumn("id")->dim(), 2u);
  // Whichever row comes second meets a full vocabulary.
  State other;
  EXPECT_THROW(StringIDLookup("s", "id", "v", 1, std::nullopt).apply(table, other),
               std::invalid_argument);
  // A refused table leaves the state as it was: no vocabulary is made.
  EXPECT_FALSE(other.containsVocab("v"));
  // Nor are the strings before the refused one added to a vocabulary held.
  StringIDLookup roomy("s", "id", "v", 3, std::nullopt);
  EXPECT_THROW(
      roomy.apply(ColumnMap({{"s", StringColumn::make({"a", "c", "d"})}}),
                  state),
      std::invalid_argument);
  EXPECT_EQ(state.getVocab("v")->size(), 2u);
  // The size alone would not show which strings are held, so the one that came before the refused
  // string is looked up by name.
  EXPECT_FALSE(state.getVocab("v")->findUid("c").has_value());

  ColumnMap fresh({{"s", StringColumn::make({"a", "c"})}});
  // The first message names the string, the limit and how many are held. The second case shows
  // that explaining needs a vocabulary that already exists: an empty state is an error and is not
  // filled on the way.
  expectMessages<std::invalid_argument>({
      {[&] { capped.apply(fresh, state); },
       "Found a new class 'c' in column 's', but the model takes 2 classes "
       "(n_target_classes=2) and has seen 2 others."},
      {[&] {
         State empty;
         ExplanationMap explanations(ColumnMap({{"s", StringColumn::make({"a"})}}));
         capped.buildExplanationMap(ColumnMap({{"s", StringColumn::make({"a"})}}),
                                    empty, explanations);
       },
       "Cannot find vocab for key 'v'."},
  });
}

// New strings take their ids in row order however many threads look them
// up: a model's classes must not depend on how its rows were scheduled.
TEST(StringIDLookupTest, NewStringsTakeIdsInRowOrderAtEveryTeamSize) {
  // 4000 rows of 300 names, each first seen at a place of its own; every
  // third row holds two of them.
  Mt19937 gen(7);
  // The same data is kept twice: cells holds the joined text the lookup reads, and names holds the
  // strings already split. The expected ids thus do not depend on the lookup's own parsing.
  std::vector<std::string> cells;
  std::vector<std::vector<std::string>> names;
  for (uint32_t i = 0; i < 4000; i++) {
    std::vector<std::string> row = {"n" + std::to_string(uniformBelow(gen, 300))};
    if (i % 3 == 0) {
      row.push_back("n" + std::to_string(uniformBelow(gen, 300)));
    }
    cells.push_back(i % 3 == 0 ? row[0] + "," + row[1] : row[0]);
    names.push_back(row);
  }
  // A plain sequential model of the vocabulary. It takes the map by value and returns the grown
  // copy, so a second batch can continue from the first without changing it.
  auto firstSeen = [](const std::vector<std::vector<std::string>>& rows,
                      std::map<std::string, uint32_t> ids) {
    std::vector<std::vector<uint32_t>> expected;
    for (const auto& row : rows) {
      expected.emplace_back();
      for (const auto& name : row) {
        // The size is read before the insertion, so a new name gets the number of names held so
        // far: with two held, the third gets id 2. For a known name emplace changes nothing and
        // returns its old entry.
        auto at = ids.emplace(name, static_cast<uint32_t>(ids.size())).first;
        expected.back().push_back(at->second);
      }
    }
    return std::make_pair(expected, ids);
  };
  const size_t half = cells.size() / 2;
  const std::vector<std::vector<std::string>> first_names(names.begin(),
                                                          names.begin() + half);
  const std::vector<std::vector<std::string>> second_names(names.begin() + half,
                                                           names.end());
  const auto [first_ids, seen] = firstSeen(first_names, {});
  // Starting from seen keeps the ids of the first batch, as a State shared by two calls must.
  const auto second_ids = firstSeen(second_names, seen).first;
  const ColumnMap first({{"s", StringColumn::make(std::vector<std::string>(
                                   cells.begin(), cells.begin() + half))}});
  const ColumnMap second({{"s", StringColumn::make(std::vector<std::string>(
                                    cells.begin() + half, cells.end()))}});

  // Goes up to at least 15 threads even on a small machine, so teams larger than the processor
  // count are tried too.
  const int most = std::max(15, omp_get_num_procs());
  for (int threads = 1; threads <= most; threads++) {
    SCOPED_TRACE(threads);
    velmora::testing::ThreadCount team(threads);
    StringIDLookup lookup("s", "id", "v", std::nullopt, ',');
    State state;
    // The second batch adds its new names after those of the first.
    EXPECT_EQ(tokenRows(lookup.apply(first, state), "id"), first_ids);
    EXPECT_EQ(tokenRows(lookup.apply(second, state), "id"), second_ids);

    // A capped vocabulary fills up in row order: the first name past the
    // cap is the one refused.
    StringIDLookup capped("s", "id", "v", 100, ',');
    State small;
    std::string refused;
    for (const auto& [name, id] : seen) {
      // Ids 0 to 99 fill the limit of 100, so the name with id 100 is the first one refused. The
      // first batch needs at least 101 distinct names for this to find one.
      if (id == 100) refused = name;
    }
    expectMessages<std::invalid_argument>({
        {[&] { capped.apply(first, small); },
         "Found a new class '" + refused +
             "' in column 's', but the model takes 100 classes "
             "(n_target_classes=100) and has seen 100 others."},
    });
    // The 100 names that did fit are dropped with the failed call, and so is the vocabulary
    // itself.
    EXPECT_FALSE(small.containsVocab("v"));
  }
}

TEST(StringIDLookupTest, ExplanationsOnlyReadTheVocabulary) {
  StringIDLookup lookup("s", "id", "v", std::nullopt, ',');
  State state;
  // Gives red the id 0 and blue the id 1; this is the one call here that may add strings.
  lookup.apply(ColumnMap({{"s", StringColumn::make({"red,blue"})}}), state);
  ColumnMap row({{"s", StringColumn::make({"blue,,green"})}});
  ExplanationMap explanations(row);
  lookup.buildExplanationMap(row, state, explanations);
  EXPECT_EQ(explanations.explain("id", 1), "item 'blue' from column 's'");
  // Of "blue,,green" only blue is explained: the empty piece is skipped, and green has no id. The
  // size check below shows that green was not added either.
  EXPECT_EQ(explanations.explanationsForColumn("id").size(), 1u);
  EXPECT_EQ(state.getVocab("v")->size(), 2u);

  auto archive = lookup.toArchive();
  auto big = ar::Map::make();
  for (const auto& [k, v] : archive->map()) big->set(k, v);
  // 2^32 is the smallest value that needs 33 bits; cut to 32 bits it would become a limit of 0.
  big->set("max_vocab_size", ar::value<uint64_t>(1ull << 32));
  // The braces in the call matter: as a statement, StringIDLookup(*big) would declare a pointer
  // named big instead of building a lookup from the archive.
  expectMessages<std::invalid_argument>({
      {[&] { StringIDLookup{*big}; },
       "Archive value 'max_vocab_size' of 4294967296 does not fit in 32 "
       "bits."},
  });
}

}  // namespace
}  // namespace velmora::data
