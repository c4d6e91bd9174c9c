/*
 * Tests the SymSpell dictionary from the inside out: argument checks, delete generation and
 * hashing, counting, staging, archiving, and finally lookup. Entries whose count reaches the
 * threshold get deletes of their prefix indexed by hash; lookup finds candidates through that
 * index and confirms them by real distance. Deletes reach the index directly or through a
 * DeleteStaging that must be committed before the index is read. The last test compares lookup
 * with a scan of the whole dictionary.
 */
#include <velmora/text/SymSpell.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <set>
#include <stdexcept>

namespace velmora::text {
namespace {

// Ordered sets can be compared with the literals below whatever order the hash set iterates in.
std::set<std::string> asSet(const std::unordered_set<std::string>& s) {
  return {s.begin(), s.end()};
}

TEST(SymSpell, ConstructorRefusesBadArgumentsByName) {
  // The message is just the name of the refused argument. The prefix must be longer than the edit
  // distance, so 2 with distance 2 fails while 3 passes in the last check, which also takes the
  // highest level, 16, and a threshold of 0.
  struct Case {
    int32_t capacity, distance, prefix, threshold;
    unsigned level;
    const char* message;
  } cases[] = {
      {-1, 2, 7, 1, 5, "initialCapacity"},
      {0, -1, 7, 1, 5, "maxDictionaryEditDistance"},
      {0, 2, 0, 1, 5, "prefixLength"},
      {0, 2, 2, 1, 5, "prefixLength"},
      {0, 2, 7, -1, 5, "countThreshold"},
      {0, 2, 7, 1, 17, "compactLevel"},
  };
  for (const auto& c : cases) {
    try {
      SymSpell(c.capacity, c.distance, c.prefix, c.threshold, c.level);
      FAIL() << "accepted " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_NO_THROW(SymSpell(0, 2, 3, 0, 16));
}

TEST(SymSpell, DeletesAndHashes) {
  SymSpell engine(16, 2, 7, 1, 5);
  // With distance 2, a word of two letters can lose both, so the empty string is among its
  // deletes; "abc" keeps at least one letter.
  EXPECT_EQ(asSet(engine.prefixDeletes("ab")),
            (std::set<std::string>{"ab", "a", "b", ""}));
  EXPECT_EQ(asSet(engine.prefixDeletes("abc")),
            (std::set<std::string>{"abc", "bc", "ac", "ab", "a", "b", "c"}));
  // Only the first 7 letters count, and at most 2 of them go, which leaves 5 to 7.
  for (const auto& d : engine.prefixDeletes("abcdefghij")) {
    EXPECT_TRUE(d.size() >= 5 && d.size() <= 7) << d;
  }
  // The hash is 32-bit FNV-1a cut by the mask, whose two cleared low bits then take the length of
  // the delete: 0x0247E90B ends in binary 11 for the three letters of "abc".
  EXPECT_EQ(static_cast<uint32_t>(engine.deleteHash("abc")), 0x0247E90Bu);
  EXPECT_EQ(static_cast<uint32_t>(engine.deleteHash("")),
            0x811C9DC5u & 0x03FFFFFCu);
  // Each level takes one more bit off the top: level 0 keeps bits 2 to 30, level 5 bits 2 to 25
  // and level 16 bits 2 to 14.
  EXPECT_EQ(engine.compactMask(), 0x03FFFFFCu);
  EXPECT_EQ(SymSpell(0, 2, 7, 1, 0).compactMask(), 0x7FFFFFFCu);
  EXPECT_EQ(SymSpell(0, 2, 7, 1, 16).compactMask(), 0x00007FFCu);
  // A high byte enters sign-extended: 0xE9 hashes as 0xFFFFFFE9.
  uint32_t h = (2166136261u ^ 0xFFFFFFE9u) * 16777619u;
  EXPECT_EQ(static_cast<uint32_t>(engine.deleteHash("\xE9")),
            (h & 0x03FFFFFCu) | 1u);
}

TEST(SymSpell, EntriesThresholdsAndClamps) {
  SymSpell engine(16, 2, 7, 3, 5);
  EXPECT_EQ(engine.deleteHashCount(), 0);
  // addEntry returns true only when the word newly enters the dictionary. With threshold 3, the
  // first two calls collect a count of 2 aside, and the third moves the word over and creates its
  // deletes.
  EXPECT_FALSE(engine.addEntry("x", 1, nullptr));
  EXPECT_FALSE(engine.addEntry("x", 1, nullptr));
  EXPECT_EQ(engine.belowThresholdWords().at("x"), 2);
  EXPECT_TRUE(engine.addEntry("x", 1, nullptr));
  EXPECT_EQ(engine.words().at("x"), 3);
  EXPECT_TRUE(engine.belowThresholdWords().empty());
  EXPECT_GT(engine.deleteHashCount(), 0);

  SymSpell counts(16, 2, 7, 1, 5);
  EXPECT_FALSE(counts.addEntry("w", 0, nullptr));
  EXPECT_EQ(counts.dictionaryWordCount(), 0);
  EXPECT_TRUE(counts.addEntry("w", INT32_MAX - 1, nullptr));
  // The sum is capped at INT32_MAX instead of overflowing, and the result is false because the
  // word was already there.
  EXPECT_FALSE(counts.addEntry("w", INT64_MAX, nullptr));
  EXPECT_EQ(counts.words().at("w"), INT32_MAX);
  // A count held above the 32-bit limit is never lowered by an addition.
  EXPECT_TRUE(counts.addEntry("big", int64_t{1} << 40, nullptr));
  EXPECT_FALSE(counts.addEntry("big", 5, nullptr));
  EXPECT_EQ(counts.words().at("big"), int64_t{1} << 40);
  EXPECT_TRUE(counts.addEntry("abcdefghij", 1, nullptr));
  EXPECT_EQ(counts.maxDictionaryWordLength(), 10);

  SymSpell zero(16, 2, 7, 0, 5);
  // With threshold 0 even a count of 0 is accepted. The empty word has itself as its only delete,
  // hence one hash.
  EXPECT_TRUE(zero.addEntry("", 0, nullptr));
  EXPECT_EQ(zero.words().at(""), 0);
  EXPECT_EQ(zero.deleteHashCount(), 1);
}

TEST(SymSpell, StagingGivesTheSameIndexAsDirectEntries) {
  SymSpell direct(16, 2, 7, 1, 5), staged(16, 2, 7, 1, 5);
  DeleteStaging staging(4);
  std::mt19937 rng(3);
  for (int i = 0; i < 3000; i++) {
    std::string w(1 + rng() % 9, 'a');
    for (char& c : w) c = static_cast<char>('a' + rng() % 6);
    direct.addEntry(w, 1 + rng() % 5, nullptr);
    // The two engines draw different counts for the same word. That does not matter, because each
    // count is at least 1 and meets the threshold, and the index does not depend on counts.
    staged.addEntry(w, 1 + rng() % 5, &staging);
  }
  staged.commitStaging(staging);
  // Equal sizes, together with at() finding every hash of the direct index, prove that both hold
  // the same keys. The lists are sorted because their order may differ between the two ways.
  ASSERT_EQ(direct.deletes()->size(), staged.deletes()->size());
  for (const auto& [hash, list] : *direct.deletes()) {
    auto a = list, b = staged.deletes()->at(hash);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
  }
}

TEST(SymSpell, ArchiveRoundTripRestoresEveryField) {
  SymSpell engine(100, 2, 6, 2, 7);
  // The second "hello" raises its count to 6, while "rare" with 1 stays below the threshold of 2,
  // so both maps have content to restore.
  for (const char* w : {"hello", "help", "world", "x", "hello"}) {
    engine.addEntry(w, 3, nullptr);
  }
  engine.addEntry("rare", 1, nullptr);
  SymSpell back(*engine.toArchive());
  EXPECT_EQ(back.maxDictionaryEditDistance(), 2);
  EXPECT_EQ(back.prefixLength(), 6);
  EXPECT_EQ(back.countThreshold(), 2);
  EXPECT_EQ(back.compactMask(), engine.compactMask());
  EXPECT_EQ(back.maxDictionaryWordLength(), engine.maxDictionaryWordLength());
  EXPECT_EQ(back.distanceAlgorithm(), DistanceAlgorithm::DamerauOSA);
  EXPECT_EQ(back.words(), engine.words());
  EXPECT_EQ(back.belowThresholdWords(), engine.belowThresholdWords());
  EXPECT_EQ(*back.deletes(), *engine.deletes());
  EXPECT_EQ(back.toArchive()->getAs<uint64_t>("initial_capacity"), 100u);

  SymSpell empty(0, 1, 3, 1, 0);
  // An engine that never had an entry has no delete index, and it must come back as null rather
  // than empty.
  EXPECT_EQ(SymSpell(*empty.toArchive()).deletes(), nullptr);
}

TEST(SymSpell, ArchiveRefusesBadStoredValues) {
  SymSpell engine(10, 2, 7, 1, 5);
  // Rebuilds the saved map with one field exchanged, so that each case fails on that field alone.
  auto with = [&](const std::string& key, ar::ConstArchivePtr value) {
    auto saved = engine.toArchive();
    auto map = ar::Map::make();
    for (const auto& [k, v] : saved->map()) {
      if (k != key) map->set(k, v);
    }
    map->set(key, std::move(value));
    return map;
  };
  // Values must be checked before they are narrowed: 2^32 as a capacity or 2^33 as a threshold
  // would shrink to 0 in 32 bits, which the constructor accepts. A distance of 7 is reported as a
  // prefixLength error because the stored prefix is also 7. The mask 0x12345 has low bits set and
  // so matches no level.
  struct Case {
    std::string key;
    ar::ConstArchivePtr value;
    const char* message;
  } cases[] = {
      {"initial_capacity", ar::value<uint64_t>(uint64_t{1} << 32),
       "initialCapacity"},
      {"max_dictionary_edit_distance", ar::value<uint64_t>(7), "prefixLength"},
      {"prefix_length", ar::value<uint64_t>(0xFFFFFFFFu), "prefixLength"},
      {"count_threshold", ar::value<uint64_t>(uint64_t{1} << 33),
       "countThreshold"},
      {"compact_mask", ar::value<uint64_t>(0x12345), "compactLevel"},
      {"max_dictionary_word_length", ar::value<uint64_t>(~uint64_t{0}),
       "maxDictionaryWordLength"},
      {"distance_algorithm", ar::value<std::string>("Hamming"),
       "Invalid distance algorithm in spell checker."},
  };
  for (const auto& c : cases) {
    try {
      SymSpell bad(*with(c.key, c.value));
      FAIL() << "accepted " << c.key;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message) << c.key;
    }
  }
}

// Both words are one edit away from "helo", so only the counts 10 and 5 decide their order.
SymSpell helloHelp() {
  SymSpell engine(16, 2, 7, 1, 5);
  engine.addEntry("hello", 10, nullptr);
  engine.addEntry("help", 5, nullptr);
  return engine;
}

TEST(SymSpellLookup, ModesAndOrder) {
  SymSpell engine = helloHelp();
  // Results are ordered by distance first, then by falling count.
  auto all = engine.lookup("helo", LookupMode::AllWithin, 2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].word, "hello");
  EXPECT_EQ(all[0].distance, 1);
  EXPECT_EQ(all[0].count, 10);
  EXPECT_EQ(all[1].word, "help");
  EXPECT_EQ(all[1].distance, 1);
  EXPECT_EQ(all[1].count, 5);
  auto best = engine.lookup("helo", LookupMode::Best, 2);
  ASSERT_EQ(best.size(), 1u);
  EXPECT_EQ(best[0].word, "hello");
  // Both words share the smallest distance, 1, so AllClosest returns both where Best picks one.
  EXPECT_EQ(engine.lookup("helo", LookupMode::AllClosest, 2).size(), 2u);

  auto exact = engine.lookup("help", LookupMode::AllWithin, 2);
  ASSERT_EQ(exact.size(), 2u);
  // The exact match leads in spite of its lower count; "hello" follows at distance 2.
  EXPECT_EQ(exact[0].word, "help");
  EXPECT_EQ(exact[0].distance, 0);
  EXPECT_EQ(engine.lookup("help", LookupMode::Best).size(), 1u);

  auto upper = engine.lookup("Hello", LookupMode::Best, 1);
  ASSERT_EQ(upper.size(), 1u);
  EXPECT_EQ(upper[0].distance, 1);

  // The last argument asks for the input itself when nothing matches, marked with a distance one
  // above the bound: 0 + 1 = 1.
  auto unmatched = engine.lookup("zzzz", LookupMode::Best, 0, true);
  ASSERT_EQ(unmatched.size(), 1u);
  EXPECT_EQ(unmatched[0].word, "zzzz");
  EXPECT_EQ(unmatched[0].distance, 1);
  EXPECT_TRUE(
      engine.lookup("muchtoolongword", LookupMode::AllWithin, 2).empty());

  // The bound of a lookup may not exceed the distance the dictionary was built for, here 2,
  // because deeper deletes were never indexed.
  for (int bad : {3, -1}) {
    try {
      engine.lookup("helo", LookupMode::Best, bad);
      FAIL() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "maxEditDistance");
    }
  }

  SymSpell ties(16, 2, 7, 1, 5);
  ties.addEntry("abe", 1, nullptr);
  ties.addEntry("abd", 1, nullptr);
  auto tied = ties.lookup("abc", LookupMode::AllWithin, 1);
  ASSERT_EQ(tied.size(), 2u);
  // With equal distance and count the words are ordered alphabetically, not by entry.
  EXPECT_EQ(tied[0].word, "abd");
  EXPECT_EQ(tied[1].word, "abe");
}

TEST(SymSpellLookup, BelowThresholdWordsAreNotFound) {
  SymSpell engine(16, 2, 7, 5, 5);
  engine.addEntry("hello", 2, nullptr);
  // Even the exact word is missed while its count of 2 is below the threshold of 5.
  EXPECT_TRUE(engine.lookup("hello", LookupMode::AllWithin, 2).empty());
  EXPECT_TRUE(engine.lookup("helo", LookupMode::AllWithin, 2).empty());
}

// The symmetric-delete search must find exactly the words within the bound
// that a scan of the whole dictionary with the same distance finds.
TEST(SymSpellLookup, AllWithinEqualsBruteForce) {
  {
    SymSpell engine(4096, 2, 7, 1, 5);
    std::mt19937 rng(11);
    auto word = [&](int minLen) {
      // Lengths run from minLen to 7, so words and queries include the empty string.
      std::string s(minLen + rng() % (8 - minLen), 'a');
      for (char& c : s) c = static_cast<char>('a' + rng() % 5);
      return s;
    };
    DeleteStaging staging(1024);
    std::vector<std::string> words;
    for (int i = 0; i < 4000; i++) {
      std::string w = word(0);
      // A true result comes once per word, so the list holds no duplicates.
      if (engine.addEntry(w, 1 + rng() % 100, &staging)) words.push_back(w);
    }
    // Without the commit, the lookups below would miss the staged deletes.
    engine.commitStaging(staging);
    // The scan uses the engine's own algorithm; another one could disagree about swapped letters.
    DistanceSelector selector(engine.distanceAlgorithm());
    for (int q = 0; q < 300; q++) {
      std::string input = word(0);
      std::set<std::pair<std::string, int32_t>> expected, found;
      for (const auto& w : words) {
        int32_t d = selector.distance(input, w, 2);
        if (d >= 0) expected.emplace(w, d);
      }
      auto result = engine.lookup(input, LookupMode::AllWithin, 2);
      for (const auto& s : result) {
        found.emplace(s.word, s.distance);
        EXPECT_EQ(s.count, engine.words().at(s.word));
      }
      // A set hides repeated suggestions, so its size is compared with the raw result first.
      ASSERT_EQ(found.size(), result.size()) << input;
      ASSERT_EQ(found, expected) << input;
      EXPECT_TRUE(std::is_sorted(result.begin(), result.end()));
    }
  }
}

}  // namespace
}  // namespace velmora::text
